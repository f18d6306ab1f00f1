#pragma once

#include "http/extract_address.h"
#include "http/extract_address6.h"

#include <cstddef>
#include <cstdint>

// A check's reply body on its way to the address extraction, read by lines whatever its framing
// and however its pieces fall, so the same page always gives the same address. Each line gives
// at most its first address; over IPv4 the last line that gives one counts, over IPv6 the first
// does and the rest of the body is not searched.
struct check_page {
    bool ipv6;
    bool taken6;
    int32_t addresses; // IPv4 addresses found in lines that ended
    address_scan scan;
    address6_scan scan6;
};

void begin_check_page(check_page &page, bool ipv6);
// Body bytes as they come, in pieces of any size: a line feed ends a line and makes its address
// count at once (logged as "IP Address = ..." or "IPv6 Address = ...").
void scan_check_page(check_page &page, const char *bytes, size_t count);
// The body ended in order (the stream's end, TLS's closing message, the last chunk, the declared
// length reached), and with it the line under way.
void end_check_page_line(check_page &page);
// The reply is over: a line that never ended gives nothing, and the address kept stays the
// check's only when it may be published (http/address_rule.h).
void end_check_page(check_page &page);
