/*
 * Sorts an address by its leading bits into public, private or never published, and combines that
 * with the PRIVATE setting. may_publish_address() tries the text as IPv4, then as IPv6, and hands
 * the bytes to the function for that family. A refusal is logged before false is returned.
 */
#include "http/address_rule.h"

#include "log/log.h"
#include "settings/settings.h"

#include <arpa/inet.h>
#include <cstdint>

namespace
{

enum address_kind { PUBLIC_ADDRESS, PRIVATE_ADDRESS, NEVER_PUBLISHED };

struct ipv4_block {
    uint32_t network;
    int prefix;
    address_kind kind;
};

const ipv4_block ipv4_blocks[] = {
    {0x00000000, 8, NEVER_PUBLISHED},  {0x7F000000, 8, NEVER_PUBLISHED},
    {0xA9FE0000, 16, NEVER_PUBLISHED}, {0xE0000000, 4, NEVER_PUBLISHED},
    {0xC0000000, 24, NEVER_PUBLISHED}, {0xC6120000, 15, NEVER_PUBLISHED},
    {0xF0000000, 4, NEVER_PUBLISHED},  {0x0A000000, 8, PRIVATE_ADDRESS},
    {0xAC100000, 12, PRIVATE_ADDRESS}, {0xC0A80000, 16, PRIVATE_ADDRESS},
    {0x64400000, 10, PRIVATE_ADDRESS},
};

address_kind ipv4_kind(const struct in_addr &address)
{
    uint32_t host = ntohl(address.s_addr);
    for (const ipv4_block &block : ipv4_blocks)
        if ((host >> (32 - block.prefix)) == (block.network >> (32 - block.prefix)))
            return block.kind;
    return PUBLIC_ADDRESS;
}

address_kind ipv6_kind(const struct in6_addr &address)
{
    if ((address.s6_addr[0] & 0xE0) == 0x20)
        return PUBLIC_ADDRESS;
    return (address.s6_addr[0] & 0xFE) == 0xFC ? PRIVATE_ADDRESS : NEVER_PUBLISHED;
}

} // namespace

bool may_publish_address(const char *address)
{
    struct in_addr address4;
    struct in6_addr address6;
    // Text that neither call accepts keeps this kind and is refused.
    address_kind kind = NEVER_PUBLISHED;
    if (inet_pton(AF_INET, address, &address4) == 1)
        kind = ipv4_kind(address4);
    else if (inet_pton(AF_INET6, address, &address6) == 1)
        kind = ipv6_kind(address6);
    if (kind == PUBLIC_ADDRESS ||
        (kind == PRIVATE_ADDRESS && agent_settings.private_mode == PRIVATE_YES))
        return true;
    log_format(0,
               "*** ERROR in may_publish_address() - %s is not a public address; it is not sent%s.",
               address, kind == PRIVATE_ADDRESS ? " (PRIVATE: YES allows a private one)" : "");
    return false;
}
