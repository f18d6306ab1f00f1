#include "http/transact.h"

#include "http/base64.h"
#include "http/response.h"
#include "log/log.h"
#include "net/connect.h"
#include "net/sockio.h"
#include "platform/watch_state.h"
#include "settings/settings.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace
{

// Sized for the request line of the longest update path the settings make.
constexpr int REQUEST_LINE_SIZE =
    static_cast<int>(sizeof "GET " + sizeof " HTTP/1.0\r\n") - 2 + UPDATE_PATH_SIZE;
constexpr int CREDENTIALS_SIZE = USERID_SIZE + PASSWORD_SIZE;
constexpr int BASE64_SIZE = 4 * (CREDENTIALS_SIZE / 3 + 1) + 1;
static_assert(REQUEST_LINE_SIZE > static_cast<int>(sizeof "Authorization: Basic \r\n") +
                                      4 * ((2 * SETTINGS_VALUE_SIZE - 1) / 3 + 1),
              "the Authorization line of the longest accepted credentials fits a request line");
static_assert(REQUEST_LINE_SIZE > static_cast<int>(sizeof "Host: \r\n") + PROVIDER_SETTING_SIZE,
              "the Host line of the longest host name fits a request line");

const char masked_authorization[] = "Authorization: Basic ********\r\n";
const char masked_bearer[] = "Authorization: Bearer ********\r\n";
// The longest method an API request names, with its blank.
constexpr int METHOD_HEAD_SIZE = 8;
constexpr int LENGTH_DIGITS_SIZE = 24;
// "]:65535" after a host.
constexpr int HOST_TAIL_SIZE = 8;
constexpr int32_t HTTP_PORT = 80;
constexpr int32_t HTTPS_PORT = 443;

const char own_user_agent[] = "User-Agent: Orvane Computer Systems - Device Vantorel - 12.0\r\n";

const char *const fixed_header_lines[] = {
    "Accept: */*\r\n",
    "Accept-Language: en-us,en;q=0.5\r\n",
    "Accept-Charset: ISO-8859-1,utf-8;q=0.7,*;q=0.7\r\n",
    "Connection: keep-alive\r\n",
    "\r\n",
};

// head, value, tail and CR LF in the line buffer, joined by hand: the lines are composed for
// every request, and a formatted print of each cost more than sending it.
int compose_line(char *line, const char *head, const char *value, const char *tail)
{
    const char *const parts[] = {head, value, tail, "\r\n"};
    size_t length = 0;
    for (const char *part : parts) {
        size_t n = strlen(part);
        if (length + n >= REQUEST_LINE_SIZE) {
            log_format(0, "*** ERROR in transact() - a request line is longer than %d characters.",
                       REQUEST_LINE_SIZE - 1);
            close_active_socket();
            return 0;
        }
        memcpy(line + length, part, n + 1);
        length += n;
    }
    return 1;
}

// The update host at PORT when one is given, else at the scheme's own port; a check always at
// the scheme's.
int connect_for(const char *host, bool secure, exchange_role role)
{
    int32_t port = role == ROLE_UPDATE ? agent_settings.update_port : 0;
    return secure ? connect_secure(host, port) : connect_socket(host, port);
}

// An IPv6 address, the one kind of host with a colon, goes in brackets, as a URI writes it; a
// port other than the scheme's own follows the host.
int send_host_line(char *line, const char *host, bool secure, exchange_role role)
{
    int32_t port = role == ROLE_UPDATE ? agent_settings.update_port : 0;
    bool shown = port != 0 && port != (secure ? HTTPS_PORT : HTTP_PORT);
    bool address6 = strchr(host, ':') != nullptr;
    char tail[HOST_TAIL_SIZE];
    if (shown)
        snprintf(tail, sizeof tail, "%s:%d", address6 ? "]" : "", port);
    else
        snprintf(tail, sizeof tail, "%s", address6 ? "]" : "");
    return compose_line(line, address6 ? "Host: [" : "Host: ", host, tail) &&
           soputs(line, 0, nullptr);
}

int send_authorization(char *line, const char *user)
{
    char credentials[CREDENTIALS_SIZE];
    char encoded[BASE64_SIZE];
    int n = snprintf(credentials, sizeof credentials, "%s:%s",
                     user != nullptr ? user : agent_settings.userid, agent_settings.password);
    int ok = n >= 0 && n < CREDENTIALS_SIZE &&
             base64_encode(credentials, n, encoded, sizeof encoded) == 1;
    if (!ok) {
        log_message(0, "*** ERROR in transact() - the credentials do not fit their buffer.");
        close_active_socket();
    } else {
        ok = compose_line(line, "Authorization: Basic ", encoded, "") &&
             soputs(line, 0, masked_authorization);
    }
    explicit_bzero(credentials, sizeof credentials);
    explicit_bzero(encoded, sizeof encoded);
    explicit_bzero(line, REQUEST_LINE_SIZE);
    return ok;
}

// A token is sent as it is written: a byte that could end the header line is refused.
bool token_sendable(const char *token)
{
    if (token[0] == '\0')
        return false;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(token); *p != '\0'; p++)
        if (*p <= ' ' || *p == 0x7f)
            return false;
    return true;
}

