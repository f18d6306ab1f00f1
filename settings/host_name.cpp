#include "settings/settings.h"

#include <arpa/inet.h>
#include <cstring>

namespace
{

constexpr size_t LABEL_LIMIT = 63;

bool is_letter_or_digit(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

} // namespace

// Dot-separated labels of letters, digits and inner hyphens, 1 to 63 characters each. A number
// that the C library would read as an address in another form than the plain dotted quad
// (127.0.0.010, 127.1, 0x7f000001) is none: it would be connected to as one address and checked
// against a certificate as another.
int host_name_problem(const char *name)
{
    struct in_addr address;
    if (inet_aton(name, &address) != 0 && inet_pton(AF_INET, name, &address) != 1)
        return HOST_NAME_BAD;
    size_t length = strlen(name);
    if (length > HOST_NAME_LIMIT)
        return HOST_NAME_LONG;
    if (length == 0)
        return HOST_NAME_BAD;
    size_t label = 0;
    for (size_t i = 0; i <= length; i++) {
        char c = name[i];
        if (c == '.' || c == '\0') {
            if (label == 0 || label > LABEL_LIMIT || name[i - 1] == '-')
                return HOST_NAME_BAD;
            label = 0;
        } else if (is_letter_or_digit(c) || (c == '-' && label > 0)) {
            label++;
        } else {
            return HOST_NAME_BAD;
        }
    }
    return 0;
}

bool canonical_ipv6_form(const char *name, char canonical[IPV6_TEXT_SIZE])
{
    static_assert(IPV6_TEXT_SIZE == INET6_ADDRSTRLEN, "room for inet_ntop's longest text");
    struct in6_addr address;
    return inet_pton(AF_INET6, name, &address) == 1 && !IN6_IS_ADDR_V4MAPPED(&address) &&
           inet_ntop(AF_INET6, &address, canonical, IPV6_TEXT_SIZE) != nullptr;
}
