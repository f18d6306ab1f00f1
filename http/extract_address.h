#pragma once

#include <cstddef>
#include <cstdint>

// The search of one line for its first dotted-quad address. The line may come in pieces of any
// size: an address counts only once the byte after it, or the line's end, has come, so one that
// runs to the end of a piece is never taken for a part of itself.
struct address_scan {
    int state;
    uint32_t run;
    uint32_t octets[4];
    bool found;
};

// The next bytes of the line; a zero byte is one like any other.
void scan_address_bytes(address_scan &scan, const char *bytes, size_t count);
// The line has ended: 1 with its first address in current_address, or 0 with current_address
// untouched. The scan is ready for the next line.
int end_address_line(address_scan &scan);
// One whole line, up to its first zero byte: the two steps above at once.
int extract_address(const char *text);
