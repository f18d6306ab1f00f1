/*
 * Checks which IPv6 address gets chosen for publishing, by running made-up kernel records through
 * prefer_address6() one at a time. record() builds an entry from text, flags, lifetime and scope;
 * choose() hands each entry over beside the one chosen so far and the address published before,
 * and returns the winner's index. The table test turns that index back into text and compares it.
 * No interface is read, so the outcome depends on the lists alone, and several cases come in both
 * orders because the choice is made pair by pair.
 */
#include "net/interface_address.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <linux/if_addr.h>
#include <linux/rtnetlink.h>
#include <string>
#include <vector>

namespace
{

// What the kernel reports as the preferred lifetime of an address that does not expire. As the
// largest uint32_t it also compares above any counted lifetime.
constexpr uint32_t FOREVER = 0xFFFFFFFF;

// The scope is global unless a row says otherwise, which is how the link-scope cases differ. The
// text must be a valid IPv6 literal.
address6_record record(const char *text, uint32_t flags, uint32_t preferred,
                       uint8_t scope = RT_SCOPE_UNIVERSE)
{
    address6_record r = {};
    inet_pton(AF_INET6, text, &r.address);
    r.flags = flags;
    r.scope = scope;
    r.preferred_seconds = preferred;
    return r;
}

// The record prefer_address6() leaves chosen once it has seen them all in turn, as the reader
// folds the dump; -1 for none. kept is the address published already, nullptr for none.
int choose(const std::vector<address6_record> &records, const char *kept)
{
    struct in6_addr kept_address;
    // The test for null comes first because inet_pton() needs a text. kept_address has a value
    // just when this is true, so the loop passes its address on under has_kept and nullptr
    // otherwise.
    bool has_kept = kept != nullptr && inet_pton(AF_INET6, kept, &kept_address) == 1;
    // -1 means no choice yet. Until there is one, a record is judged against nullptr and has to
    // qualify by itself: a lone deprecated address must leave -1.
    int chosen = -1;
    for (size_t i = 0; i < records.size(); i++)
        if (prefer_address6(records[i],
                            chosen < 0 ? nullptr : &records[static_cast<size_t>(chosen)],
                            has_kept ? &kept_address : nullptr))
            chosen = static_cast<int>(i);
    return chosen;
}

// The kinds a kernel shows that a test cannot make on demand (temporary, failed duplicate
// detection) beside those it can.
TEST(choose_address6, takes_the_stable_global_address_and_keeps_the_published_one_among_equals)
{
    struct chooser_case {
        const char *what;
        std::vector<address6_record> records;
        const char *kept;   // the address published already; nullptr: none
        const char *chosen; // nullptr: none
    };
    // The rows go from fitness to rank. Deprecated, tentative, unique-local, link-scope and
    // IPv4-mapped addresses are out even with nothing else to choose. Among the rest a permanent
    // one comes first, so 100 seconds permanent beat 0xFFFFFFF0 dynamic; then the published one,
    // then the longer lifetime, then the lower address. With lifetimes 1000, 5000 and 3000 the
    // second record replaces the first, and the third does not replace it.
    const chooser_case cases[] = {
        {"none at all", {}, nullptr, nullptr},
        {"one permanent global",
         {record("2001:db8::1", IFA_F_PERMANENT, FOREVER)},
         nullptr,
         "2001:db8::1"},
        {"a temporary one is passed over",
         {record("2001:db8::aa", IFA_F_TEMPORARY, 80000), record("2001:db8::2", 0, 3000)},
         nullptr,
         "2001:db8::2"},
        {"deprecated by its flag",
         {record("2001:db8::3", IFA_F_DEPRECATED, 100)},
         nullptr,
         nullptr},
        {"deprecated by a preferred lifetime of 0",
         {record("2001:db8::4", 0, 0)},
         nullptr,
         nullptr},
        {"tentative", {record("2001:db8::5", IFA_F_TENTATIVE, FOREVER)}, nullptr, nullptr},
        {"failed duplicate detection",
         {record("2001:db8::6", IFA_F_DADFAILED | IFA_F_TENTATIVE, FOREVER)},
         nullptr,
         nullptr},
        {"unique-local", {record("fd00:1::7", IFA_F_PERMANENT, FOREVER)}, nullptr, nullptr},
        {"unique-local fc00::/7 lower half",
         {record("fc00::8", IFA_F_PERMANENT, FOREVER)},
         nullptr,
         nullptr},
        {"link-local",
         {record("fe80::9", IFA_F_PERMANENT, FOREVER, RT_SCOPE_LINK)},
         nullptr,
         nullptr},
        {"link scope on a global-looking address",
         {record("2001:db8::a", IFA_F_PERMANENT, FOREVER, RT_SCOPE_LINK)},
         nullptr,
         nullptr},
        {"IPv4-mapped", {record("::ffff:192.0.2.1", IFA_F_PERMANENT, FOREVER)}, nullptr, nullptr},
        {"permanent before a longer dynamic one",
         {record("2001:db8::b", 0, 0xFFFFFFF0), record("2001:db8::c", IFA_F_PERMANENT, 100)},
         nullptr,
         "2001:db8::c"},
        {"the longest preferred lifetime",
         {record("2001:db8::d", 0, 1000), record("2001:db8::e", 0, 5000),
          record("2001:db8::f", 0, 3000)},
         nullptr,
         "2001:db8::e"},
        {"then the lowest address",
         {record("2001:db8::20", IFA_F_PERMANENT, FOREVER),
          record("2001:db8::10", IFA_F_PERMANENT, FOREVER),
          record("2001:db8::30", IFA_F_PERMANENT, FOREVER)},
         nullptr,
         "2001:db8::10"},
        {"a renumbered prefix: the old one deprecated",
         {record("2001:db8:1::5", IFA_F_DEPRECATED, 0), record("2001:db8:2::5", 0, 14000)},
         nullptr,
         "2001:db8:2::5"},
        // A router's refresh that lengthens the other address's lifetime changes nothing.
        {"the published one stays though another lives longer, seen before it",
         {record("2001:db8::e", 0, 5000), record("2001:db8::d", 0, 1000)},
         "2001:db8::d",
         "2001:db8::d"},
        {"the published one stays though another lives longer, seen after it",
         {record("2001:db8::d", 0, 1000), record("2001:db8::e", 0, 5000)},
         "2001:db8::d",
         "2001:db8::d"},
        {"the published permanent one stays above a lower permanent one",
         {record("2001:db8::10", IFA_F_PERMANENT, FOREVER),
          record("2001:db8::20", IFA_F_PERMANENT, FOREVER)},
         "2001:db8::20",
         "2001:db8::20"},
        {"a permanent one still wins over the published dynamic one",
         {record("2001:db8::d", 0, 1000), record("2001:db8::c", IFA_F_PERMANENT, 100)},
         "2001:db8::d",
         "2001:db8::c"},
        {"the published one deprecated is dropped",
         {record("2001:db8::d", IFA_F_DEPRECATED, 0), record("2001:db8::f", 0, 3000),
          record("2001:db8::e", 0, 5000)},
         "2001:db8::d",
         "2001:db8::e"},
        {"the published one gone: the rule as before",
         {record("2001:db8::f", 0, 3000), record("2001:db8::e", 0, 5000)},
         "2001:db8::d",
         "2001:db8::e"},
        {"the published one no longer of global scope is dropped",
         {record("2001:db8::d", 0, 1000, RT_SCOPE_LINK), record("2001:db8::f", 0, 3000)},
         "2001:db8::d",
         "2001:db8::f"},
        {"a published temporary one is never kept",
         {record("2001:db8::aa", IFA_F_TEMPORARY, 9000), record("2001:db8::f", 0, 3000)},
         "2001:db8::aa",
         "2001:db8::f"},
    };
    for (const chooser_case &c : cases) {
        SCOPED_TRACE(c.what);
        int i = choose(c.records, c.kept);
        // Rows that expect no address end here, before the index is used.
        if (c.chosen == nullptr) {
            EXPECT_EQ(i, -1);
            continue;
        }
        // Fatal, unlike the other checks: -1 turned into size_t would index far beyond the list.
        ASSERT_GE(i, 0);
        char text[INET6_ADDRSTRLEN] = "";
        // Compared as text so that a failure shows both addresses. inet_ntop() writes the
        // shortened lower-case form, so the expected texts have to be written that way too, as in
        // 2001:db8::e.
        inet_ntop(AF_INET6, &c.records[static_cast<size_t>(i)].address, text, sizeof text);
        EXPECT_STREQ(text, c.chosen);
    }
}

} // namespace
