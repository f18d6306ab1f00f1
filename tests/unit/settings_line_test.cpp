#include "platform/ascii.h"
#include "settings/number.h"
#include "settings/settings.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace
{

// Holds copies of both buffers up to their first zero byte, so results outlive the local arrays in
// parse().
struct split {
    std::string key;
    std::string value;
};

// Splits with the loader's buffer sizes; every byte after each text must be zero.
split parse(const std::string &line)
{
    char key[SETTINGS_KEY_SIZE];
    char value[SETTINGS_VALUE_SIZE];
    // Without this filler, stack bytes that happen to be zero could pass the padding checks below.
    memset(key, 0x55, sizeof key);
    memset(value, 0x55, sizeof value);
    EXPECT_EQ(parse_setting_line(line.c_str(), key, sizeof key, value, sizeof value), 1);
    // A zero in the last byte is what keeps the strlen calls below inside the buffers.
    EXPECT_EQ(key[sizeof key - 1], '\0');
    EXPECT_EQ(value[sizeof value - 1], '\0');
    for (size_t i = strlen(key); i < sizeof key; i++)
        EXPECT_EQ(key[i], '\0') << "key byte " << i;
    for (size_t i = strlen(value); i < sizeof value; i++)
        EXPECT_EQ(value[i], '\0') << "value byte " << i;
    return {key, value};
}

TEST(parse_setting_line, KeysValuesSeparatorsAndComments)
{
    struct line_case {
        std::string line;
        std::string key;
        std::string value;
    };
    // The first colon separates, so "PASSWORD::lead" gives the value ":lead", and a line without
    // one is all key. A semicolon ends the line even inside the key: "US;ERID: alice" leaves "US"
    // and no value. Keys become upper case while values keep theirs. A run of non-graphic bytes
    // becomes one blank, or nothing at either end, so the two bytes and the blank after "caf"
    // yield "caf au lait". The "US\x80" literal is split because a hex escape would otherwise
    // swallow the E of "ERID".
    const line_case cases[] = {
        {"USERID: alice\n", "USERID", "alice"},
        {"userid: alice\n", "USERID", "alice"},
        {"PassWord: MiXeD\n", "PASSWORD", "MiXeD"},
        {"hostName:host.example.net", "HOSTNAME", "host.example.net"},
        {" \t USERID \t : \t alice \t \r\n", "USERID", "alice"},
        {"HOSTNAME: my \t  host\t\tname \r\n", "HOSTNAME", "my host name"},
        {"BACK MX: YES\n", "BACK MX", "YES"},
        {"back \t  mx: YES\n", "BACK MX", "YES"},
        {"MX: mail.example.net ; backup later\n", "MX", "mail.example.net"},
        {"MX:mail;x\n", "MX", "mail"},
        {"US;ERID: alice\n", "US", ""},
        {"; USERID: alice\n", "", ""},
        {"PASSWORD: a:b::c\n", "PASSWORD", "a:b::c"},
        {"PASSWORD::lead\n", "PASSWORD", ":lead"},
        {"PASSWORD: : spaced\n", "PASSWORD", ": spaced"},
        {": alice\n", "", "alice"},
        {"USERID\n", "USERID", ""},
        {"USERID alice\n", "USERID ALICE", ""},
        {"USERID:\n", "USERID", ""},
        {"Server: update.example.net\n", "SERVER", "update.example.net"},
        {"cafile: /etc/kelvra/my ca.pem\n", "CAFILE", "/etc/kelvra/my ca.pem"},
        {"Tls: yes ; over https\n", "TLS", "yes"},
        {"USERID: \t \r\n", "USERID", ""},
        {"", "", ""},
        {"\r\n", "", ""},
        {"key-with_punct.1!~: v\n", "KEY-WITH_PUNCT.1!~", "v"},
        {"PASSWORD: pa\x7Fss\n", "PASSWORD", "pa ss"},
        {"PASSWORD: \xE9t\xE9\xFF\n", "PASSWORD", "t"},
        {"PASSWORD: caf\xC3\xA9 au lait\n", "PASSWORD", "caf au lait"},
        {"PASSWORD: \x80\x81x\x1By\x7F\n", "PASSWORD", "x y"},
        {"US\x80"
         "ERID: alice\n",
         "US ERID", "alice"},
        {"Periode: 12 hours\n", "PERIODE", "12 hours"},
    };
    for (const line_case &c : cases) {
        SCOPED_TRACE("line \"" + c.line + "\"");
        split s = parse(c.line);
        EXPECT_EQ(s.key, c.key);
        EXPECT_EQ(s.value, c.value);
    }
}

TEST(parse_setting_line, AZeroByteEndsTheLine)
{
    const char line[] = "USERID: ali\0ce\n";
    // Building the string from a char pointer stops at the embedded zero, so the text handed on is
    // "USERID: ali" without a newline.
    split s = parse(std::string(line));
    EXPECT_EQ(s.key, "USERID");
    EXPECT_EQ(s.value, "ali");
}

TEST(parse_setting_line, TextsStopAtTheirBufferSizeLessOne)
{
    const std::string word126(126, 'w');
    const std::string word127(127, 'v');
    const std::string key62(62, 'K');
    struct limit_case {
        std::string line;
        std::string key;
        std::string value;
    };
    // The expected texts hold at most 127 value characters and 63 key characters. Blanks at the
    // end are normally dropped, but 126 characters plus the joining blank already make 127, so the
    // blank stays and "more" is lost. The key behaves alike: 62 characters plus a blank fill its
    // 63.
    const limit_case cases[] = {
        {"USERID: " + word127, "USERID", word127},
        {"USERID: " + word127 + "X", "USERID", word127},
        {"USERID: " + std::string(300, 'z'), "USERID", std::string(127, 'z')},
        // The cut right after the joining blank keeps the blank.
        {"USERID: " + word126 + " more", "USERID", word126 + " "},
        {"USERID: " + word126 + "ab cd", "USERID", word126 + "a"},
        {std::string(63, 'k') + ": v", std::string(63, 'K'), "v"},
        {std::string(80, 'k') + ": v", std::string(63, 'K'), "v"},
        {key62 + " x: v", key62 + " ", "v"},
    };
    for (const limit_case &c : cases) {
        SCOPED_TRACE("line of " + std::to_string(c.line.size()) + " characters");
        split s = parse(c.line);
        EXPECT_EQ(s.key, c.key);
        EXPECT_EQ(s.value, c.value);
    }
}

TEST(parse_setting_line, SmallBuffers)
{
    struct size_case {
        int key_size;
        int value_size;
        const char *key;
        const char *value;
    };
    // A size counts the closing zero, so size 1 leaves an empty text. With 7 and 6, "USERID" and
    // "value" fit exactly and the cut falls before the blank.
    const size_case cases[] = {
        {1, 1, "", ""},    {1, 4, "", "val"},         {4, 1, "USE", ""},
        {2, 3, "U", "va"}, {7, 6, "USERID", "value"},
    };
    for (const size_case &c : cases) {
        SCOPED_TRACE("sizes " + std::to_string(c.key_size) + " and " +
                     std::to_string(c.value_size));
        // Larger than the biggest size in the table, 7, so the byte just past the stated size can
        // still be read and must hold its filler.
        char key[16];
        char value[16];
        memset(key, 0x55, sizeof key);
        memset(value, 0x55, sizeof value);
        ASSERT_EQ(parse_setting_line("userid: value one", key, c.key_size, value, c.value_size), 1);
        EXPECT_STREQ(key, c.key);
        EXPECT_STREQ(value, c.value);
        for (int i = static_cast<int>(strlen(c.key)); i < c.key_size; i++)
            EXPECT_EQ(key[i], '\0');
        for (int i = static_cast<int>(strlen(c.value)); i < c.value_size; i++)
            EXPECT_EQ(value[i], '\0');
        EXPECT_EQ(key[c.key_size], 0x55) << "key written past its size";
        EXPECT_EQ(value[c.value_size], 0x55) << "value written past its size";
    }
}

TEST(parse_setting_line, AbsentInputOrSizeBelowOneWritesNothing)
{
    char key[8];
    char value[8];
    struct refused_case {
        const char *line;
        char *key;
        int key_size;
        char *value;
        int value_size;
    };
    // One argument is unusable per row: a null pointer, or a size of zero or less.
    const refused_case cases[] = {
        {nullptr, key, 8, value, 8}, {"A: b", nullptr, 8, value, 8}, {"A: b", key, 8, nullptr, 8},
        {"A: b", key, 0, value, 8},  {"A: b", key, 8, value, 0},     {"A: b", key, -1, value, 8},
        {"A: b", key, 8, value, -3},
    };
    for (const refused_case &c : cases) {
        memset(key, 0x55, sizeof key);
        memset(value, 0x55, sizeof value);
        EXPECT_EQ(parse_setting_line(c.line, c.key, c.key_size, c.value, c.value_size), 0);
        // Looks at the local arrays rather than c.key and c.value, which are null in some rows.
        // Both must be untouched even when only one of them was refused.
        for (size_t i = 0; i < sizeof key; i++) {
            EXPECT_EQ(key[i], 0x55);
            EXPECT_EQ(value[i], 0x55);
        }
    }
}

TEST(is_graphic, ExclamationMarkToTilde)
{
    // An int counter can pass 255 and end the loop. Blank (0x20) and 0x7F lie just outside the
    // accepted range, as do the bytes from 0x80 up.
    for (int c = 0; c < 256; c++)
        EXPECT_EQ(is_graphic(static_cast<unsigned char>(c)), c >= 0x21 && c <= 0x7E) << c;
}

TEST(decimal_value, SignDigitsAndThe32BitRange)
{
    struct number_case {
        const char *text;
        int32_t value;
    };
    // One sign may lead, then digits count up to the first other character; no digits there gives
    // 0, as in "+-3". Values out of range stop at the nearest limit instead of wrapping:
    // 4294967297 is 2^32 + 1 and would wrap to 1. Length alone is no overflow, since leading zeros
    // still give 42.
    const number_case cases[] = {
        {"12", 12},
        {"12 hours", 12},
        {"3x5", 3},
        {"007", 7},
        {"+7", 7},
        {"-1", -1},
        {"-0", 0},
        {"", 0},
        {"-", 0},
        {"+", 0},
        {"+-3", 0},
        {"hours 12", 0},
        {"x12", 0},
        {"2147483647", INT32_MAX},
        {"2147483648", INT32_MAX},
        {"99999999999", INT32_MAX},
        {"+4294967297", INT32_MAX},
        {"-2147483647", -INT32_MAX},
        {"-2147483648", INT32_MIN},
        {"-2147483649", INT32_MIN},
        {"-99999999999999999999999999999999999999", INT32_MIN},
        {"123456789012345678901234567890123456789012345678901234567890", INT32_MAX},
        {"00000000000000000000000000042", 42},
    };
    for (const number_case &c : cases)
        EXPECT_EQ(decimal_value(c.text), c.value) << "\"" << c.text << "\"";
}

} // namespace