int send_bearer(char *line, const char *token)
{
    if (!token_sendable(token)) {
        log_message(0, "*** ERROR in transact() - the API token is empty or holds a blank or a "
                       "control character.");
        close_active_socket();
        return 0;
    }
    int ok =
        compose_line(line, "Authorization: Bearer ", token, "") && soputs(line, 0, masked_bearer);
    explicit_bzero(line, REQUEST_LINE_SIZE);
    return ok;
}

const char *const api_header_lines[] = {
    "User-Agent: Orvane Computer Systems - Device Vantorel - 12.0\r\n",
    "Accept: application/json\r\n",
    "Connection: close\r\n",
};

// The method line, the host, the token, the body's type and length; then the blank line and
// the body go out together.
int32_t api_exchange(const char *host, const api_request &request, exchange_answer *answer,
                     api_body *body)
{
    bool secure = agent_settings.tls_mode != TLS_NO;
    if (connect_for(host, secure, ROLE_UPDATE) == 0)
        return 0;
    char line[REQUEST_LINE_SIZE];
    char method_head[METHOD_HEAD_SIZE];
    int n = snprintf(method_head, sizeof method_head, "%s ", request.method);
    if (n < 0 || n >= METHOD_HEAD_SIZE) {
        log_format(0, "*** ERROR in transact() - the method %s is longer than %d characters.",
                   request.method, METHOD_HEAD_SIZE - 2);
        close_active_socket();
        return 0;
    }
    hold_output(1);
    if (!compose_line(line, method_head, request.path, " HTTP/1.0") || !soputs(line, 1, nullptr))
        return 0;
    if (!send_host_line(line, host, secure, ROLE_UPDATE))
        return 0;
    if (!send_bearer(line, request.token))
        return 0;
    for (const char *header : api_header_lines)
        if (!soputs(header, 0, nullptr))
            return 0;
    if (request.json != nullptr) {
        char digits[LENGTH_DIGITS_SIZE];
        snprintf(digits, sizeof digits, "%zu", strlen(request.json));
        if (!soputs("Content-Type: application/json\r\n", 0, nullptr) ||
            !compose_line(line, "Content-Length: ", digits, "") || !soputs(line, 0, nullptr) ||
            !soputs("\r\n", 0, nullptr))
            return 0;
        hold_output(0);
        if (!soputs(request.json, 0, nullptr))
            return 0;
    } else {
        hold_output(0);
        if (!soputs("\r\n", 0, nullptr))
            return 0;
    }
    return read_reply(false, answer, body);
}

int32_t exchange(const exchange_request &request, exchange_answer *answer)
{
    bool checkip = request.role == ROLE_CHECK;
    const char *host = request.host;
    // The IP check carries no secret, so TLS YES leaves it plain; ALL secures it too.
    int32_t tls_mode = agent_settings.tls_mode;
    bool secure = tls_mode == TLS_ALL || (tls_mode == TLS_YES && !checkip);
    if (connect_for(host, secure, request.role) == 0)
        return 0;
    char line[REQUEST_LINE_SIZE];
    hold_output(1);
    if (!compose_line(line, "GET ", request.path, " HTTP/1.0") || !soputs(line, 1, nullptr))
        return 0;
    if (!send_host_line(line, host, secure, request.role))
        return 0;
    if (!checkip && request.basic_credentials && !send_authorization(line, request.basic_user))
        return 0;
    if (checkip || request.user_agent == nullptr) {
        if (!soputs(own_user_agent, 0, nullptr))
            return 0;
    } else if (!compose_line(line, "User-Agent: ", request.user_agent, "") ||
               !soputs(line, 0, nullptr)) {
        return 0;
    }
    for (const char *header : fixed_header_lines) {
        // The empty line that ends the request takes the held lines out with it.
        if (header[0] == '\r')
            hold_output(0);
        if (!soputs(header, 0, nullptr))
            return 0;
    }
    return read_reply(checkip, answer);
}

} // namespace

int32_t transact_request(const exchange_request &request, exchange_answer *answer)
{
    if (answer != nullptr)
        memset(answer, 0, sizeof *answer);
    begin_exchange(request.host);
    int32_t status = exchange(request, answer);
    end_exchange();
    return status;
}

int32_t transact(exchange_role role, const char *host, const char *path, exchange_answer *answer)
{
    return transact_request({role, host, path, role == ROLE_UPDATE, nullptr, nullptr}, answer);
}

int32_t api_transact(const char *host, const api_request &request, exchange_answer *answer,
                     api_body *body)
{
    memset(answer, 0, sizeof *answer);
    answer->retry_after = -1;
    memset(body, 0, sizeof *body);
    begin_exchange(host);
    int32_t status = api_exchange(host, request, answer, body);
    end_exchange();
    return status;
}

void free_api_body(api_body *body)
{
    free(body->bytes);
    memset(body, 0, sizeof *body);
}
