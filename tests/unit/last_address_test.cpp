/*
 * Checks the round trip of the last address through LASTIP.TXT. save_last_address() writes
 * current_address and a line feed, and load_last_address() reads the first line back into
 * last_address, a different global. A missing file is no error and gives no message, while a
 * failed save returns 0 and logs the file and the reason.
 */
#include "settings/last_address.h"
#include "unit_fixture.h"

namespace
{

using unit::file_exists;
using unit::read_file;
using unit::write_file;

class last_address_file : public unit::temp_dir_test
{
};

TEST_F(last_address_file, LoadTakesTheFirstLineWithoutItsLineEnd)
{
    const std::string forty = "1234567890123456789012345678901234567890";
    struct load_case {
        std::string content;
        std::string loaded;
    };
    // The text is not checked to be an address. At most 31 characters are kept, so one byte is
    // left for the terminator. Tabs at the end go with the line end, but blanks at either end
    // stay, and an empty first line gives an empty address even if more lines follow.
    const load_case cases[] = {
        {"192.0.2.44\r\n", "192.0.2.44"},
        {"192.0.2.44\n", "192.0.2.44"},
        {"192.0.2.44", "192.0.2.44"},
        {"192.0.2.44\n198.51.100.1\n", "192.0.2.44"},
        {forty + "\n", forty.substr(0, 31)},
        {" 192.0.2.44\n", " 192.0.2.44"},
        {"\n192.0.2.44\n", ""},
        {"\r\n192.0.2.44\n", ""},
        {"", ""},
        {"not an address at all\n", "not an address at all"},
        {"192.0.2.44 \t\r\n", "192.0.2.44 "},
        {"192.0.2.44\xA0\n", "192.0.2.44\xA0"},
    };
    for (const load_case &c : cases) {
        SCOPED_TRACE("file \"" + c.content + "\"");
        write_file("LASTIP.TXT", c.content);
        // Cleared first, so a row that expects "" cannot pass or fail on the text of the row
        // before.
        memset(last_address, 0, sizeof last_address);
        load_last_address();
        EXPECT_EQ(std::string(last_address), c.loaded);
        EXPECT_EQ(last_address[sizeof last_address - 1], '\0');
    }
}

TEST_F(last_address_file, LoadWithoutAFileLeavesItEmpty)
{
    unit::console_capture capture("console.out");
    load_last_address();
    EXPECT_EQ(capture.finish(), "");
    EXPECT_STREQ(last_address, "");
    EXPECT_FALSE(file_exists("LASTIP.TXT"));
}

TEST_F(last_address_file, SaveWritesTheCurrentAddressAndALineFeed)
{
    // The old content is longer than the new, so a save that did not replace the whole file would
    // leave some of it behind.
    write_file("LASTIP.TXT", "255.255.255.255\r\nsecond line\n");
    strcpy(current_address, "10.0.0.1");
    save_last_address();
    EXPECT_EQ(read_file("LASTIP.TXT"), "10.0.0.1\n");

    strcpy(current_address, "203.0.113.254");
    save_last_address();
    EXPECT_EQ(read_file("LASTIP.TXT"), "203.0.113.254\n");

    memset(last_address, 0, sizeof last_address);
    load_last_address();
    EXPECT_STREQ(last_address, "203.0.113.254");
}

// Where the file cannot be replaced, the log says so, with the file's name and the reason.
TEST_F(last_address_file, UnwritableFileIsLoggedWithItsReason)
{
    // A directory in the file's place makes the final rename fail with EISDIR, which is 21 on
    // Linux. Unlike missing write permission, this also stops a test run as root.
    ASSERT_EQ(mkdir("LASTIP.TXT", 0755), 0);
    open_test_log();
    strcpy(current_address, "10.0.0.1");
    EXPECT_EQ(save_last_address(), 0);
    EXPECT_EQ(unit::stamped_texts(log_content()),
              std::vector<std::string>{"*** ERROR 21 in write_state_file() - \"LASTIP.TXT\" is not "
                                       "saved: renaming \"LASTIP.TXT.new\" failed (Is a "
                                       "directory)."});
    // The temporary file must not stay behind after the failed rename.
    EXPECT_FALSE(file_exists("LASTIP.TXT.new"));
    load_last_address();
    EXPECT_STREQ(last_address, "");
}

} // namespace
