#pragma once

#include <arpa/inet.h>
#include <cstddef>

// The longest text form of any IPv6 address, an IPv4-mapped one, without its zero: a longer
// run is none.
constexpr size_t ADDRESS6_RUN_LIMIT = INET6_ADDRSTRLEN - 1;

// The search of one line for its first IPv6 address. A run of hex digits, colons and dots is
// read whole, once the byte after it has come: it is one address or none, so no part of a
// malformed run, and no run cut by the end of a piece, is ever taken.
struct address6_scan {
    char run[ADDRESS6_RUN_LIMIT];
    size_t length;
    bool in_run;
    bool overlong;
    // The run follows a letter, so it is the end of a word and no address.
    bool glued;
    char previous;
    bool found;
    struct in6_addr address;
};

// The next bytes of the line; a zero byte is one like any other.
void scan_address6_bytes(address6_scan &scan, const char *bytes, size_t count);
// The line has ended: 1 with its first IPv6 address, of any kind, in current_address6 in its
// canonical form, or 0 with current_address6 untouched. The scan is ready for the next line.
int end_address6_line(address6_scan &scan);
// One whole line, up to its first zero byte: the two steps above at once.
int extract_address6(const char *text);
