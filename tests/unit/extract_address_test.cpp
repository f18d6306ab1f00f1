#include "http/extract_address.h"
#include "settings/last_address.h"
#include "unit_fixture.h"

namespace
{

using unit::read_file;
using unit::stamped_texts;
using unit::write_file;

constexpr uint32_t packed(uint32_t a, uint32_t b, uint32_t c, uint32_t d)
{
    return a | b << 8 | c << 16 | d << 24;
}

class extract_address_piece : public unit::temp_dir_test
{
  protected:
    void SetUp() override
    {
        unit::temp_dir_test::SetUp();
        open_test_log();
    }

    // Marks the state that only a found address may change.
    void mark_untouched()
    {
        close_log();
        unlink("KELVRA.LOG");
        open_test_log();
        write_file("LASTIP.TXT", "old\n");
        memset(current_address, 0, sizeof current_address);
        strcpy(current_address, "untouched");
    }
};

TEST_F(extract_address_piece, FindsTheFirstDottedQuad)
{
    struct piece_case {
        std::string text;
        const char *address;
        uint32_t result;
    };
    const piece_case cases[] = {
        {"1.2.3.4", "1.2.3.4", packed(1, 2, 3, 4)},
        {"192.0.2.44\r\n", "192.0.2.44", packed(192, 0, 2, 44)},
        {"192.0.2.44 and more", "192.0.2.44", packed(192, 0, 2, 44)},
        {"192.0.2.44x", "192.0.2.44", packed(192, 0, 2, 44)},
        {"<body>Current IP Address: 203.0.113.9</body>", "203.0.113.9", packed(203, 0, 113, 9)},
        {"Address:1.2.3.4", "1.2.3.4", packed(1, 2, 3, 4)},
        {"1.2.3.4.5", "1.2.3.4", packed(1, 2, 3, 4)},
        {"first 10.0.0.1 then 10.0.0.2", "10.0.0.1", packed(10, 0, 0, 1)},
        {"300.1.1.1", "44.1.1.1", packed(44, 1, 1, 1)},
        {"1.2.3.256", "1.2.3.0", packed(1, 2, 3, 0)},
        {"010.001.002.003", "10.1.2.3", packed(10, 1, 2, 3)},
        {"12345678.1.1.1", "135.1.1.1", packed(135, 1, 1, 1)},
        {"1.2.3.99999999", "1.2.3.127", packed(1, 2, 3, 127)},
        {"1..2.3.4.5", "2.3.4.5", packed(2, 3, 4, 5)},
        {"1.2.3 then 4.5.6.7", "4.5.6.7", packed(4, 5, 6, 7)},
        {"1.2.3.x9.8.7.6", "9.8.7.6", packed(9, 8, 7, 6)},
        {"v1.2 is at 5.6.7.8", "5.6.7.8", packed(5, 6, 7, 8)},
        {"255.255.255.255", "255.255.255.255", 0xFFFFFFFFu},
        {"0.0.0.0", "0.0.0.0", 0},
        {"\xC3\xA9"
         "8.8.4.4\xC3\xA9",
         "8.8.4.4", packed(8, 8, 4, 4)},
        {"", nullptr, 0},
        {"no address here", nullptr, 0},
        {"1.2.3", nullptr, 0},
        {"1.2.3.", nullptr, 0},
        {"1.2.3. 4", nullptr, 0},
        {"1.2..3.4", nullptr, 0},
        {".1.2.3", nullptr, 0},
    };
    for (const piece_case &c : cases) {
        SCOPED_TRACE("piece \"" + c.text + "\"");
        mark_untouched();
        uint32_t result = extract_address(c.text.c_str());
        EXPECT_EQ(result, c.result);
        if (c.address == nullptr) {
            EXPECT_STREQ(current_address, "untouched");
            EXPECT_EQ(log_content(), "");
            EXPECT_EQ(read_file("LASTIP.TXT"), "old\n");
            continue;
        }
        EXPECT_STREQ(current_address, c.address);
        for (size_t i = strlen(c.address); i < sizeof current_address; i++)
            ASSERT_EQ(current_address[i], '\0') << "current_address byte " << i;
        EXPECT_EQ(stamped_texts(log_content()),
                  std::vector<std::string>{std::string("IP Address = ") + c.address});
        EXPECT_EQ(read_file("LASTIP.TXT"), std::string(c.address) + "\n");
    }
}

TEST_F(extract_address_piece, AZeroByteEndsThePiece)
{
    const char piece[] = "address follows\0 1.2.3.4";
    mark_untouched();
    EXPECT_EQ(extract_address(piece), 0u);
    EXPECT_STREQ(current_address, "untouched");
    EXPECT_EQ(read_file("LASTIP.TXT"), "old\n");
}

TEST_F(extract_address_piece, EachPieceStartsAfreshAndALaterAddressReplaces)
{
    mark_untouched();
    EXPECT_EQ(extract_address("Current IP: 1.2."), 0u);
    EXPECT_EQ(extract_address("3.4</p>"), 0u);
    EXPECT_STREQ(current_address, "untouched");

    EXPECT_EQ(extract_address("<p>198.51.100.1</p>\n"), packed(198, 51, 100, 1));
    EXPECT_EQ(extract_address("\n"), 0u);
    EXPECT_EQ(extract_address("<p>198.51.100.2</p>\n"), packed(198, 51, 100, 2));
    EXPECT_STREQ(current_address, "198.51.100.2");
    EXPECT_EQ(stamped_texts(log_content()),
              (std::vector<std::string>{"IP Address = 198.51.100.1", "IP Address = 198.51.100.2"}));
    EXPECT_EQ(read_file("LASTIP.TXT"), "198.51.100.2\n");
}

TEST_F(extract_address_piece, LoggedAtLevel0AndSilencedOnlyByNegativeVerbose)
{
    mark_untouched();
    verbose_level = -1;
    unit::console_capture capture("console.out");
    EXPECT_EQ(extract_address("7.7.7.7"), packed(7, 7, 7, 7));
    EXPECT_EQ(capture.finish(), "");
    EXPECT_EQ(log_content(), "");
    EXPECT_STREQ(current_address, "7.7.7.7");
    EXPECT_EQ(read_file("LASTIP.TXT"), "7.7.7.7\n");
}

} // namespace
