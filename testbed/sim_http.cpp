/*
 * Picks apart the text of an HTTP request: request line, headers, query parameters and Basic
 * credentials. The functions on raw requests take a length and find line ends through line_at,
 * while the others take NUL-terminated strings. Text results go through copy_text, so a caller
 * gets a whole, terminated value or a 0, not a cut one. basic_credentials_match takes a header
 * value such as find_header yields and runs it through base64_decode. No state is kept between
 * calls.
 */
#include "testbed/sim_http.h"

#include "platform/ascii.h"

#include <cstdint>
#include <cstring>

namespace
{

constexpr size_t CREDENTIALS_SIZE = 1024;

// Length of the line starting at raw[pos], without its LF or CR LF; *next gets the next start.
size_t line_at(const char *raw, size_t length, size_t pos, size_t *next)
{
    const void *lf = memchr(raw + pos, '\n', length - pos);
    size_t end = lf == nullptr ? length : static_cast<size_t>(static_cast<const char *>(lf) - raw);
    *next = lf == nullptr ? length : end + 1;
    // The CR is dropped after *next is set, so the length shrinks while *next still lands past the
    // LF: "a\r\n" gives 1 with *next at 3. Testing end > pos keeps an empty line from looking at
    // the byte before it.
    if (end > pos && raw[end - 1] == '\r')
        end--;
    return end - pos;
}

int copy_text(const char *from, size_t length, char *to, size_t to_size)
{
    // Equal sizes fail too, because the terminator needs a byte of its own.
    if (length >= to_size)
        return 0;
    memcpy(to, from, length);
    to[length] = '\0';
    return 1;
}

int digit_value(unsigned char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

} // namespace

int parse_request_line(const char *raw, size_t length, char *method, size_t method_size,
                       char *target, size_t target_size)
{
    size_t next = 0;
    size_t line_length = line_at(raw, length, 0, &next);
    const void *first = memchr(raw, ' ', line_length);
    if (first == nullptr)
        return 0;
    size_t method_end = static_cast<size_t>(static_cast<const char *>(first) - raw);
    size_t target_start = method_end + 1;
    // Without a second blank the target runs to the line end. In "GET /x HTTP/1.1" target_start is
    // 4 and the backward scan stops at the blank at 6, which leaves "/x".
    size_t target_end = line_length;
    for (size_t i = line_length; i > target_start; i--) {
        if (raw[i - 1] == ' ') {
            target_end = i - 1;
            break;
        }
    }
    if (target_end <= target_start)
        return 0;
    return copy_text(raw, method_end, method, method_size) &&
           copy_text(raw + target_start, target_end - target_start, target, target_size);
}

int find_header(const char *raw, size_t length, const char *name, char *value, size_t value_size)
{
    size_t name_length = strlen(name);
    size_t pos = 0;
    // Called only to move pos past the request line, which is not a header.
    line_at(raw, length, 0, &pos);
    while (pos < length) {
        size_t next = 0;
        size_t line_length = line_at(raw, length, pos, &next);
        const char *line = raw + pos;
        // The length test comes first so that line[name_length] stays inside the line. The colon
        // test rejects longer names that merely begin with name.
        if (line_length > name_length && line[name_length] == ':' &&
            ascii_starts_with_ignoring_case(line, line_length, name)) {
            size_t start = name_length + 1;
            while (start < line_length && (line[start] == ' ' || line[start] == '\t'))
                start++;
            return copy_text(line + start, line_length - start, value, value_size);
        }
        pos = next;
    }
    return 0;
}

int query_value(const char *target, const char *name, char *value, size_t value_size)
{
    const char *query = strchr(target, '?');
    if (query == nullptr)
        return 0;
    size_t name_length = strlen(name);
    const char *pair = query + 1;
    for (;;) {
        const char *amp = strchr(pair, '&');
        size_t pair_length = amp == nullptr ? strlen(pair) : static_cast<size_t>(amp - pair);
        // Requiring "=" right after the name keeps "ab=1" from answering a search for "a". The
        // value is copied as it stands, without percent-decoding.
        if (pair_length > name_length && pair[name_length] == '=' &&
            strncmp(pair, name, name_length) == 0)
            return copy_text(pair + name_length + 1, pair_length - name_length - 1, value,
                             value_size);
        if (amp == nullptr)
            return 0;
        pair = amp + 1;
    }
}

int base64_decode(const char *text, unsigned char *out, size_t out_size, size_t *out_length)
{
    size_t length = strlen(text);
    if (length % 4 != 0)
        return 0;
    size_t produced = 0;
    for (size_t group = 0; group < length; group += 4) {
        uint32_t bits = 0;
        size_t padding = 0;
        for (size_t j = 0; j < 4; j++) {
            unsigned char c = static_cast<unsigned char>(text[group + j]);
            int v = 0;
            if (c == '=') {
                // Padding may stand only in the last two places of the last group; the check below
                // rejects a digit that follows it.
                if (group + 4 != length || j < 2)
                    return 0;
                padding++;
            } else {
                v = digit_value(c);
                if (v < 0 || padding > 0)
                    return 0;
            }
            // Padding shifts in six zero bits, so a group always fills 24. "TQ==" has digits 19
            // and 16, padding 2 and count 1, and its top byte is 77, "M".
            bits = (bits << 6) | static_cast<uint32_t>(v);
        }
        size_t count = 3 - padding;
        if (produced + count > out_size)
            return 0;
        for (size_t k = 0; k < count; k++)
            out[produced++] = static_cast<unsigned char>(bits >> (16 - 8 * k));
    }
    *out_length = produced;
    return 1;
}

int basic_credentials_match(const char *authorization, const char *user, const char *password)
{
    const char scheme[] = "Basic ";
    size_t scheme_length = sizeof scheme - 1;
    if (!ascii_starts_with_ignoring_case(authorization, strlen(authorization), scheme))
        return 0;
    const char *token = authorization + scheme_length;
    while (*token == ' ')
        token++;
    char trimmed[CREDENTIALS_SIZE];
    size_t token_length = strlen(token);
    // find_header leaves trailing blanks in a value, and base64_decode would reject them.
    while (token_length > 0 && (token[token_length - 1] == ' ' || token[token_length - 1] == '\t'))
        token_length--;
    if (!copy_text(token, token_length, trimmed, sizeof trimmed))
        return 0;
    unsigned char decoded[CREDENTIALS_SIZE];
    size_t decoded_length = 0;
    if (!base64_decode(trimmed, decoded, sizeof decoded, &decoded_length))
        return 0;
    size_t user_length = strlen(user);
    size_t password_length = strlen(password);
    // The length test must stay first: it keeps the reads below within the decoded bytes.
    // Comparing by length also copes with decoded NUL bytes.
    return decoded_length == user_length + 1 + password_length &&
           memcmp(decoded, user, user_length) == 0 && decoded[user_length] == ':' &&
           memcmp(decoded + user_length + 1, password, password_length) == 0;
}
