#include "http/extract_address6.h"
#include "settings/last_address6.h"
#include "unit_fixture.h"

#include <chrono>

namespace
{

class extract_address6_piece : public unit::temp_dir_test
{
  protected:
    void SetUp() override
    {
        // The override replaces the base SetUp, so it has to be called here.
        unit::temp_dir_test::SetUp();
        open_test_log();
    }
};

struct line_case {
    std::string line;
    const char *stored; // current_address6 afterwards, "" for no address
};

// The extraction takes an address of any kind; which kind may be published is decided after it.
const line_case line_cases[] = {
    {"2001:db8::7", "2001:db8::7"},
    {"Current IP Address: 2001:db8::7\r\n", "2001:db8::7"},
    {"<body>2001:DB8:0:0:0:0:0:7</body>", "2001:db8::7"},
    {"2001:0db8:0000:0000:0001:0000:0000:0007", "2001:db8::1:0:0:7"},
    {"ip=2a00:1450:4001:82b::200e;", "2a00:1450:4001:82b::200e"},
    {"first 2001:db8::1 then 2001:db8::2", "2001:db8::1"},
    {"3fff:ffff::1", "3fff:ffff::1"},
    {"ipv4 203.0.113.7 and ipv6 2001:db8::8", "2001:db8::8"},
    // Words that hold colons are no addresses; a word's own colon before one is no part of it.
    {"Note:: at 12:30:45 cafe:babe 2001:db8::9", "2001:db8::9"},
    {"addr:2001:db8::a", "2001:db8::a"},
    {"IPv6: 2001:db8::b", "2001:db8::b"},
    {"fd00:1::2", "fd00:1::2"},
    {"fc00::1 2001:db8::3", "fc00::1"},
    {"::ffff:203.0.113.7", "::ffff:203.0.113.7"},
    {"fe80::1", "fe80::1"},
    {"", ""},
    {"203.0.113.7", ""},
    {"no address here: 12:34", ""},
    // A run of hex digits, colons and dots is one address or none: no part of it is taken.
    {"ffff:2001:db8:1:2:3:4:5:6", ""},
    {"2001:db8:1::2::2001:db8::99", ""},
    {"2001:db8:::1", ""},
    {"2001:db8::1:: 2001:db8::4", "2001:db8::4"},
    {"::ffff:2001:db8:1:2:3:4:5:6:7:8:9:a:b:c:d:e:f:0:1:2:3 2001:db8::5", "2001:db8::5"},
    {"See 2001:db8::6.", "2001:db8::6"},
    // A candidate that runs straight into letters, or out of them, is none; the scan goes on.
    {"a::before { content: '' } 2001:db8::c", "2001:db8::c"},
    {"2001:db8::dog 2001:db8::d", "2001:db8::d"},
    {"x2001:db8::e", ""},
    // Colons alone part words; they are not the unspecified address.
    {"Home :: check 2001:db8::f", "2001:db8::f"},
    {"a :: b", ""},
    {"::1", "::1"},
    {"Reach me at 2001:db8:1:2::1234", "2001:db8:1:2::1234"},
};

TEST_F(extract_address6_piece, TakesTheFirstWholeRunThatReadsAsAnAddressInCanonicalForm)
{
    for (const line_case &c : line_cases) {
        SCOPED_TRACE(c.line);
        memset(current_address6, 0, sizeof current_address6);
        EXPECT_EQ(extract_address6(c.line.c_str()), c.stored[0] == '\0' ? 0 : 1);
        EXPECT_STREQ(current_address6, c.stored);
        // The extraction says nothing: what is refused is refused, and logged, after it.
        EXPECT_EQ(log_content(), "");
    }
}

// A line may come in pieces of any size; it gives what it gives whole, wherever they fall, so
// "::1234" cut after "::12" is never taken as "::12".
TEST_F(extract_address6_piece, ALineInPiecesGivesWhatItGivesWhole)
{
    for (const line_case &c : line_cases) {
        const std::string &line = c.line;
        for (size_t cut = 0; cut <= line.size(); cut++) {
            SCOPED_TRACE("\"" + line.substr(0, cut) + "\" then \"" + line.substr(cut) + "\"");
            memset(current_address6, 0, sizeof current_address6);
            address6_scan scan = {};
            scan_address6_bytes(scan, line.data(), cut);
            scan_address6_bytes(scan, line.data() + cut, line.size() - cut);
            EXPECT_EQ(end_address6_line(scan), c.stored[0] == '\0' ? 0 : 1);
            EXPECT_STREQ(current_address6, c.stored);
        }
    }
}

// Hostile pages cost time in proportion to their length: 4 MiB of each in 1 MiB pieces, as the
// largest reply comes, in well under a second.
TEST_F(extract_address6_piece, FourMebibytesOfHostileTextAreScannedInLinearTime)
{
    const std::string units[] = {"1:", "1::", "ffff:", "1.", "a", ":", "1:1:1:1:1:1:1: "};
    constexpr size_t PAGE_BYTES = 4 << 20;
    constexpr size_t PIECE_BYTES = 1 << 20;
    for (const std::string &unit : units) {
        SCOPED_TRACE("\"" + unit + "\" repeated");
        std::string page;
        page.reserve(PAGE_BYTES + unit.size());
        while (page.size() < PAGE_BYTES)
            page += unit;
        memset(current_address6, 0, sizeof current_address6);
        auto start = std::chrono::steady_clock::now();
        address6_scan scan = {};
        for (size_t at = 0; at < page.size(); at += PIECE_BYTES)
            scan_address6_bytes(scan, page.data() + at, std::min(PIECE_BYTES, page.size() - at));
        EXPECT_EQ(end_address6_line(scan), 0);
        auto spent = std::chrono::steady_clock::now() - start;
        EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(spent).count(), 1000);
    }
}

} // namespace
