#include "platform/ascii.h"

#include <gtest/gtest.h>

#include <clocale>
#include <string>

namespace
{

struct comparison_case {
    std::string text;
    std::string other;
    bool equal;
    bool starts_with;
};

// Only A to Z meet a to z: bytes from 0x80 up, and the neighbours of the letters, stay apart
// whatever the locale makes of them.
const comparison_case comparison_cases[] = {
    {"Content-Length: ", "content-length: ", true, true},
    {"CUSTOM", "custom", true, true},
    {"customs", "custom", false, true},
    {"custo", "custom", false, false},
    {"", "", true, true},
    {"x", "", false, true},
    {"\xC4", "\xE4", false, false},
    {"\xC4rger", "\xE4rger", false, false},
    {"@", "`", false, false},
    {"[", "{", false, false},
    {"checkip.Kelvra.TEST", "checkip", false, true},
};

TEST(ascii, compares_letters_without_case_and_every_other_byte_exactly)
{
    // A locale that folds bytes from 0x80 up, when one is installed, must change nothing.
    const char *const locales[] = {"de_DE.ISO-8859-1", "de_DE", "en_US.ISO-8859-1", "C"};
    for (const char *name : locales)
        if (setlocale(LC_ALL, name) != nullptr)
            break;
    for (const comparison_case &c : comparison_cases) {
        SCOPED_TRACE(c.text + " / " + c.other);
        EXPECT_EQ(ascii_equal_ignoring_case(c.text.c_str(), c.other.c_str()), c.equal);
        EXPECT_EQ(ascii_starts_with_ignoring_case(c.text.c_str(), c.other.c_str()), c.starts_with);
        EXPECT_EQ(ascii_starts_with_ignoring_case(c.text.c_str(), c.text.size(), c.other.c_str()),
                  c.starts_with);
    }
    // The bounded form never reads past its length, even when more text follows.
    EXPECT_FALSE(ascii_starts_with_ignoring_case("customer", 5, "custom"));
    EXPECT_TRUE(ascii_starts_with_ignoring_case("customer", 6, "custom"));
    setlocale(LC_ALL, "C");
}

TEST(ascii, hex_digits_are_the_twenty_two_ascii_ones)
{
    std::string digits;
    for (int c = 1; c < 256; c++)
        if (ascii_is_hex_digit(static_cast<char>(c)))
            digits += static_cast<char>(c);
    EXPECT_EQ(digits, "0123456789ABCDEFabcdef");
}

} // namespace
