#include "http/response.h"

#include "http/check_page.h"
#include "http/reply_log.h"
#include "log/escape.h"
#include "log/log.h"
#include "log/mask.h"
#include "net/connect.h"
#include "net/sockio.h"
#include "platform/ascii.h"
#include "platform/watch_state.h"
#include "settings/number.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace
{

constexpr int WORK_SIZE = 256;

struct reply {
    bool checkip;
    int32_t content_length;
    bool chunked;
    // The piece read last ended its line, so the next one begins a line of its own.
    bool at_line_start;
    bool head_whole; // the header section ended with its blank line
    // Bytes of the status line and the header lines, and of the whole reply so far.
    int64_t head_bytes;
    int64_t reply_bytes;
    exchange_answer *answer;
    api_body *body;
    int64_t body_room;
    check_page page;
    // Where the body's scan for the words of its lines stands.
    int word_state;
    int word_length;
    bool first_line_done;
    int first_line_length;
    char first_line[ANSWER_LINE_SIZE];
    char line[REPLY_LINE_SIZE];
};

enum { BEFORE_WORD, IN_WORD, AFTER_WORD };

int hex_digit_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    return ascii_lower(c) - 'a' + 10;
}

// Like scanf's "%x": white space, an optional sign, hex digits; too large a size saturates.
int32_t hex_value(const char *p)
{
    while (*p == ' ' || (*p >= '\t' && *p <= '\r'))
        p++;
    bool negative = false;
    if (*p == '+' || *p == '-')
        negative = *p++ == '-';
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && ascii_is_hex_digit(p[2]))
        p += 2;
    int64_t value = 0;
    for (; ascii_is_hex_digit(*p); p++) {
        value = value * 16 + hex_digit_value(*p);
        if (value > INT32_MAX)
            value = INT32_MAX;
    }
    return static_cast<int32_t>(negative ? -value : value);
}

int32_t read_line(reply &r, const char *prefix)
{
    int32_t n = sogets(r.line, REPLY_LINE_SIZE);
    if (n < 0)
        return n;
    if (prefix != nullptr)
        log_received_line(prefix, r.line, n);
    return n;
}

// Empty once its trailing bytes below 0x20 are gone: every byte of the line is one of them.
bool is_blank_line(const char *line)
{
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(line); *p != '\0'; p++)
        if (*p >= 0x20)
            return false;
    return true;
}

bool is_blank_or_tab(char c)
{
    return c == ' ' || c == '\t';
}

// The value of a header line of that name (any case), past the colon and the blanks and tabs
// after it; nullptr for a line of another name.
const char *header_value(const char *line, const char *name)
{
    size_t length = strlen(name);
    if (!ascii_starts_with_ignoring_case(line, name) || line[length] != ':')
        return nullptr;
    const char *value = line + length + 1;
    while (is_blank_or_tab(*value))
        value++;
    return value;
}

// A decimal number, a sign allowed, with nothing but blanks, tabs and the line end after it;
// anything else is no length (-1).
int32_t length_value(const char *value)
{
    const char *p = value;
    if (*p == '+' || *p == '-')
        p++;
    const char *digits = p;
    while (*p >= '0' && *p <= '9')
        p++;
    if (p == digits)
        return -1;
    while (is_blank_or_tab(*p))
        p++;
    if (*p == '\r')
        p++;
    return *p == '\n' ? decimal_value(value) : -1;
}

// The two headers that choose the body's framing.
void note_framing_header(reply &r)
{
    const char *value = header_value(r.line, "content-length");
    if (value != nullptr) {
        int32_t length = length_value(value);
        if (length != -1)
            r.content_length = length;
        return;
    }
    value = header_value(r.line, "transfer-encoding");
    if (value == nullptr)
        return;
    char work[WORK_SIZE];
    copy_text(work, sizeof work, value);
    for (char *c = work; *c != '\0'; c++)
        *c = ascii_lower(*c);
    if (strstr(work, "chunked") != nullptr)
        r.chunked = true;
}

// Retry-After in seconds; a date instead is no number of them.
void note_retry_after(reply &r)
{
    const char *value = header_value(r.line, "retry-after");
    if (value != nullptr && r.answer != nullptr)
        r.answer->retry_after = length_value(value);
}

