#include "platform/ascii.h"
#include "platform/line_file.h"
#include "platform/sock.h"

#include <arpa/inet.h>
#include <cstring>

namespace plat
{

namespace
{

constexpr size_t ADDRESS_TEXT_SIZE = INET6_ADDRSTRLEN;

struct host_query {
    const char *name;
    size_t name_length;
    int family;
    unsigned char address[sizeof(struct in6_addr)];
};

// An IPv4 query takes an IPv6 line too, as the C library does: an IPv4-mapped address as its
// IPv4 address, ::1 as 127.0.0.1; any other IPv6 line is none of its business.
bool address_of_line(int family, const char *text, unsigned char *parsed)
{
    if (parse_address(family, text, parsed))
        return true;
    struct in6_addr v6;
    if (family != AF_INET || inet_pton(AF_INET6, text, &v6) != 1)
        return false;
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
        memcpy(parsed, &v6.s6_addr[12], sizeof(struct in_addr));
        return true;
    }
    if (!IN6_IS_ADDR_LOOPBACK(&v6))
        return false;
    uint32_t loopback = htonl(INADDR_LOOPBACK);
    memcpy(parsed, &loopback, sizeof loopback);
    return true;
}

// "address name aliases... # comment", each line in turn: the first line of the family asked
// for that names the host.
bool address_in_lines(const char *text, size_t length, void *query)
{
    host_query &q = *static_cast<host_query *>(query);
    const char *end = text + length;
    for (const char *line = text; line < end;) {
        const char *line_end = end_of_line(line, end);
        const char *word_end;
        const char *address = next_word(line, line_end, &word_end);
        const char *names = word_end;
        char address_text[ADDRESS_TEXT_SIZE];
        size_t address_length = static_cast<size_t>(word_end - address);
        unsigned char parsed[sizeof q.address];
        // The names first: most lines do not name the host, and their address need not be read.
        bool named = false;
        while (!named && names < line_end) {
            const char *word = next_word(names, line_end, &names);
            if (word == names)
                break;
            size_t word_length = static_cast<size_t>(names - word);
            named = word_length == q.name_length &&
                    ascii_starts_with_ignoring_case(word, word_length, q.name);
        }
        if (named && address_length > 0 && address_length < sizeof address_text) {
            memcpy(address_text, address, address_length);
            address_text[address_length] = '\0';
            if (address_of_line(q.family, address_text, parsed)) {
                memcpy(q.address, parsed, sizeof parsed);
                return true;
            }
        }
        line = line_end + 1;
    }
    return false;
}

// The first source of the last "hosts:" line, the one that counts, as far as it is "files".
bool files_first(const char *text, size_t length, void *query)
{
    bool &first = *static_cast<bool *>(query);
    const char *end = text + length;
    for (const char *line = text; line < end;) {
        const char *line_end = end_of_line(line, end);
        const char *word_end;
        const char *word = next_word(line, line_end, &word_end);
        if (static_cast<size_t>(word_end - word) >= 6 && memcmp(word, "hosts:", 6) == 0) {
            word += 6;
            if (word == word_end)
                word = next_word(word, line_end, &word_end);
            first = static_cast<size_t>(word_end - word) == 5 && memcmp(word, "files", 5) == 0;
        }
        line = line_end + 1;
    }
    return false;
}

// Returns 1 when found and 0 when not, or what search_lines() gives for a file it cannot open or a
// line too long. The address is written only on 1, and size must not exceed that of q.address.
int find_host_address(const char *file, const char *name, int family, void *address, size_t size)
{
    host_query q = {name, strlen(name), family, {}};
    if (q.name_length == 0)
        return 0;
    int found = search_lines(file, address_in_lines, &q);
    if (found == 1)
        memcpy(address, q.address, size);
    return found;
}

} // namespace

int host_address_in_file(const char *file, const char *name, uint32_t *address)
{
    return find_host_address(file, name, AF_INET, address, sizeof *address);
}

int host_address6_in_file(const char *file, const char *name, struct in6_addr *address)
{
    return find_host_address(file, name, AF_INET6, address, sizeof *address);
}

bool hosts_file_first(const char *nsswitch_file)
{
    bool first = false;
    return search_lines(nsswitch_file, files_first, &first) == 0 && first;
}

} // namespace plat
