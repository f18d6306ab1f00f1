/*
 * Looks up a service's port in a file laid out like /etc/services. service_port_in_file() packs
 * the request into a service_query and passes it through search_lines() to port_in_lines(), which
 * finds the name's bytes in the raw text and has port_in_line() judge the line around them. The
 * port comes back in the same query.
 */
#include "platform/line_file.h"
#include "platform/sock.h"

#include <cstring>

namespace plat
{

namespace
{

constexpr int LARGEST_PORT = 65535;

struct service_query {
    const char *name;
    size_t name_length;
    const char *protocol;
    int port;
};

// Compares the whole word and minds case, so "http" does not match "https".
bool word_is(const char *word, const char *word_end, const char *text, size_t length)
{
    return static_cast<size_t>(word_end - word) == length && memcmp(word, text, length) == 0;
}

// "name port/protocol aliases... # comment": the port when the line names the service, else -1.
int port_in_line(const char *line, const char *end, const service_query &q)
{
    const char *word_end;
    const char *word = next_word(line, end, &word_end);
    bool named = word_is(word, word_end, q.name, q.name_length);
    const char *number = next_word(word_end, end, &word_end);
    const char *slash =
        static_cast<const char *>(memchr(number, '/', static_cast<size_t>(word_end - number)));
    // Refuses a line with no second word, one without a port before the slash, and one for another
    // protocol, such as "53/udp" when "tcp" is asked for.
    if (slash == nullptr || slash == number ||
        !word_is(slash + 1, word_end, q.protocol, strlen(q.protocol)))
        return -1;
    int port = 0;
    for (const char *digit = number; digit < slash; digit++) {
        // Testing the range before the next digit keeps port at 655359 or less, so the int cannot
        // overflow. A value such as 65536 gets through the loop and is refused at the return.
        if (*digit < '0' || *digit > '9' || port > LARGEST_PORT)
            return -1;
        port = port * 10 + (*digit - '0');
    }
    // Aliases are read only when the first word was not the name.
    while (!named && word_end < end) {
        word = next_word(word_end, end, &word_end);
        named = word_is(word, word_end, q.name, q.name_length);
    }
    return named && port <= LARGEST_PORT ? port : -1;
}

// Only the lines that hold the name are parsed, so a large file costs little more than its read.
bool port_in_lines(const char *text, size_t length, void *query)
{
    service_query &q = *static_cast<service_query *>(query);
    const char *end = text + length;
    for (const char *at = text; at < end;) {
        const char *hit =
            static_cast<const char *>(memchr(at, q.name[0], static_cast<size_t>(end - at)));
        // If the name no longer fits in the rest of this run, no later place in it can hold it
        // either.
        if (hit == nullptr || static_cast<size_t>(end - hit) < q.name_length)
            return false;
        // The first two bytes tell most false hits apart without a call.
        if ((q.name_length > 1 && hit[1] != q.name[1]) || memcmp(hit, q.name, q.name_length) != 0) {
            at = hit + 1;
            continue;
        }
        // The hit may be an alias or part of a longer word, so the line is parsed from its start.
        // The run begins at a line start, which makes text a proper bound.
        const char *line = hit;
        while (line > text && line[-1] != '\n')
            line--;
        const char *line_end = end_of_line(hit, end);
        q.port = port_in_line(line, line_end, q);
        if (q.port >= 0)
            return true;
        // The whole line has been judged, so further hits in it are skipped.
        at = line_end;
    }
    return false;
}

} // namespace

int service_port_in_file(const char *file, const char *name, const char *protocol)
{
    service_query q = {name, strlen(name), protocol, -1};
    // port_in_lines() reads the first byte of the name and needs one that is not empty.
    if (q.name_length == 0)
        return -1;
    // An unreadable file and a missing service both end as -1, while LINE_TOO_LONG is passed on so
    // that the caller can tell it apart.
    int found = search_lines(file, port_in_lines, &q);
    if (found == LINE_TOO_LONG)
        return LINE_TOO_LONG;
    return found == 1 ? q.port : -1;
}

} // namespace plat
