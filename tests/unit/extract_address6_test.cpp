/*
 * Feeds pieces of reply text to extract_address6() and checks its result together with
 * current_address6, the global it stores into. The result is 1 when a global unicast address is
 * taken, 0 when the piece holds no IPv6 address and -1 when the first one found is refused. A
 * refusal ends the search, even if a usable address follows, and is logged at level zero.
 */
#include "http/extract_address6.h"
#include "settings/last_address6.h"
#include "unit_fixture.h"

namespace
{

using unit::stamped_texts;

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

TEST_F(extract_address6_piece, TakesTheFirstAddressInCanonicalFormAndOnlyAGlobalOne)
{
    struct piece_case {
        const char *piece;
        int result;
        const char *stored; // current_address6 afterwards
    };
    // The stored text is canonical: lower case, no leading zeros, and "::" for the first of two
    // equally long runs of zeros, so 2001:db8:0:0:1:0:0:7 becomes 2001:db8::1:0:0:7. 3fff:ffff::1
    // and 4000::1 lie on either side of the upper end of 2000::/3.
    const piece_case cases[] = {
        {"2001:db8::7", 1, "2001:db8::7"},
        {"Current IP Address: 2001:db8::7\r\n", 1, "2001:db8::7"},
        {"<body>2001:DB8:0:0:0:0:0:7</body>", 1, "2001:db8::7"},
        {"2001:0db8:0000:0000:0001:0000:0000:0007", 1, "2001:db8::1:0:0:7"},
        {"ip=2a00:1450:4001:82b::200e;", 1, "2a00:1450:4001:82b::200e"},
        {"first 2001:db8::1 then 2001:db8::2", 1, "2001:db8::1"},
        {"3fff:ffff::1", 1, "3fff:ffff::1"},
        {"ipv4 203.0.113.7 and ipv6 2001:db8::8", 1, "2001:db8::8"},
        // Words that hold colons are no addresses.
        {"Note:: at 12:30:45 cafe:babe 2001:db8::9", 1, "2001:db8::9"},
        {"addr:2001:db8::a", 1, "2001:db8::a"},
        // Any other kind is refused, and nothing is taken from the rest of the reply.
        {"fd00:1::2", -1, ""},
        {"fc00::1 2001:db8::3", -1, ""},
        {"::ffff:203.0.113.7", -1, ""},
        {"fe80::1", -1, ""},
        {"::1", -1, ""},
        {"ff02::1", -1, ""},
        {"4000::1", -1, ""},
        {"", 0, ""},
        {"203.0.113.7", 0, ""},
        {"no address here: 12:34", 0, ""},
        // A garbled address is not cut to the part that reads as one.
        {"2001:db8:::1", -1, ""},
        {"2001:db8::1:: 2001:db8::4", -1, ""},
        {"See 2001:db8::6.", 1, "2001:db8::6"},
    };
    for (const piece_case &c : cases) {
        SCOPED_TRACE(c.piece);
        // Cleared for each row, so an address from the row before cannot pass for this one's.
        memset(current_address6, 0, sizeof current_address6);
        EXPECT_EQ(extract_address6(c.piece), c.result);
        EXPECT_STREQ(current_address6, c.stored);
    }
}

TEST_F(extract_address6_piece, ARefusedAddressIsNamedAtLevelZero)
{
    verbose_level = 0;
    memset(current_address6, 0, sizeof current_address6);
    EXPECT_EQ(extract_address6("::ffff:192.0.2.1"), -1);
    EXPECT_EQ(stamped_texts(log_content()),
              std::vector<std::string>{"*** ERROR in extract_address6() - ::ffff:192.0.2.1 is no "
                                       "global unicast address; no IPv6 address is taken from "
                                       "this reply."});
}

} // namespace
