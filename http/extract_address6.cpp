#include "http/extract_address6.h"

#include "platform/ascii.h"
#include "settings/last_address6.h"

#include <cstring>

namespace
{

bool may_be_in_address(char c)
{
    return ascii_is_hex_digit(c) || c == ':' || c == '.';
}

bool is_letter(char c)
{
    return ascii_is_alnum(c) && !(c >= '0' && c <= '9');
}

// The run ended before next: an address only when the whole of it reads as one, a dot after it
// aside (a dot may end a sentence), and no letter runs into it or on from it ("a::before" is
// CSS, "x2001:db8::1" no address), and colons alone part words ("Home :: check").
void end_run(address6_scan &scan, char next)
{
    size_t n = scan.length;
    while (n > 0 && scan.run[n - 1] == '.')
        n--;
    char candidate[ADDRESS6_RUN_LIMIT + 1];
    memcpy(candidate, scan.run, n);
    candidate[n] = '\0';
    scan.found = !scan.overlong && !scan.glued && !is_letter(next) &&
                 memchr(candidate, ':', n) != nullptr && strspn(candidate, ":") < n &&
                 inet_pton(AF_INET6, candidate, &scan.address) == 1;
    scan.length = 0;
    scan.in_run = false;
    scan.overlong = false;
    scan.glued = false;
}

void scan_byte(address6_scan &scan, char c)
{
    bool after_letter = is_letter(scan.previous);
    scan.previous = c;
    if (!may_be_in_address(c)) {
        if (scan.in_run)
            end_run(scan, c);
        return;
    }
    if (!scan.in_run) {
        scan.in_run = true;
        scan.glued = after_letter && c != ':';
        // A word's colon before the address ("addr:2001:db8::1") is no part of it.
        if (after_letter)
            return;
    }
    if (scan.length < ADDRESS6_RUN_LIMIT)
        scan.run[scan.length++] = c;
    else
        scan.overlong = true;
}

} // namespace

void scan_address6_bytes(address6_scan &scan, const char *bytes, size_t count)
{
    for (size_t i = 0; i < count && !scan.found; i++)
        scan_byte(scan, bytes[i]);
}

int end_address6_line(address6_scan &scan)
{
    if (!scan.found && scan.in_run)
        end_run(scan, '\0');
    bool found = scan.found;
    if (found) {
        memset(current_address6, 0, sizeof current_address6);
        inet_ntop(AF_INET6, &scan.address, current_address6, sizeof current_address6);
    }
    scan = {};
    return found ? 1 : 0;
}

int extract_address6(const char *text)
{
    address6_scan scan = {};
    scan_address6_bytes(scan, text, strlen(text));
    return end_address6_line(scan);
}
