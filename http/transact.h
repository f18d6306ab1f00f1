#pragma once

#include <cstdint>

// Long enough for every word the update host answers with; a longer word is cut to fit.
constexpr int ANSWER_WORD_SIZE = 16;

// The update host answers one line for each host name of the request, at most this many.
constexpr int ANSWER_LINE_LIMIT = 20;
// The body's first line, escaped, as handed to the ONCHANGE program.
constexpr int ANSWER_LINE_SIZE = 128;
// The body's first bytes as they came, for a provider's answer table to read.
constexpr int ANSWER_BODY_SIZE = 2048;

// What one exchange brought back.
struct exchange_answer {
    bool answered; // at least one byte of a reply arrived
    // The body ended in order after a whole header section: the declared length reached, the
    // last chunk, or the end of the stream (over TLS its closing message).
    bool complete;
    int32_t status;                    // 0 when the status line holds no number
    char first_word[ANSWER_WORD_SIZE]; // the body's first run of bytes above the blank
    // The first word of each line of the body that holds one, in order, as far as they go.
    int32_t line_count;
    char line_words[ANSWER_LINE_LIMIT][ANSWER_WORD_SIZE];
    // How many of those are the words of lines that ended; a word after them may be cut short.
    int32_t whole_lines;
    // Escaped as received text is in the log; cut to fit.
    char first_line[ANSWER_LINE_SIZE];
    // The seconds a Retry-After header asked for; -1 without one or with a date instead.
    int32_t retry_after;
    // The body's first bytes, unescaped; body_length of them, zero bytes included.
    int32_t body_length;
    char body[ANSWER_BODY_SIZE];
};

// What an exchange is for, as the setting that named its host says: a check carries no
// credential whatever its host is called, and only a check's page is searched for an address.
enum exchange_role {
    ROLE_CHECK,
    ROLE_UPDATE,
};

// One GET request as a provider wants it.
struct exchange_request {
    exchange_role role;
    const char *host;
    const char *path;
    // HTTP Basic credentials from USERID and PASSWORD; a check never sends them.
    bool basic_credentials;
    // The User-Agent header's value; null for the agent's own.
    const char *user_agent;
    // The Basic credentials' user; null for USERID.
    const char *basic_user;
};

// One HTTP/1.0 GET exchange: the reply's status code, or 0 when there was none. When answer is
// given, it is filled in as well.
int32_t transact_request(const exchange_request &request, exchange_answer *answer);
// The same with Basic credentials for an update and the agent's own User-Agent.
int32_t transact(exchange_role role, const char *host, const char *path,
                 exchange_answer *answer = nullptr);

// The body of an API reply, as far as the reply's bound lets it come; whole when the answer is
// complete.
struct api_body {
    char *bytes; // zero-terminated; malloc'd, or null when no byte came
    int64_t length;
};

// One request to a JSON API: method and path, the token sent as a Bearer credential, and json
// (null for none) as the body. Never repeated here: a refused token stays refused.
struct api_request {
    const char *method;
    const char *path;
    const char *token;
    const char *json;
};

// The reply's status code, or 0 when there was none; answer and body are filled in, and
// free_api_body() releases the body.
int32_t api_transact(const char *host, const api_request &request, exchange_answer *answer,
                     api_body *body);
void free_api_body(api_body *body);
