#include "http/extract_address6.h"

#include "log/log.h"
#include "platform/ascii.h"
#include "settings/last_address6.h"

#include <arpa/inet.h>
#include <cstring>

namespace
{

// The longest text form of an IPv6 address, the IPv4-mapped one, without its zero.
constexpr size_t LONGEST_FORM = INET6_ADDRSTRLEN - 1;

bool may_be_in_address(char c)
{
    return ascii_is_hex_digit(c) || c == ':' || c == '.';
}

// The longest text from start, within length, that reads as an address and is not followed by
// more of one (a dot may end a sentence): its length, or 0.
size_t address_at(const char *start, size_t length, struct in6_addr *address)
{
    char candidate[LONGEST_FORM + 1];
    for (size_t n = length < LONGEST_FORM ? length : LONGEST_FORM; n >= 2; n--) {
        memcpy(candidate, start, n);
        candidate[n] = '\0';
        if (inet_pton(AF_INET6, candidate, address) == 1)
            return start[n] == ':' || ascii_is_hex_digit(start[n]) ? 0 : n;
    }
    return 0;
}

} // namespace

int extract_address6(const char *text)
{
    for (const char *p = text; *p != '\0'; p++) {
        // An address begins a word of its own: "e::" in "Note::" is none.
        if (!may_be_in_address(*p) || (p > text && ascii_is_alnum(p[-1])))
            continue;
        size_t run = 0;
        while (may_be_in_address(p[run]))
            run++;
        struct in6_addr address;
        size_t found = memchr(p, ':', run) != nullptr ? address_at(p, run, &address) : 0;
        if (found == 0)
            continue;
        char canonical[INET6_ADDRSTRLEN];
        inet_ntop(AF_INET6, &address, canonical, sizeof canonical);
        // Only a global unicast address can be the machine's public one; 2000::/3 holds no
        // IPv4-mapped, unique-local or link-local address.
        if ((address.s6_addr[0] & 0xE0) != 0x20) {
            log_format(0,
                       "*** ERROR in extract_address6() - %s is no global unicast address; no "
                       "IPv6 address is taken from this reply.",
                       canonical);
            return -1;
        }
        copy_text(current_address6, sizeof current_address6, canonical);
        return 1;
    }
    return 0;
}