// False when the header section passed its bound and the exchange is over.
bool read_headers(reply &r)
{
    r.content_length = -1;
    r.chunked = false;
    int32_t n;
    while ((n = read_line(r, "SHDR> ")) >= 0) {
        r.head_bytes += n;
        if (r.head_bytes > HEADER_SECTION_LIMIT) {
            log_format(0,
                       "*** ERROR in transact() - reply header section longer than %d bytes; the "
                       "rest is not read.",
                       HEADER_SECTION_LIMIT);
            return false;
        }
        // A piece that goes on with a long line is its tail: never a header, nor the blank line.
        bool starts_line = r.at_line_start;
        r.at_line_start = r.line[n - 1] == '\n';
        if (!starts_line)
            continue;
        note_framing_header(r);
        note_retry_after(r);
        if (r.at_line_start && is_blank_line(r.line)) {
            r.head_whole = true;
            break;
        }
    }
    r.reply_bytes = r.head_bytes;
    return true;
}

void note_first_line_byte(reply &r, unsigned char c)
{
    if (c == '\n' || r.first_line_length == ANSWER_LINE_SIZE - 1) {
        r.first_line_done = true;
        return;
    }
    r.first_line[r.first_line_length++] = static_cast<char>(c);
}

// The first word of every line, across the pieces of the body, and the first line itself.
void note_line_words(reply &r, const char *piece, int32_t size)
{
    if (r.answer == nullptr)
        return;
    exchange_answer &a = *r.answer;
    const unsigned char *p = reinterpret_cast<const unsigned char *>(piece);
    for (int32_t i = 0; i < size; i++) {
        if (!r.first_line_done)
            note_first_line_byte(r, p[i]);
        if (p[i] == '\n') {
            r.word_state = BEFORE_WORD;
            a.whole_lines = a.line_count;
        } else if (!is_graphic(p[i])) {
            if (r.word_state == IN_WORD)
                r.word_state = AFTER_WORD;
        } else if (r.word_state == BEFORE_WORD) {
            r.word_state = a.line_count < ANSWER_LINE_LIMIT ? IN_WORD : AFTER_WORD;
            if (r.word_state == IN_WORD) {
                a.line_count++;
                r.word_length = 0;
            }
        }
        if (r.word_state == IN_WORD && r.word_length < ANSWER_WORD_SIZE - 1)
            a.line_words[a.line_count - 1][r.word_length++] = static_cast<char>(p[i]);
    }
}

void note_body(reply &r, const char *piece, int32_t size)
{
    if (r.answer == nullptr)
        return;
    exchange_answer &a = *r.answer;
    int32_t room = ANSWER_BODY_SIZE - a.body_length;
    int32_t n = size < room ? size : room;
    memcpy(a.body + a.body_length, piece, static_cast<size_t>(n));
    a.body_length += n;
}

// The body ended in order: the line under way ends with it, and after a whole header section
// the body is the whole answer.
void body_ended(reply &r)
{
    if (r.checkip)
        end_check_page_line(r.page);
    if (r.answer == nullptr || !r.head_whole)
        return;
    r.answer->complete = true;
    r.answer->whole_lines = r.answer->line_count;
}

// An API reply's body, kept whole: its pieces are within the reply's bound already.
void collect_body(reply &r, const char *piece, int32_t size)
{
    api_body *body = r.body;
    if (body == nullptr || size <= 0)
        return;
    if (body->length + size + 1 > r.body_room) {
        int64_t room = std::max<int64_t>(2 * r.body_room, body->length + size + 1);
        char *grown = static_cast<char *>(realloc(body->bytes, static_cast<size_t>(room)));
        if (grown == nullptr) {
            log_format(0, "*** ERROR %d trying to allocate %lld bytes of memory in transact().",
                       errno, static_cast<long long>(room));
            free(body->bytes);
            memset(body, 0, sizeof *body);
            r.body = nullptr;
            return;
        }
        body->bytes = grown;
        r.body_room = room;
    }
    memcpy(body->bytes + body->length, piece, static_cast<size_t>(size));
    body->length += size;
    body->bytes[body->length] = '\0';
}

void hand_on(reply &r, const char *piece, int32_t size)
{
    if (r.checkip) {
        scan_check_page(r.page, piece, static_cast<size_t>(size));
        return;
    }
    collect_body(r, piece, size);
    note_line_words(r, piece, size);
    note_body(r, piece, size);
    log_answer(piece, size);
}

