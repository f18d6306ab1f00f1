/*
 * Encodes bytes as base64 text without a table of triples: each input byte completes one digit and
 * leaves its low bits in pending for the next. Every digit passes through emit(), which checks the
 * room, so a short buffer makes the encoder return 0 with the digits that fitted still in it.
 */
#include "http/base64.h"

#include <cstring>

namespace
{

struct bounded_output {
    char *bytes;
    int size;
    int position;
};

bool emit(bounded_output &out, char c)
{
    // The last byte stays out of reach, so the zero written by the initial memset always ends the
    // text.
    if (out.position >= out.size - 1)
        return false;
    out.bytes[out.position++] = c;
    return true;
}

} // namespace

char base64_digit(uint32_t value)
{
    static const char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    return alphabet[value & 0x3F];
}

int base64_encode(const void *data, int32_t length, char *out, int out_size)
{
    memset(out, 0, static_cast<size_t>(out_size));
    bounded_output o = {out, out_size, 0};
    const unsigned char *bytes = static_cast<const unsigned char *>(data);
    uint32_t pending = 0;
    for (int32_t i = 0; i < length; i++) {
        uint32_t b = bytes[i];
        switch (i % 3) {
        case 0:
            if (!emit(o, base64_digit(b >> 2)))
                return 0;
            pending = (b << 4) & 0x30;
            break;
        case 1:
            if (!emit(o, base64_digit(pending | (b >> 4))))
                return 0;
            pending = (b << 2) & 0x3C;
            break;
        default:
            if (!emit(o, base64_digit(pending | (b >> 6))) || !emit(o, base64_digit(b)))
                return 0;
            break;
        }
    }
    // Flushes the leftover bits and pads to four digits: the single byte 0x4D gives T, then
    // pending 16 gives Q, so "TQ==", which needs an out_size of 5.
    if (length > 0 && length % 3 != 0) {
        if (!emit(o, base64_digit(pending)) || !emit(o, '='))
            return 0;
        if (length % 3 == 1 && !emit(o, '='))
            return 0;
    }
    return 1;
}
