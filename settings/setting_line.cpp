/*
 * Splits a line at its first colon into an upper-case key and a value whose case is kept, in one
 * walk over the characters. States 0 to 2 belong to the key and 3 to 5 to the value: nothing yet,
 * inside text, in a gap after text.
 */
#include "settings/settings.h"

#include "platform/ascii.h"

#include <cstring>

namespace
{

struct text_under_way {
    char *bytes;
    int size;
    int length;
};

// Past its size less one the character is dropped and the walk goes on.
void add(text_under_way &text, char c)
{
    if (text.length < text.size - 1)
        text.bytes[text.length++] = c;
}

} // namespace

int parse_setting_line(const char *line, char *key, int key_size, char *value, int value_size)
{
    if (line == nullptr || key == nullptr || value == nullptr || key_size < 1 || value_size < 1)
        return 0;
    // add() writes no terminator, so these zeros are what ends both texts.
    memset(key, 0, static_cast<size_t>(key_size));
    memset(value, 0, static_cast<size_t>(value_size));
    text_under_way k = {key, key_size, 0};
    text_under_way v = {value, value_size, 0};
    int state = 0;
    // A semicolon ends the walk wherever it stands, inside a value too.
    for (const char *p = line; *p != '\0' && *p != ';'; p++) {
        char c = *p;
        bool graphic = is_graphic(static_cast<unsigned char>(c));
        switch (state) {
        case 0:
        case 1:
        case 2:
            if (c == ':') {
                state = 3;
            } else if (graphic) {
                // A gap becomes one space only once more text follows, so trailing blanks are
                // never stored.
                if (state == 2)
                    add(k, ' ');
                add(k, ascii_upper(c));
                state = 1;
            } else if (state == 1) {
                state = 2;
            }
            break;
        case 3:
        case 4:
        case 5:
            // A later colon is plain value text here: "a:b:c" gives "A" and "b:c".
            if (graphic) {
                if (state == 5)
                    add(v, ' ');
                add(v, c);
                state = 4;
            } else if (state == 4) {
                state = 5;
            }
            break;
        }
    }
    return 1;
}
