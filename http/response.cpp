#include "http/response.h"

#include "http/extract_address.h"
#include "http/extract_address6.h"
#include "http/reply_log.h"
#include "log/escape.h"
#include "log/log.h"
#include "net/connect.h"
#include "net/sockio.h"
#include "platform/ascii.h"
#include "platform/watch_state.h"
#include "settings/last_address.h"
#include "settings/last_address6.h"
#include "settings/number.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace
{

constexpr int WORK_SIZE = 256;
// A page that repeats its address is logged this far, then summed up in one line.
constexpr int32_t LOGGED_ADDRESSES = 10;

struct reply {
    bool checkip;
    // An IPv6 check's reply has one address, the first that reads as one; set once it is found.
    bool address6_taken;
    int32_t content_length;
    bool chunked;
    // Bytes of the status line and the header lines, and of the whole reply so far.
    int64_t head_bytes;
    int64_t reply_bytes;
    exchange_answer *answer;
    api_body *body;
    int64_t body_room;
    int32_t addresses; // found in this reply's lines that ended
    // An address found in a line that has not ended yet; it counts only once the line ends.
    bool address_pending;
    char kept_address[ADDRESS6_SIZE]; // the check's address as of the last line that ended
    // A check's chunked body: the start of a line that the chunks so far have not ended.
    char carry[REPLY_LINE_SIZE];
    int32_t carry_length;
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

// Retry-After's seconds; a date, or anything else but digits and line ends, is -1.
int32_t seconds_value(const char *p)
{
    int64_t value = 0;
    bool digits = false;
    for (; *p >= '0' && *p <= '9'; p++, digits = true)
        value = std::min<int64_t>(value * 10 + (*p - '0'), INT32_MAX);
    while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n')
        p++;
    return digits && *p == '\0' ? static_cast<int32_t>(value) : -1;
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
            r.body = nullptr;
            body->bytes = nullptr;
            body->length = 0;
            return;
        }
        body->bytes = grown;
        r.body_room = room;
    }
    memcpy(body->bytes + body->length, piece, static_cast<size_t>(size));
    body->length += size;
    body->bytes[body->length] = '\0';
}

void body_ended(reply &r)
{
    if (r.body != nullptr)
        r.body->whole = true;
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
        if (ascii_starts_with_ignoring_case(r.line, "retry-after: ")) {
            if (r.answer != nullptr)
                r.answer->retry_after = seconds_value(r.line + 13);
        } else if (ascii_starts_with_ignoring_case(r.line, "content-length: ")) {
            r.content_length = decimal_value(r.line + 16);
        } else if (ascii_starts_with_ignoring_case(r.line, "transfer-encoding: ")) {
            char work[WORK_SIZE];
            copy_text(work, sizeof work, r.line + 19);
            for (char *c = work; *c != '\0'; c++)
                *c = ascii_lower(*c);
            if (strstr(work, "chunked") != nullptr)
                r.chunked = true;
        }
        if (is_blank_line(r.line))
            break;
    }
    r.reply_bytes = r.head_bytes;
    return true;
}

