#pragma once

#include <cstdint>
#include <netinet/in.h>

// One IPv6 address of an interface as the kernel reports it.
struct address6_record {
    struct in6_addr address;
    uint32_t flags;             // IFA_F_*
    uint8_t scope;              // RT_SCOPE_*
    uint32_t preferred_seconds; // 0xFFFFFFFF: for ever
};

constexpr int ADDRESS6_RECORD_LIMIT = 64;

// The record to publish, or -1: a global unicast address of global scope, not unique-local or
// link-local, not temporary, deprecated, tentative or failed in duplicate detection; among
// those the permanent ones first, then the longest preferred lifetime, then the lowest address.
int choose_address6(const address6_record *records, int count);
// The interface's IPv6 addresses, read with RTM_GETADDR: their count (at most limit), or -1
// after logging why.
int read_interface_addresses6(const char *interface, address6_record *records, int limit);
// The chosen address of the interface in canonical text: 1, 0 after saying that it has none
// this cycle, or -1 after logging why it cannot be read.
int interface_address6(const char *interface, char *text, int size);
