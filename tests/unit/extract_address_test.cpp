/*
 * Feeds text to the IPv4 scanner and checks what it leaves in the global current_address. Text
 * goes in by two ways: extract_address() takes a whole C string, while scan_address_bytes() takes
 * a line in pieces and end_address_line() closes it and gives the verdict. Between pieces the
 * state lives in an address_scan, which has to start zeroed for a new line. Because
 * current_address outlives a call, the tests put a marker in it first, so that a miss can be told
 * from a find.
 */
#include "http/extract_address.h"
#include "settings/last_address.h"
#include "unit_fixture.h"

namespace
{

using unit::read_file;
using unit::write_file;

class extract_address_piece : public unit::temp_dir_test
{
  protected:
    void SetUp() override
    {
        unit::temp_dir_test::SetUp();
        // With the log open, a line written by the extraction would show up in log_content().
        open_test_log();
    }

    // Marks the state that only a found address may change.
    void mark_untouched()
    {
        restart_log();
        write_file("LASTIP.TXT", "old\n");
        // The whole buffer is cleared first, so that the marker's own bytes are the sole ones an
        // address has to wipe out.
        memset(current_address, 0, sizeof current_address);
        strcpy(current_address, "untouched");
    }
};

// An octet is a whole run of digits worth 0 to 255, and its leading zeros are dropped. In
// "1.2.300.4.5.6.7" the run 300 spoils the quad begun by "1.2.", and the scan starts afresh to
// find 4.5.6.7. In "1.2.3.4567" the last run is too large as a whole, so it is not cut down to
// 1.2.3.45.
TEST_F(extract_address_piece, FindsTheFirstDottedQuad)
{
    struct piece_case {
        std::string text;
        const char *address;
    };
    const piece_case cases[] = {
        {"1.2.3.4", "1.2.3.4"},
        {"192.0.2.44\r\n", "192.0.2.44"},
        {"192.0.2.44 and more", "192.0.2.44"},
        {"192.0.2.44x", "192.0.2.44"},
        {"<body>Current IP Address: 203.0.113.9</body>", "203.0.113.9"},
        {"Address:1.2.3.4", "1.2.3.4"},
        {"1.2.3.4.5", "1.2.3.4"},
        {"first 10.0.0.1 then 10.0.0.2", "10.0.0.1"},
        {"010.001.002.003", "10.1.2.3"},
        {"0000000255.1.1.1", "255.1.1.1"},
        // A run of digits above 255 is no octet; the scan resumes right after it.
        {"3000.1.2.3.4", "1.2.3.4"},
        {"1.2.300.4.5.6.7", "4.5.6.7"},
        {"256.1.2.3 then 9.8.7.6", "9.8.7.6"},
        {"1.2.3.4567 5.6.7.8", "5.6.7.8"},
        {"1..2.3.4.5", "2.3.4.5"},
        {"1.2.3 then 4.5.6.7", "4.5.6.7"},
        {"1.2.3.x9.8.7.6", "9.8.7.6"},
        {"v1.2 is at 5.6.7.8", "5.6.7.8"},
        {"255.255.255.255", "255.255.255.255"},
        {"0.0.0.0", "0.0.0.0"},
        {"\xC3\xA9"
         "8.8.4.4\xC3\xA9",
         "8.8.4.4"},
        {"", nullptr},
        {"no address here", nullptr},
        {"1.2.3", nullptr},
        {"1.2.3.", nullptr},
        {"1.2.3. 4", nullptr},
        {"1.2..3.4", nullptr},
        {".1.2.3", nullptr},
        {"300.1.1.1", nullptr},
        {"IP 300.1.1.1 end", nullptr},
        {"300.400.500.1000", nullptr},
        {"1.2.3.256", nullptr},
        {"12345678.1.1.1", nullptr},
        {"1.2.3.99999999", nullptr},
        {"1.999.2.3.4", nullptr},
    };
    for (const piece_case &c : cases) {
        SCOPED_TRACE("piece \"" + c.text + "\"");
        mark_untouched();
        EXPECT_EQ(extract_address(c.text.c_str()), c.address == nullptr ? 0 : 1);
        // Logging the address and recording it are the reply's and the cycle's business.
        EXPECT_EQ(log_content(), "");
        EXPECT_EQ(read_file("LASTIP.TXT"), "old\n");
        if (c.address == nullptr) {
            EXPECT_STREQ(current_address, "untouched");
            continue;
        }
        EXPECT_STREQ(current_address, c.address);
        for (size_t i = strlen(c.address); i < sizeof current_address; i++)
            ASSERT_EQ(current_address[i], '\0') << "current_address byte " << i;
    }
}

TEST_F(extract_address_piece, AZeroByteEndsThePiece)
{
    // The address stands behind the zero byte, where a function that takes a C string cannot see
    // it.
    const char piece[] = "address follows\0 1.2.3.4";
    mark_untouched();
    EXPECT_EQ(extract_address(piece), 0);
    EXPECT_STREQ(current_address, "untouched");
    EXPECT_EQ(read_file("LASTIP.TXT"), "old\n");
}

// A line may come in pieces of any size; it gives what it gives whole, wherever they fall.
TEST_F(extract_address_piece, ALineInPiecesGivesWhatItGivesWhole)
{
    struct line_case {
        std::string line;
        const char *address;
    };
    const line_case cases[] = {
        {std::string(2035, 'X') + "198.51.100.23", "198.51.100.23"},
        {"Address 198.51.100.23\r", "198.51.100.23"},
        {"3000.1.2.3.4", "1.2.3.4"},
        {"1.2.3.4567 5.6.7.8", "5.6.7.8"},
        {"first 10.0.0.1 then 10.0.0.2", "10.0.0.1"},
        {"1.2.3.4.5", "1.2.3.4"},
        {"1.2.3.256", nullptr},
        {"1.2.3", nullptr},
    };
    for (const line_case &c : cases) {
        const std::string &line = c.line;
        // The cuts run from 0 to the full size, so an empty first piece and an empty second piece
        // are tried too.
        for (size_t cut = 0; cut <= line.size(); cut++) {
            SCOPED_TRACE("\"" + line.substr(0, cut) + "\" then \"" + line.substr(cut) + "\"");
            mark_untouched();
            // A fresh scan for each cut, since digits or a result left from the last line would
            // run into this one.
            address_scan scan = {};
            scan_address_bytes(scan, line.data(), cut);
            scan_address_bytes(scan, line.data() + cut, line.size() - cut);
            EXPECT_EQ(end_address_line(scan), c.address == nullptr ? 0 : 1);
            EXPECT_STREQ(current_address, c.address == nullptr ? "untouched" : c.address);
        }
        SCOPED_TRACE("\"" + line + "\" a byte at a time");
        mark_untouched();
        address_scan scan = {};
        for (char byte : line)
            scan_address_bytes(scan, &byte, 1);
        EXPECT_EQ(end_address_line(scan), c.address == nullptr ? 0 : 1);
        EXPECT_STREQ(current_address, c.address == nullptr ? "untouched" : c.address);
    }
}

// A zero byte inside a line that comes as bytes is a byte like any other.
TEST_F(extract_address_piece, AZeroByteAmongALinesBytesEndsNoScan)
{
    const char bytes[] = "ip\0 198.51.100.4\0more";
    mark_untouched();
    address_scan scan = {};
    // The size leaves out the literal's own terminator but keeps both zero bytes inside the text.
    scan_address_bytes(scan, bytes, sizeof bytes - 1);
    EXPECT_EQ(end_address_line(scan), 1);
    EXPECT_STREQ(current_address, "198.51.100.4");
}

// Unlike an address_scan, extract_address() carries nothing over: "1.2." and "3.4" in two calls do
// not join. A call that finds nothing keeps the address found before it.
TEST_F(extract_address_piece, EachPieceStartsAfreshAndALaterAddressReplaces)
{
    mark_untouched();
    EXPECT_EQ(extract_address("Current IP: 1.2."), 0);
    EXPECT_EQ(extract_address("3.4</p>"), 0);
    EXPECT_STREQ(current_address, "untouched");

    EXPECT_EQ(extract_address("<p>198.51.100.1</p>\n"), 1);
    EXPECT_EQ(extract_address("\n"), 0);
    EXPECT_STREQ(current_address, "198.51.100.1");
    EXPECT_EQ(extract_address("<p>198.51.100.2</p>\n"), 1);
    EXPECT_STREQ(current_address, "198.51.100.2");
}

} // namespace