// The first run of visible bytes in the update host's answer, cut to fit; whatever comes
// before it, a zero byte included, is no part of it.
void note_first_word(reply &r, const char *piece, int32_t size)
{
    if (r.answer == nullptr || r.answer->first_word[0] != '\0')
        return;
    const unsigned char *p = reinterpret_cast<const unsigned char *>(piece);
    int32_t i = 0;
    while (i < size && !is_graphic(p[i]))
        i++;
    for (int n = 0; i < size && is_graphic(p[i]) && n < ANSWER_WORD_SIZE - 1; i++, n++)
        r.answer->first_word[n] = static_cast<char>(p[i]);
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

// The address the running check fills: the IPv6 one while the check runs over IPv6.
char *check_address(size_t *size)
{
    bool ipv6 = connect_families == FAMILIES_IPV6;
    *size = ipv6 ? sizeof current_address6 : sizeof current_address;
    return ipv6 ? current_address6 : current_address;
}

// A line that ended (a line feed, or the orderly end of the body) makes its address count.
void line_ended(reply &r)
{
    if (!r.address_pending)
        return;
    r.address_pending = false;
    size_t size = 0;
    const char *address = check_address(&size);
    memcpy(r.kept_address, address, size);
    if (connect_families == FAMILIES_IPV6)
        log_format(0, "IPv6 Address = %s", current_address6);
    else if (++r.addresses <= LOGGED_ADDRESSES)
        log_format(0, "IP Address = %s", current_address);
}

// A line cut short by a failure is no address: what it gave is taken back.
void drop_unended_line(reply &r)
{
    if (!r.address_pending)
        return;
    r.address_pending = false;
    size_t size = 0;
    char *address = check_address(&size);
    memcpy(address, r.kept_address, size);
}

// ended: the piece ends its line, so what it holds counts at once.
void hand_on(reply &r, const char *piece, int32_t size, bool ended)
{
    if (r.checkip && connect_families == FAMILIES_IPV6) {
        if (!r.address6_taken) {
            int found = extract_address6(piece);
            r.address6_taken = found != 0;
            r.address_pending = r.address_pending || found == 1;
        }
    } else if (r.checkip && extract_address(piece)) {
        r.address_pending = true;
    }
    if (r.checkip) {
        if (ended)
            line_ended(r);
        return;
    }
    collect_body(r, piece, size);
    note_first_word(r, piece, size);
    note_line_words(r, piece, size);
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

// A check's chunks are scanned by whole lines: what follows a chunk's last line feed waits for
// the chunk that ends its line, or is scanned as a piece of a long line when it fills a line.
void scan_chunk(reply &r, char *text, int32_t length)
{
    r.carry_length = 0;
    char *rest = text;
    char *line_feed = static_cast<char *>(memrchr(text, '\n', static_cast<size_t>(length)));
    if (line_feed != nullptr) {
        rest = line_feed + 1;
        char after = *rest;
        *rest = '\0';
        hand_on(r, text, static_cast<int32_t>(rest - text), true);
        *rest = after;
    }
    int32_t left = length - static_cast<int32_t>(rest - text);
    if (left >= REPLY_LINE_SIZE) {
        hand_on(r, rest, left, false);
        return;
    }
    memcpy(r.carry, rest, static_cast<size_t>(left));
    r.carry[left] = '\0';
    r.carry_length = left;
}

// Reads one chunk or a known-length body and hands it on; false when the exchange is over.
// Whatever the framing, a piece above its limit is refused as a failed allocation, and only a
// piece within it counts against the reply's bound. A whole body ends its last line.
bool read_piece(reply &r, int32_t size, bool chunk)
{
    bool joins = r.checkip && chunk;
    int32_t front = joins ? r.carry_length : 0;
    char *piece = nullptr;
    if (size < 0 || size > BODY_PIECE_LIMIT)
        errno = ENOMEM;
    else if (!within_reply_bound(r, size))
        return false;
    else
        piece = static_cast<char *>(calloc(static_cast<size_t>(front + size) + 1, 1));
    if (piece == nullptr) {
        log_format(0, "*** ERROR %d trying to allocate %d bytes of memory in transact().", errno,
                   size);
        return false;
    }
    memcpy(piece, r.carry, static_cast<size_t>(front));
    for (int32_t i = 0; i < size; i++) {
        int32_t c = sogetc();
        if (c < 0) {
            free(piece);
            return false;
        }
        piece[front + i] = static_cast<char>(c);
    }
    dump_received(piece + front, size);
    if (joins)
        scan_chunk(r, piece, front + size);
    else
        hand_on(r, piece, size, true);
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
            if (r.checkip && r.carry_length > 0)
                hand_on(r, r.carry, r.carry_length, true);
            line_ended(r);
            body_ended(r);
            return;
        }
        if (!within_reply_bound(r, n) || !read_piece(r, size, true))
            return;
        if ((n = read_line(r, nullptr)) < 0 || !within_reply_bound(r, n))
            return;
    }
}

void read_to_end(reply &r)
{
    while (run_flag != 0) {
        int32_t n = read_line(r, "SBDY> ");
        if (n < 0 && stream_ended_in_order()) {
            line_ended(r);
            body_ended(r);
        }
        if (n < 0 || !within_reply_bound(r, n))
            return;
        // A piece of a long line, or one the stream's end cut, has not ended its line yet.
        hand_on(r, r.line, n, n > 0 && r.line[n - 1] == '\n');
    }
}

} // namespace

int32_t read_reply(bool checkip, exchange_answer *answer, api_body *body)
{
    reply r = {};
    r.checkip = checkip;
    r.answer = answer;
    r.body = body;
    if (answer != nullptr) {
        memset(answer, 0, sizeof *answer);
        answer->retry_after = -1;
    }
    begin_reply_log();
    int32_t n = read_line(r, "SRSP> ");
    if (n < 0)
        return 0;
    r.head_bytes = n;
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
        else if (read_piece(r, r.content_length, false))
            body_ended(r);
    }
    drop_unended_line(r);
    end_reply_log();
    // The line end's carriage return is no part of the answer.
    if (r.first_line_length > 0 && r.first_line[r.first_line_length - 1] == '\r')
        r.first_line_length--;
    if (answer != nullptr)
        escape_received(answer->first_line, sizeof answer->first_line, r.first_line,
                        static_cast<size_t>(r.first_line_length));
    close_active_socket();
    if (r.addresses > LOGGED_ADDRESSES)
        log_format(0, "IP Address: %d more in this reply not logged; the last one, %s, is kept.",
                   r.addresses - LOGGED_ADDRESSES, current_address);
    return status;
}
