/*
 * Checks base64_encode() and base64_digit() with known vectors, then at the limits of the output
 * buffer. Most tests go through encode(), which fills a guarded buffer with 0x55, runs the encoder
 * and itself checks that nothing past out_size changed and that all bytes after the text are zero.
 * The tests then compare only the result, 1 for a whole text and 0 for a cut one, and the text.
 */
#include "http/base64.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace
{

constexpr int OUT_SIZE = 256;
constexpr int GUARD_SIZE = 16;

struct encoded {
    int result;
    std::string text;
};

// Encodes into out_size bytes of a guarded buffer; nothing may change past out_size.
encoded encode(const std::string &data, int out_size = OUT_SIZE)
{
    char out[OUT_SIZE + GUARD_SIZE];
    // The fill has to be nonzero: the loops below can then tell a zero the encoder wrote from a
    // byte it left alone.
    memset(out, 0x55, sizeof out);
    int result = base64_encode(data.data(), static_cast<int32_t>(data.size()), out, out_size);
    size_t size = static_cast<size_t>(out_size);
    for (size_t i = size; i < sizeof out; i++)
        EXPECT_EQ(out[i], 0x55) << "written past out_size at " << i;
    // strnlen stops at out_size, so a missing terminator gives length == size and fails the check
    // below instead of running on into the guard.
    size_t length = strnlen(out, size);
    EXPECT_LT(length, size) << "no zero byte inside out_size";
    for (size_t i = length; i < size; i++)
        EXPECT_EQ(out[i], '\0') << "byte " << i << " after the text";
    return {result, std::string(out, length)};
}

TEST(base64_encode, Rfc4648VectorsAndBinaryInput)
{
    struct vector_case {
        std::string data;
        const char *text;
    };
    // Inputs holding zero bytes need an explicit length, or std::string would stop at the first
    // zero. The 48-byte input yields the alphabet in order: its first three bytes 00 10 83 split
    // into the six-bit values 0, 1, 2, 3, which are "ABCD".
    const vector_case cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {"user:pass", "dXNlcjpwYXNz"},
        {std::string(1, '\0'), "AA=="},
        {"\xFF\xFF\xFF", "////"},
        {"\xFB\xFF", "+/8="},
        {std::string("\x00\x10\x83\x10\x51\x87\x20\x92\x8B\x30\xD3\x8F\x41\x14\x93\x51"
                     "\x55\x97\x61\x96\x9B\x71\xD7\x9F\x82\x18\xA3\x92\x59\xA7\xA2\x9A"
                     "\xAB\xB2\xDB\xAF\xC3\x1C\xB3\xD3\x5D\xB7\xE3\x9E\xBB\xF3\xDF\xBF",
                     48),
         "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"},
    };
    for (const vector_case &c : cases) {
        SCOPED_TRACE(std::string("expecting ") + c.text);
        encoded e = encode(c.data);
        EXPECT_EQ(e.result, 1);
        EXPECT_EQ(e.text, c.text);
    }
}

TEST(base64_encode, OneToThreeBytesGiveOneGroup)
{
    struct group_case {
        size_t length;
        size_t digits;
    };
    // Each byte count needs one digit more than it has bytes: one byte is 8 bits, which take two
    // six-bit digits, and '=' fills the group to four.
    const group_case cases[] = {{1, 2}, {2, 3}, {3, 4}};
    for (const group_case &c : cases) {
        encoded e = encode(std::string(c.length, 'q'));
        EXPECT_EQ(e.result, 1);
        ASSERT_EQ(e.text.size(), 4u) << c.length << " bytes";
        EXPECT_EQ(e.text.find('='), c.digits == 4 ? std::string::npos : c.digits) << e.text;
        EXPECT_EQ(e.text.substr(c.digits), std::string(4 - c.digits, '=')) << e.text;
    }
}

