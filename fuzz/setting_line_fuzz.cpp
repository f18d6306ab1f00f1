// One settings line with random buffer sizes, and the number a PERIOD or VERBOSE takes.

#include "fuzz_support.h"
#include "platform/ascii.h"
#include "settings/number.h"
#include "settings/settings.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace
{

// Not zero, so a byte never written differs from the zeros a parsed text is padded with.
constexpr unsigned char UNTOUCHED = 0xA5;
constexpr int KEY_SIZES = 80;
constexpr int VALUE_SIZES = 160;

struct buffer {
    char *bytes;
    int size;
};

// Allocates just the size given to the parser, so a write one byte too far leaves the heap block,
// where a memory checker can see it. Size 0 still gets one byte, which untouched() checks too. The
// caller frees bytes with delete[].
buffer make_buffer(int size)
{
    size_t allocated = size > 0 ? static_cast<size_t>(size) : 1;
    buffer b = {new char[allocated], size};
    memset(b.bytes, UNTOUCHED, allocated);
    return b;
}

bool untouched(const buffer &b)
{
    size_t allocated = b.size > 0 ? static_cast<size_t>(b.size) : 1;
    for (size_t i = 0; i < allocated; i++)
        if (static_cast<unsigned char>(b.bytes[i]) != UNTOUCHED)
            return false;
    return true;
}

// Words of graphic bytes joined by single blanks, zeros to the end of the buffer.
void check_text(const buffer &b, const char *name)
{
    // Needs a size of at least 1, which the caller has tested: the length has to stay below it to
    // leave room for a terminator.
    size_t size = static_cast<size_t>(b.size);
    size_t length = strnlen(b.bytes, size);
    fuzz::require(length < size, name);
    for (size_t i = length; i < size; i++)
        fuzz::require(b.bytes[i] == '\0', "the buffer is zero past the text");
    for (size_t i = 0; i < length; i++) {
        unsigned char c = static_cast<unsigned char>(b.bytes[i]);
        if (c == ' ') {
            fuzz::require(i > 0, "no text begins with a blank");
            fuzz::require(b.bytes[i - 1] != ' ', "words are joined by one blank");
            // With a size of 5, "abc de" is cut to "abc ", four bytes with the blank last, and
            // that is allowed. In a text with room left, a blank at the end is an error.
            fuzz::require(i + 1 < length || length == size - 1,
                          "only a text cut at its limit ends with a blank");
        } else {
            fuzz::require(is_graphic(c), "only graphic bytes and blanks are kept");
        }
        fuzz::require(c != ';', "a comment never reaches a text");
    }
}

// The graphic characters of a text with its blanks left out.
std::string without_blanks(const char *text)
{
    std::string kept;
    for (; *text != '\0'; text++)
        if (*text != ' ')
            kept += *text;
    return kept;
}

// Key and value hold, in order, the graphic bytes before and after the first ":".
void check_against_line(const char *line, const buffer &key, const buffer &value)
{
    std::string key_chars;
    std::string value_chars;
    bool after_colon = false;
    // Only the first colon divides: "url: a:b ; x" gives URL and a:b. Blanks are dropped on both
    // sides of the comparison, so it tests the characters and leaves the spacing to check_text().
    for (const char *p = line; *p != '\0' && *p != ';'; p++) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (!after_colon && c == ':') {
            after_colon = true;
        } else if (is_graphic(c)) {
            if (after_colon)
                value_chars += static_cast<char>(c);
            else
                key_chars += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A')
                                                    : static_cast<char>(c);
        }
    }
    const struct {
        const buffer &text;
        const std::string &expected;
    } texts[] = {{key, key_chars}, {value, value_chars}};
    for (const auto &t : texts) {
        std::string stored = without_blanks(t.text.bytes);
        // compare() takes as many characters as were stored, so a text cut by its buffer matches
        // as a prefix, while one longer than expected fails.
        fuzz::require(t.expected.compare(0, stored.size(), stored) == 0,
                      "a text holds a prefix of its characters from the line, in order");
        if (strlen(t.text.bytes) < static_cast<size_t>(t.text.size - 1))
            fuzz::require(stored == t.expected, "a text that was not cut holds all of them");
    }
}

int32_t reference_decimal(const char *text)
{
    const unsigned char *p = reinterpret_cast<const unsigned char *>(text);
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\v' || *p == '\f' || *p == '\r')
        p++;
    bool negative = *p == '-';
    if (*p == '-' || *p == '+')
        p++;
    long long value = 0;
    // Past 3000000000 further digits are skipped and not added. The value is then already beyond
    // both 32-bit ends and at most 30000000009, so it cannot overflow, and the limits below pick
    // the right end.
    for (; *p >= '0' && *p <= '9'; p++)
        if (value <= 3000000000LL)
            value = value * 10 + (*p - '0');
    if (negative)
        value = -value;
    if (value > INT32_MAX)
        return INT32_MAX;
    if (value < INT32_MIN)
        return INT32_MIN;
    return static_cast<int32_t>(value);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    // The first two bytes pick sizes from 0 to 79 and from 0 to 159. A first byte of 0xFF also
    // means no line; 255 % 80 is 15, so the key's size is then a valid one and cannot be what
    // causes the refusal.
    int key_size = data[0] % KEY_SIZES;
    int value_size = data[1] % VALUE_SIZES;
    bool no_line = data[0] == 0xFF;
    // c_str() ends at the first zero byte of the input for the parser and the reference readers
    // alike, so both see the same text.
    std::string line(reinterpret_cast<const char *>(data + 2), size - 2);

    buffer key = make_buffer(key_size);
    buffer value = make_buffer(value_size);
    int result = parse_setting_line(no_line ? nullptr : line.c_str(), key.bytes, key.size,
                                    value.bytes, value.size);
    if (no_line || key_size < 1 || value_size < 1) {
        fuzz::require(result == 0, "a missing line or a size below 1 is refused");
        fuzz::require(untouched(key) && untouched(value), "a refused call writes nothing");
    } else {
        fuzz::require(result == 1, "a line with two buffers is parsed");
        check_text(key, "the key is terminated inside its buffer");
        check_text(value, "the value is terminated inside its buffer");
        for (const char *p = key.bytes; *p != '\0'; p++) {
            fuzz::require(*p < 'a' || *p > 'z', "the key is upper case");
            fuzz::require(*p != ':', "the key never holds the separating colon");
        }
        check_against_line(line.c_str(), key, value);
    }
    fuzz::require(decimal_value(line.c_str()) == reference_decimal(line.c_str()),
                  "a number reads like its digits, stopped at the 32-bit ends");
    delete[] key.bytes;
    delete[] value.bytes;
    return 0;
}
