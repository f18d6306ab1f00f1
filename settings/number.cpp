/*
 * Both readers work digit by digit on plain char text: decimal_value() clamps and ignores what
 * follows the digits, while port_value() refuses the whole text with 0.
 */
#include "settings/number.h"

int32_t decimal_value(const char *text)
{
    const unsigned char *p = reinterpret_cast<const unsigned char *>(text);
    while (*p == ' ' || (*p >= '\t' && *p <= '\r'))
        p++;
    bool negative = false;
    if (*p == '+' || *p == '-')
        negative = *p++ == '-';
    int64_t value = 0;
    const int64_t limit = negative ? -static_cast<int64_t>(INT32_MIN) : INT32_MAX;
    for (; *p >= '0' && *p <= '9'; p++) {
        value = value * 10 + (*p - '0');
        // Clamping after each digit keeps the next multiplication far inside 64 bits, however long
        // the number.
        if (value > limit)
            value = limit;
    }
    return static_cast<int32_t>(negative ? -value : value);
}

int32_t port_value(const char *text)
{
    int32_t value = 0;
    size_t digits = 0;
    // For "123456" the loop stops at the 6, which is no terminator, so the result is 0.
    for (; text[digits] >= '0' && text[digits] <= '9' && digits < 5; digits++)
        value = value * 10 + (text[digits] - '0');
    bool whole = digits > 0 && text[digits] == '\0';
    return whole && value <= 65535 ? value : 0;
}
