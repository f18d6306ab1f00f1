/*
 * Scans text once with a small state machine and stores the first dotted quad in current_address.
 * Odd states collect the digits of an octet, and even states wait for the first digit after a dot.
 * Any other character drops the partial address and starts over at state 0.
 */
#include "http/extract_address.h"

#include "settings/last_address.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace
{

constexpr int DIGITS_SIZE = 8;

struct octet_digits {
    char digits[DIGITS_SIZE];
    int count;
};

void append(octet_digits &d, char c)
{
    // Digits past the seventh are dropped, which keeps the value in take_octet() at 9999999 or
    // less, within 32 bits.
    if (d.count < DIGITS_SIZE - 1)
        d.digits[d.count++] = c;
}

void clear(octet_digits &d)
{
    memset(d.digits, 0, sizeof d.digits);
    d.count = 0;
}

uint8_t take_octet(const octet_digits &d)
{
    uint32_t value = 0;
    for (int i = 0; i < d.count; i++)
        value = value * 10 + static_cast<uint32_t>(d.digits[i] - '0');
    return static_cast<uint8_t>(value & 0xFF);
}

int finish(const uint8_t *octets)
{
    memset(current_address, 0, sizeof current_address);
    snprintf(current_address, sizeof current_address, "%d.%d.%d.%d", octets[0], octets[1],
             octets[2], octets[3]);
    return 1;
}

} // namespace

int extract_address(const char *text)
{
    octet_digits d = {};
    uint8_t octets[4] = {};
    int state = 0;
    for (const char *p = text;; p++) {
        char c = *p;
        bool digit = c >= '0' && c <= '9';
        bool dot = c == '.';
        // Tested before the terminating zero, so an address that ends the text still counts. The
        // fourth octet has no closing dot; the first non-digit ends it.
        if (state == 7 && !digit) {
            octets[3] = take_octet(d);
            return finish(octets);
        }
        if (c == '\0')
            return 0;
        switch (state) {
        case 0:
            if (digit) {
                append(d, c);
                state = 1;
            }
            break;
        case 1:
        case 3:
        case 5:
            if (digit) {
                append(d, c);
            } else if (dot) {
                // States 1, 3 and 5 halve to octet indexes 0, 1 and 2. The digits must be cleared
                // here, or the next octet would be appended to this one.
                octets[state / 2] = take_octet(d);
                clear(d);
                state++;
            } else {
                clear(d);
                state = 0;
            }
            break;
        case 2:
        case 4:
        case 6:
            if (digit) {
                append(d, c);
                state++;
            } else {
                clear(d);
                state = 0;
            }
            break;
        case 7:
            append(d, c);
            break;
        }
    }
}
