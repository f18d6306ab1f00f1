/*
 * Checks how escape_received() turns received bytes into printable text within a given buffer
 * size. Each table row becomes a test of its own, which compares the shown text, the number of
 * input bytes taken and the bytes just past the buffer.
 */
#include "log/escape.h"

#include <gtest/gtest.h>

#include <string>

namespace
{

struct escape_case {
    const char *name;
    std::string bytes;
    size_t size; // of the buffer written
    std::string shown;
    // Counts input bytes, not characters shown: "a\r\nb" takes 4 and shows 10. When room runs out
    // it is less than the input, so a caller can tell where the text was cut.
    size_t taken;
};

const escape_case escape_cases[] = {
    {"PlainTextAsIs", "good 203.0.113.45", 64, "good 203.0.113.45", 17},
    {"TabAsIs", "a\tb", 64, "a\tb", 3},
    {"LineEndsEscaped", "a\r\nb", 64, "a\\x0D\\x0Ab", 4},
    {"EscAndBellEscaped", "\x1b[2J\x07", 64, "\\x1B[2J\\x07", 5},
    {"ZeroByteEscaped", std::string("a\0b", 3), 64, "a\\x00b", 3},
    {"DeleteEscaped", "\x7f\x1f", 64, "\\x7F\\x1F", 2},
    {"HighBytesAsIs", "\x80\xff\xa0", 64, "\x80\xff\xa0", 3},
    {"BlankAsIs", " ~", 64, " ~", 2},
    // Room for the terminator and three characters: the escape does not fit, so it is not begun.
    {"NeverHalfAnEscape", "ab\ncd", 4, "ab", 2},
    {"EscapeThatJustFits", "\n", 5, "\\x0A", 1},
    {"CutAtTheRoom", "abcdef", 4, "abc", 3},
    {"NoRoomButTheTerminator", "abc", 1, "", 0},
};

class escape_received_text : public ::testing::TestWithParam<escape_case>
{
};

TEST_P(escape_received_text, shows_control_bytes_as_hex_and_never_half_an_escape)
{
    const escape_case &c = GetParam();
    // Eight '#' past the stated size reveal a write beyond it.
    std::string out(c.size + 8, '#');
    size_t taken = escape_received(&out[0], c.size, c.bytes.data(), c.bytes.size());
    EXPECT_EQ(taken, c.taken);
    EXPECT_EQ(std::string(out.c_str()), c.shown);
    EXPECT_LT(std::string(out.c_str()).size(), c.size) << "wrote past the buffer's size";
    EXPECT_EQ(out.substr(c.size), std::string(8, '#')) << "touched bytes past the buffer";
}

INSTANTIATE_TEST_SUITE_P(unit, escape_received_text, ::testing::ValuesIn(escape_cases),
                         [](const ::testing::TestParamInfo<escape_case> &param) {
                             // The row's name becomes part of the test's name, so it must be
                             // unique and hold only letters, digits and underscores.
                             return std::string(param.param.name);
                         });

} // namespace