// Counts body bytes against the reply's bound, which the header section shares; false, after
// saying so with the room the body had, when they would pass it.
bool within_reply_bound(reply &r, int64_t size)
{
    if (r.reply_bytes + size <= REPLY_LIMIT) {
        r.reply_bytes += size;
        return true;
    }
    log_format(0,
               "*** ERROR in transact() - reply body longer than %lld bytes; the rest is not read.",
               static_cast<long long>(REPLY_LIMIT - r.head_bytes));
    return false;
}

// Reads one chunk or a known-length body and hands it on; false when the exchange is over.
// Whatever the framing, a piece above its limit is refused as a failed allocation, and only a
// piece within it counts against the reply's bound.
bool read_piece(reply &r, int32_t size)
{
    char *piece = nullptr;
    if (size < 0 || size > BODY_PIECE_LIMIT)
        errno = ENOMEM;
    else if (!within_reply_bound(r, size))
        return false;
    else
        piece = static_cast<char *>(calloc(static_cast<size_t>(size) + 1, 1));
    if (piece == nullptr) {
        log_format(0, "*** ERROR %d trying to allocate %d bytes of memory in transact().", errno,
                   size);
        return false;
    }
    for (int32_t i = 0; i < size; i++) {
        int32_t c = sogetc();
        if (c < 0) {
            free(piece);
            return false;
        }
        piece[i] = static_cast<char>(c);
    }
    dump_received(piece, size);
    hand_on(r, piece, size);
    free(piece);
    return true;
}

// The chunk-size lines and the line ends after the chunks count against the reply's bound too.
void read_chunked(reply &r)
{
    int32_t n;
    while (run_flag != 0 && (n = read_line(r, nullptr)) >= 0) {
        int32_t size = hex_value(r.line);
        log_chunk_size(size, r.line, n);
        // The last chunk ends the body, and with it the line under way.
        if (size == 0) {
            body_ended(r);
            return;
        }
        if (!within_reply_bound(r, n) || !read_piece(r, size))
            return;
        if ((n = read_line(r, nullptr)) < 0 || !within_reply_bound(r, n))
            return;
    }
}

void read_to_end(reply &r)
{
    while (run_flag != 0) {
        int32_t n = read_line(r, "SBDY> ");
        if (n < 0 && stream_ended_in_order())
            body_ended(r);
        if (n < 0 || !within_reply_bound(r, n))
            return;
        hand_on(r, r.line, n);
    }
}

} // namespace

int32_t read_reply(bool checkip, exchange_answer *answer, api_body *body)
{
    reply r = {};
    r.checkip = checkip;
    r.answer = answer;
    r.body = body;
    begin_check_page(r.page, connect_families == FAMILIES_IPV6);
    if (answer != nullptr) {
        memset(answer, 0, sizeof *answer);
        answer->retry_after = -1;
    }
    begin_reply_log();
    int32_t n = read_line(r, "SRSP> ");
    if (n < 0)
        return 0;
    r.head_bytes = n;
    r.at_line_start = r.line[n - 1] == '\n';
    int32_t status = 0;
    const char *blank = strchr(r.line, ' ');
    if (blank != nullptr)
        status = decimal_value(blank + 1);
    if (answer != nullptr) {
        answer->answered = true;
        answer->status = status;
    }

    if (read_headers(r)) {
        if (r.chunked)
            read_chunked(r);
        else if (r.content_length == -1)
            read_to_end(r);
        else if (read_piece(r, r.content_length))
            // The declared length reached ends the body and its last line.
            body_ended(r);
    }
    end_reply_log();
    // The line end's carriage return is no part of the answer.
    if (r.first_line_length > 0 && r.first_line[r.first_line_length - 1] == '\r')
        r.first_line_length--;
    // The first word of the first line that holds one, read across the body's pieces like them.
    if (answer != nullptr && answer->line_count > 0)
        memcpy(answer->first_word, answer->line_words[0], sizeof answer->first_word);
    // ONCHANGE's program hears the line as the log shows it: a secret starred, also at its cut.
    if (answer != nullptr) {
        char line[ANSWER_LINE_SIZE];
        copy_masked_span(r.first_line, r.first_line_length, 0, r.first_line_length, line,
                         r.first_line_length == ANSWER_LINE_SIZE - 1);
        escape_received(answer->first_line, sizeof answer->first_line, line,
                        static_cast<size_t>(r.first_line_length));
    }
    close_active_socket();
    if (checkip)
        end_check_page(r.page);
    return status;
}