TEST(host_name_problem, LabelsOfLettersDigitsAndInnerHyphens)
{
    const std::string label_63(63, 'a');
    // Three labels of 63, three dots and a last label of 61 make 189 + 3 + 61 = 253 characters.
    const std::string name_253 =
        label_63 + "." + label_63 + "." + label_63 + "." + std::string(61, 'd');
    struct name_case {
        std::string name;
        int problem;
    };
    // Adding "d" to name_253 keeps its last label legal at 62, so only the total of 254 is at
    // fault. The 300-character name breaks both limits and must report the length. A 64-character
    // label in a short name counts as bad.
    const name_case cases[] = {
        {"update.example.net", 0},
        {"a", 0},
        {"A-1.b-2.C3", 0},
        {"127.0.0.3", 0},
        {label_63 + ".example", 0},
        {name_253, 0},
        {name_253 + "d", HOST_NAME_LONG},
        {std::string(300, 'a'), HOST_NAME_LONG},
        {label_63 + "a.example", HOST_NAME_BAD},
        {"", HOST_NAME_BAD},
        {".example", HOST_NAME_BAD},
        {"example.", HOST_NAME_BAD},
        {"a..b", HOST_NAME_BAD},
        {"-a.b", HOST_NAME_BAD},
        {"a-.b", HOST_NAME_BAD},
        {"a.-b", HOST_NAME_BAD},
        {"a.b-", HOST_NAME_BAD},
        {"a b", HOST_NAME_BAD},
        {"a_b.example", HOST_NAME_BAD},
        {"a:443", HOST_NAME_BAD},
        {"a/b", HOST_NAME_BAD},
        {"caf\xC3\xA9.example", HOST_NAME_BAD},
    };
    for (const name_case &c : cases)
        EXPECT_EQ(host_name_problem(c.name.c_str()), c.problem) << "\"" << c.name << "\"";
}