TEST(base64_encode, StopsAtOutSizeLessOne)
{
    std::string data;
    // 37 is odd, so the 192 bytes all differ and a skipped or repeated group would show in the
    // text.
    for (int i = 0; i < 192; i++)
        data.push_back(static_cast<char>(i * 37 + 11));

    struct bound_case {
        size_t length;
        int result;
        size_t written;
        size_t complete;
    };
    // 189 bytes make 63 groups, 252 characters, which fit with the zero byte. 190 to 192 bytes
    // make 64 groups, 256 characters, one more than the 255 that fit, so the result is 0 and the
    // first 255 are kept.
    const bound_case cases[] = {
        {189, 1, 252, 252}, {190, 0, 255, 256}, {191, 0, 255, 256}, {192, 0, 255, 256}};
    for (const bound_case &c : cases) {
        SCOPED_TRACE(std::to_string(c.length) + " bytes");
        char whole[2 * OUT_SIZE];
        ASSERT_EQ(base64_encode(data.data(), static_cast<int32_t>(c.length), whole, sizeof whole),
                  1);
        ASSERT_EQ(strlen(whole), c.complete);
        encoded e = encode(data.substr(0, c.length));
        EXPECT_EQ(e.result, c.result);
        EXPECT_EQ(e.text, std::string(whole, c.written));
    }
    // The 190-byte text loses the second of its two padding characters.
    encoded cut = encode(data.substr(0, 190));
    // The last group of 190 bytes has its digits at 252 and 253 and its padding at 254 and 255.
    // The cut at 255 characters leaves the digit at 253 and one '='.
    EXPECT_EQ(cut.text.substr(253), std::string(1, cut.text[253]) + "=");
    EXPECT_NE(cut.text[253], '=');
}

TEST(base64_encode, OutSizeOneHoldsOnlyTheZeroByte)
{
    struct tiny_case {
        std::string data;
        int out_size;
        int result;
        const char *text;
    };
    // A cut may fall inside a group: "a" into 4 bytes gives "YQ=". It may also fall between
    // groups: "abcd" into 5 gives "YWJj", which looks complete, so only the result 0 tells that
    // data is missing.
    const tiny_case cases[] = {
        {"", 1, 1, ""},       {"a", 1, 0, ""},       {"abc", 1, 0, ""},
        {"a", 2, 0, "Y"},     {"a", 4, 0, "YQ="},    {"a", 5, 1, "YQ=="},
        {"abc", 4, 0, "YWJ"}, {"abc", 5, 1, "YWJj"}, {"abcd", 5, 0, "YWJj"},
    };
    for (const tiny_case &c : cases) {
        SCOPED_TRACE("\"" + c.data + "\" into " + std::to_string(c.out_size));
        encoded e = encode(c.data, c.out_size);
        EXPECT_EQ(e.result, c.result);
        EXPECT_EQ(e.text, c.text);
    }
}

TEST(base64_encode, NegativeLengthWritesNothing)
{
    char out[8];
    memset(out, 0x55, sizeof out);
    // A negative length counts as no data: the call succeeds and zeroes the whole buffer.
    EXPECT_EQ(base64_encode("abc", -2, out, sizeof out), 1);
    for (char c : out)
        EXPECT_EQ(c, '\0');
}

TEST(base64_digit, AlphabetFromTheLowSixBits)
{
    struct digit_case {
        uint32_t value;
        char digit;
    };
    // Values above 63 wrap by their low six bits: 64 + 27 gives 27, 'b', and 0xFFFFFFC0 gives 0,
    // 'A'.
    const digit_case cases[] = {
        {0, 'A'},          {25, 'Z'},          {26, 'a'},          {51, 'z'}, {52, '0'},
        {61, '9'},         {62, '+'},          {63, '/'},          {64, 'A'}, {64 + 27, 'b'},
        {0x100 + 62, '+'}, {0xFFFFFFFFu, '/'}, {0xFFFFFFC0u, 'A'},
    };
    for (const digit_case &c : cases)
        EXPECT_EQ(base64_digit(c.value), c.digit) << c.value;
}

} // namespace
