/*
 * Finds the first dotted quad in a line with a state machine fed one byte at a time, so a line may
 * come in pieces. Odd states are inside a run of digits, even ones from 2 on wait for the digit
 * after a dot, and 0 looks for a start. scan_address_bytes() stops at a match; end_address_line()
 * writes it to current_address and clears the scan for the next line.
 */
#include "http/extract_address.h"

#include "settings/last_address.h"

#include <cstdio>
#include <cstring>

namespace
{

// A run of digits worth more than an octet stops counting here.
constexpr uint32_t NO_OCTET = 256;

// The cap at 256 keeps a long run from overflowing: 256 and a further 9 make 2569, which becomes
// 256 again.
void append(uint32_t &run, char c)
{
    run = run * 10 + static_cast<uint32_t>(c - '0');
    if (run > NO_OCTET)
        run = NO_OCTET;
}

void restart(address_scan &scan)
{
    scan.run = 0;
    scan.state = 0;
}

// A run of digits above 255 ends the attempt where the run ends, and the scan goes on from there.
void scan_byte(address_scan &scan, char c)
{
    bool digit = c >= '0' && c <= '9';
    if (scan.state == 7 && !digit) {
        if (scan.run < NO_OCTET) {
            scan.octets[3] = scan.run;
            scan.found = true;
            return;
        }
        restart(scan);
    }
    switch (scan.state) {
    case 0:
        if (digit) {
            append(scan.run, c);
            scan.state = 1;
        }
        break;
    case 1:
    case 3:
    case 5:
        if (digit) {
            append(scan.run, c);
        } else if (c == '.' && scan.run < NO_OCTET) {
            // States 1, 3 and 5 store octets 0, 1 and 2.
            scan.octets[scan.state / 2] = scan.run;
            scan.run = 0;
            scan.state++;
        } else {
            restart(scan);
        }
        break;
    case 2:
    case 4:
    case 6:
        if (digit) {
            append(scan.run, c);
            scan.state++;
        } else {
            restart(scan);
        }
        break;
    default:
        append(scan.run, c);
        break;
    }
}

} // namespace

void scan_address_bytes(address_scan &scan, const char *bytes, size_t count)
{
    for (size_t i = 0; i < count && !scan.found; i++)
        scan_byte(scan, bytes[i]);
}

int end_address_line(address_scan &scan)
{
    // The line's end closes the fourth run as a byte that is no digit would.
    if (!scan.found && scan.state == 7 && scan.run < NO_OCTET) {
        scan.octets[3] = scan.run;
        scan.found = true;
    }
    bool found = scan.found;
    if (found) {
        memset(current_address, 0, sizeof current_address);
        snprintf(current_address, sizeof current_address, "%u.%u.%u.%u", scan.octets[0],
                 scan.octets[1], scan.octets[2], scan.octets[3]);
    }
    scan = {};
    return found ? 1 : 0;
}

int extract_address(const char *text)
{
    address_scan scan = {};
    scan_address_bytes(scan, text, strlen(text));
    return end_address_line(scan);
}
