/*
 * Copies a text into a fixed buffer in one pass from left to right, swapping each known name for
 * its value; a value's own text is not searched again.
 */
#include "provider/placeholders.h"

#include <cstring>

int placeholder_at(const char *text, const char *const *names, int count)
{
    for (int i = 0; i < count; i++)
        if (strncmp(text, names[i], strlen(names[i])) == 0)
            return i;
    return -1;
}

int fill_placeholders(const char *text, const char *const *names, const char *const *values,
                      int count, char *out, size_t size)
{
    size_t length = 0;
    for (const char *c = text; *c != '\0';) {
        int which = *c == '<' ? placeholder_at(c, names, count) : -1;
        const char *piece = which >= 0 ? values[which] : c;
        size_t n = which >= 0 ? strlen(piece) : 1;
        // Keeps a byte for the zero: with size 8, length 5 and a piece of 3 are refused.
        if (length + n >= size) {
            out[length] = '\0';
            return 0;
        }
        memcpy(out + length, piece, n);
        length += n;
        c += which >= 0 ? strlen(names[which]) : 1;
    }
    out[length] = '\0';
    return 1;
}
