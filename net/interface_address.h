#pragma once

#include <cstdint>
#include <netinet/in.h>

// One IPv6 address of an interface as the kernel reports it.
// Its address is the local end: IFA_LOCAL where the kernel gives one, else IFA_ADDRESS.
struct address6_record {
    struct in6_addr address;
    uint32_t flags;             // IFA_F_*
    uint8_t scope;              // RT_SCOPE_*
    uint32_t preferred_seconds; // 0xFFFFFFFF: for ever
};

// The addresses of one interface the chooser looks at; any past them are passed over, and said so.
constexpr int ADDRESS6_READ_LIMIT = 1024;
// interface_address6()'s answer when no interface has the name.
constexpr int INTERFACE6_MISSING = -2;

// Whether candidate is to be published rather than chosen (nullptr: none chosen so far). Only a
// global unicast address of global scope counts, not unique-local or link-local, not temporary,
// deprecated, tentative or failed in duplicate detection; a permanent one ranks first; among
// equals kept (nullptr: none), the address published already, stays, then the longest preferred
// lifetime wins, then the lowest address.
bool prefer_address6(const address6_record &candidate, const address6_record *chosen,
                     const struct in6_addr *kept);
// Reads every IPv6 address of the interface with RTM_GETADDR, up to ADDRESS6_READ_LIMIT, and
// writes the one to publish as canonical text, keeping kept (text, "" for none) among equals:
// 1, 0 when none qualifies, INTERFACE6_MISSING, or -1 after logging why they cannot be read.
// When say is set, none that qualifies and addresses passed over are said.
int interface_address6(const char *interface, const char *kept, char *text, int size, bool say);
