#include "log/escape.h"

namespace
{

constexpr size_t ESCAPE_LENGTH = 4;
const char hex_digits[] = "0123456789ABCDEF";

bool is_shown_as_is(unsigned char c)
{
    return (c >= 0x20 && c <= 0x7E && c != '\\') || c == '\t';
}

} // namespace

size_t escape_received(char *to, size_t size, const char *from, size_t count)
{
    size_t used = 0;
    size_t taken = 0;
    for (; taken < count; taken++) {
        unsigned char c = static_cast<unsigned char>(from[taken]);
        if (is_shown_as_is(c)) {
            if (used + 1 >= size)
                break;
            to[used++] = static_cast<char>(c);
            continue;
        }
        // A 0x0A byte becomes \x0A; with size 5 it just fits, as 0 + 4 is below 5 and one place is
        // left for the terminator.
        if (used + ESCAPE_LENGTH >= size)
            break;
        to[used++] = '\\';
        to[used++] = 'x';
        to[used++] = hex_digits[c >> 4];
        to[used++] = hex_digits[c & 0x0F];
    }
    if (size > 0)
        to[used] = '\0';
    return taken;
}

size_t without_line_end(const char *text, size_t count)
{
    if (count == 0 || text[count - 1] != '\n')
        return count;
    count--;
    return count > 0 && text[count - 1] == '\r' ? count - 1 : count;
}
