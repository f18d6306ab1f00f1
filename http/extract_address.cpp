#include "http/extract_address.h"

#include "settings/last_address.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace
{

// A run of digits worth more than an octet stops counting here.
constexpr uint32_t NO_OCTET = 256;

void append(uint32_t &run, char c)
{
    run = run * 10 + static_cast<uint32_t>(c - '0');
    if (run > NO_OCTET)
        run = NO_OCTET;
}

int finish(const uint32_t *octets)
{
    memset(current_address, 0, sizeof current_address);
    snprintf(current_address, sizeof current_address, "%u.%u.%u.%u", octets[0], octets[1],
             octets[2], octets[3]);
    return 1;
}

} // namespace

// A run of digits above 255 ends the attempt where the run ends, and the scan goes on from there.
int extract_address(const char *text)
{
    uint32_t run = 0;
    uint32_t octets[4] = {};
    int state = 0;
    for (const char *p = text;; p++) {
        char c = *p;
        bool digit = c >= '0' && c <= '9';
        bool dot = c == '.';
        if (state == 7 && !digit) {
            if (run < NO_OCTET) {
                octets[3] = run;
                return finish(octets);
            }
            run = 0;
            state = 0;
        }
        if (c == '\0')
            return 0;
        switch (state) {
        case 0:
            if (digit) {
                append(run, c);
                state = 1;
            }
            break;
        case 1:
        case 3:
        case 5:
            if (digit) {
                append(run, c);
            } else if (dot && run < NO_OCTET) {
                octets[state / 2] = run;
                run = 0;
                state++;
            } else {
                run = 0;
                state = 0;
            }
            break;
        case 2:
        case 4:
        case 6:
            if (digit) {
                append(run, c);
                state++;
            } else {
                run = 0;
                state = 0;
            }
            break;
        case 7:
            append(run, c);
            break;
        }
    }
}
