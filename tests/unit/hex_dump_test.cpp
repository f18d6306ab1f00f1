/*
 * Checks the exact text log_hex_dump() writes to the log. A dump is a block: a dashed rule, one
 * row for each 16 bytes, the rule again and an empty line. It appears only with the log open and
 * verbose_level at 2 or more, and does not go to the console. The short dumps are compared whole
 * through block(), the long one by the fixed width of its rows.
 */
#include "log/hex_dump.h"
#include "log/log.h"
#include "unit_fixture.h"

namespace
{

// 73 dashes and the line feed make 74 bytes, which the size sum of the long dump relies on.
const std::string rule = std::string(73, '-') + "\n";

std::string block(const std::string &rows)
{
    return rule + rows + rule + "\n";
}

class hex_dump : public unit::temp_dir_test
{
  protected:
    void SetUp() override
    {
        unit::temp_dir_test::SetUp();
        open_test_log();
        verbose_level = 2;
    }

    // Starts a new log for each dump, so the returned text holds this dump alone.
    std::string dump_of(const std::string &bytes)
    {
        close_log();
        unlink("KELVRA.LOG");
        open_test_log();
        log_hex_dump(bytes.data(), static_cast<int32_t>(bytes.size()));
        return log_content();
    }
};

TEST_F(hex_dump, TheTwoHeaderLineBlocks)
{
    const char first[] = "Connection: keep-alive\r\n";
    const char second[] = "Accept: */*\r\n";
    // 24 and 13 are the text lengths with CR and LF but without the terminating zero, which must
    // not show in the dump.
    log_hex_dump(first, 24);
    log_hex_dump(second, 13);
    EXPECT_EQ(log_content(),
              "-------------------------------------------------------------------------\n"
              "000000  43 6F 6E 6E 65 63 74 69-6F 6E 3A 20 6B 65 65 70  Connection: keep  |\n"
              "000010  2D 61 6C 69 76 65 0D 0A                          -alive..          |\n"
              "-------------------------------------------------------------------------\n"
              "\n"
              "-------------------------------------------------------------------------\n"
              "000000  41 63 63 65 70 74 3A 20-2A 2F 2A 0D 0A           Accept: */*..     |\n"
              "-------------------------------------------------------------------------\n"
              "\n");
}

TEST_F(hex_dump, RowLengthsAndTheSeparatorAfterTheEighthByte)
{
    struct dump_case {
        std::string bytes;
        std::string rows;
    };
    // The '-' stands between the eighth and ninth byte only when there is a ninth, so a row of
    // exactly eight has none. In the text column 0x7F passes as it is, while the bytes below 0x20
    // and from 0x80 up show as dots.
    const dump_case cases[] = {
        {"ABCDEFGH",
         "000000  41 42 43 44 45 46 47 48                          ABCDEFGH          |\n"},
        {"ABCDEFGHI",
         "000000  41 42 43 44 45 46 47 48-49                       ABCDEFGHI         |\n"},
        {"0123456789abcdef",
         "000000  30 31 32 33 34 35 36 37-38 39 61 62 63 64 65 66  0123456789abcdef  |\n"},
        {"0123456789abcdefg",
         "000000  30 31 32 33 34 35 36 37-38 39 61 62 63 64 65 66  0123456789abcdef  |\n"
         "000010  67                                               g                 |\n"},
        {"Z", "000000  5A                                               Z                 |\n"},
        {std::string("\x20\x7F\x0D\x0A\x00\x80\xFF\x7E\x21\x1F", 10),
         "000000  20 7F 0D 0A 00 80 FF 7E-21 1F                     \x7F.....~!.        |\n"},
    };
    for (const dump_case &c : cases) {
        SCOPED_TRACE(std::to_string(c.bytes.size()) + " bytes");
        EXPECT_EQ(dump_of(c.bytes), block(c.rows));
    }
}

TEST_F(hex_dump, NoBytesGiveABlockWithoutRows)
{
    EXPECT_EQ(dump_of(""), block(""));
    close_log();
    unlink("KELVRA.LOG");
    open_test_log();
    // A negative size counts as no bytes: the block is still written, without rows, and the text
    // is not read.
    log_hex_dump("ignored", -5);
    EXPECT_EQ(log_content(), block(""));
}

TEST_F(hex_dump, BelowVerbose2NothingIsWritten)
{
    const int32_t levels[] = {1, 0, -1};
    for (int32_t level : levels) {
        verbose_level = level;
        log_hex_dump("Accept: */*\r\n", 13);
        EXPECT_EQ(log_content(), "") << "VERBOSE " << level;
    }
    // Nothing has been written so far, so the log needs no restart: this one block must be its
    // whole content.
    verbose_level = 3;
    log_hex_dump("Z", 1);
    EXPECT_EQ(
        log_content(),
        block("000000  5A                                               Z                 |\n"));
}

TEST_F(hex_dump, ClosedLogWritesNothingAndNothingReachesTheConsole)
{
    // SetUp opened the log, so the file exists but is empty; it must stay so after the call.
    close_log();
    unit::console_capture capture("console.out");
    log_hex_dump("Accept: */*\r\n", 13);
    EXPECT_EQ(capture.finish(), "");
    EXPECT_EQ(log_content(), "");
}

TEST_F(hex_dump, LongDumpIsWholeAndInOrder)
{
    // Larger than a receive buffer, so the rows cannot all be gathered at once.
    std::string bytes;
    // 251 shares no factor with 16, so neighbouring rows begin with different bytes, and a lost or
    // swapped row shows in its first byte.
    for (int i = 0; i < 4100; i++)
        bytes.push_back(static_cast<char>(i % 251));
    std::string file = dump_of(bytes);
    // Rounds up: 4100 bytes give 257 rows, the last with four bytes. A row is 77 bytes: 8 for the
    // offset, 47 for the hex, 2 blanks, 16 for the text and 4 for the end. The size is asserted
    // first because the slicing below depends on it.
    const size_t rows = (bytes.size() + 15) / 16;
    ASSERT_EQ(file.size(), 2 * rule.size() + 1 + rows * 77);
    EXPECT_EQ(file.substr(0, rule.size()), rule);
    EXPECT_EQ(file.substr(file.size() - rule.size() - 1), rule + "\n");
    const char hex[] = "0123456789ABCDEF";
    for (size_t r = 0; r < rows; r++) {
        std::string row = file.substr(rule.size() + r * 77, 77);
        char offset[32];
        snprintf(offset, sizeof offset, "%06zX  ", r * 16);
        ASSERT_EQ(row.substr(0, 8), offset) << "row " << r;
        ASSERT_EQ(row.substr(73), "  |\n") << "row " << r;
        unsigned char first = static_cast<unsigned char>(bytes[r * 16]);
        ASSERT_EQ(row[8], hex[first >> 4]) << "row " << r;
        ASSERT_EQ(row[9], hex[first & 0x0F]) << "row " << r;
    }
    // The last row starts at 256 * 16 = 4096, hex 1000, where the pattern gives 4096 % 251 = 80,
    // hex 50, 'P'.
    EXPECT_EQ(file.substr(rule.size() + (rows - 1) * 77),
              "001000  50 51 52 53                                      PQRS              |\n" +
                  rule + "\n");
}

} // namespace
