/*
 * Cuts a reply body into lines and feeds them to the IPv4 or IPv6 scanner, whose state stays in
 * the page between pieces. begin_check_page() chooses the family, scan_check_page() takes each
 * piece, end_check_page_line() closes a last line without a line feed, and end_check_page() comes
 * last. The address found is kept in the global current_address or current_address6 and wiped at
 * the end if it may not be published.
 */
#include "http/check_page.h"

#include "http/address_rule.h"
#include "log/log.h"
#include "settings/last_address.h"
#include "settings/last_address6.h"

#include <cstring>

namespace
{

// A page that repeats its address is logged this far, then summed up in one line.
constexpr int32_t LOGGED_ADDRESSES = 10;

void scan_line_bytes(check_page &page, const char *bytes, size_t count)
{
    if (!page.ipv6)
        scan_address_bytes(page.scan, bytes, count);
    else if (!page.taken6)
        scan_address6_bytes(page.scan6, bytes, count);
}

} // namespace

void begin_check_page(check_page &page, bool ipv6)
{
    page = {};
    page.ipv6 = ipv6;
}

void scan_check_page(check_page &page, const char *bytes, size_t count)
{
    while (count > 0) {
        const char *line_feed = static_cast<const char *>(memchr(bytes, '\n', count));
        if (line_feed == nullptr) {
            // The line stays open, so an address split between two pieces is still read as one.
            scan_line_bytes(page, bytes, count);
            return;
        }
        size_t length = static_cast<size_t>(line_feed - bytes);
        scan_line_bytes(page, bytes, length);
        end_check_page_line(page);
        bytes += length + 1;
        count -= length + 1;
    }
}

void end_check_page_line(check_page &page)
{
    if (!page.ipv6) {
        // The count goes up for each address, logged or not, so 13 found leave 3 for the closing
        // message.
        if (end_address_line(page.scan) == 1 && ++page.addresses <= LOGGED_ADDRESSES)
            log_format(0, "IP Address = %s", current_address);
    } else if (!page.taken6 && end_address6_line(page.scan6) == 1) {
        page.taken6 = true;
        log_format(0, "IPv6 Address = %s", current_address6);
    }
}

void end_check_page(check_page &page)
{
    if (page.addresses > LOGGED_ADDRESSES)
        log_format(0, "IP Address: %d more in this reply not logged; the last one, %s, is kept.",
                   page.addresses - LOGGED_ADDRESSES, current_address);
    char *address = page.ipv6 ? current_address6 : current_address;
    size_t size = page.ipv6 ? sizeof current_address6 : sizeof current_address;
    if (address[0] != '\0' && !may_publish_address(address))
        memset(address, 0, size);
    page = {};
}
