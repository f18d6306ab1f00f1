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
    // C1 controls such as CSI, and text that turns a line around on screen, whether as bytes of
    // their own or as UTF-8: ASCII alone is shown.
    {"HighBytesEscaped", "\x80\xff\xa0", 64, "\\x80\\xFF\\xA0", 3},
    {"CsiEscaped",
     "\x9b"
     "31m",
     64, "\\x9B31m", 4},
    {"RightToLeftOverrideEscaped",
     "a\xe2\x80\xae"
     "b",
     64, "a\\xE2\\x80\\xAEb", 5},
    // So that no received text can pass for an escape the agent wrote.
    {"BackslashEscaped", "\\x41\\", 64, "\\x5Cx41\\x5C", 5},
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

struct line_end_case {
    const char *name;
    std::string text;
    size_t left;
};

class line_end : public ::testing::TestWithParam<line_end_case>
{
};

// Only the LF, or the CR LF, that ends a line goes unshown; any other control byte is shown.
TEST_P(line_end, goes_and_nothing_else)
{
    const line_end_case &c = GetParam();
    EXPECT_EQ(without_line_end(c.text.data(), c.text.size()), c.left);
}

const line_end_case line_end_cases[] = {
    {"LineFeed", "ab\n", 2},
    {"CarriageReturnLineFeed", "ab\r\n", 2},
    {"LoneCarriageReturn", "ab\r", 3},
    {"TwoCarriageReturns", "ab\r\r\n", 3},
    {"EscapeBeforeTheEnd", "ab\x1b\n", 3},
    {"TabAtTheEnd", "ab\t", 3},
    {"OnlyTheEnd", "\r\n", 0},
    {"Empty", "", 0},
};

INSTANTIATE_TEST_SUITE_P(unit, line_end, ::testing::ValuesIn(line_end_cases),
                         [](const ::testing::TestParamInfo<line_end_case> &param) {
                             return std::string(param.param.name);
                         });

} // namespace
