// The IPv6 addresses of a test interface in a private namespace, read back with netlink.
#include "net/address_watch.h"
#include "net/interface_address.h"
#include "net_fixture.h"

#include <arpa/inet.h>
#include <sys/syscall.h>
#include <thread>

namespace
{

constexpr int TEXT_SIZE = 48;
// One slot for each call of interface_address6 in read_dummy_interface, indexes 0 to 3.
constexpr int STEPS = 4;

// Fixed arrays instead of strings, because run_in_private_netns sends the struct through a pipe as
// raw bytes and refuses a type that is not trivially copyable.
struct interface_outcome {
    int32_t result[STEPS];
    char chosen[STEPS][TEXT_SIZE];
    int32_t deprecated_seen;
    char trouble[160];
};

// Keeps only the first failure, since later ones may just follow from it. trouble must start as an
// empty string and have room for 160 bytes, the size both outcome structs give it.
bool run(const char *command, char *trouble)
{
    if (system(command) == 0)
        return true;
    if (trouble[0] == '\0')
        snprintf(trouble, 160, "%s failed", command);
    return false;
}

// Runs in the forked child, where a failed expectation would not reach the parent's test, so it
// only gathers results and leaves the judging to the caller.
interface_outcome read_dummy_interface()
{
    interface_outcome out = {};
    // nodad skips duplicate address detection, so an address is usable at once. The set has a
    // permanent address (::9), a deprecated one (::5, preferred for 0 seconds), a unique local one
    // (fd00:2::1) and a dynamic one with lifetimes (::7).
    const char *set_up[] = {
        // A dummy interface, or where the kernel has none, one end of a pair.
        "ip link add dum0 type dummy 2>/dev/null || ip link add dum0 type veth peer name dum1",
        "ip link set dum0 up",
        "ip -6 addr add 2001:db8:1::9/64 dev dum0 nodad",
        "ip -6 addr add 2001:db8:1::5/64 dev dum0 nodad preferred_lft 0",
        "ip -6 addr add fd00:2::1/64 dev dum0 nodad",
        "ip -6 addr add 2001:db8:1::7/64 dev dum0 nodad valid_lft 600 preferred_lft 300",
    };
    for (const char *command : set_up)
        if (!run(command, out.trouble))
            return out;
    address6_record records[ADDRESS6_RECORD_LIMIT];
    int count = read_interface_addresses6("dum0", records, ADDRESS6_RECORD_LIMIT);
    for (int i = 0; i < count; i++) {
        char text[TEXT_SIZE];
        inet_ntop(AF_INET6, &records[i].address, text, sizeof text);
        if (strcmp(text, "2001:db8:1::5") == 0 && records[i].preferred_seconds == 0)
            out.deprecated_seen = 1;
    }
    // The permanent one; then, with it gone, the dynamic one; then none usable; then no such
    // interface at all.
    out.result[0] = interface_address6("dum0", out.chosen[0], TEXT_SIZE);
    run("ip -6 addr del 2001:db8:1::9/64 dev dum0", out.trouble);
    out.result[1] = interface_address6("dum0", out.chosen[1], TEXT_SIZE);
    run("ip -6 addr del 2001:db8:1::7/64 dev dum0", out.trouble);
    // What stays is the deprecated ::5 and the unique local fd00:2::1, so a result of 0 shows that
    // neither counts as usable.
    out.result[2] = interface_address6("dum0", out.chosen[2], TEXT_SIZE);
    out.result[3] = interface_address6("dum9", out.chosen[3], TEXT_SIZE);
    return out;
}

class interface_address : public nettest::logged_test
{
};

TEST_F(interface_address, the_chosen_address_follows_the_interface)
{
    std::string why = nettest::netns_unavailable();
    if (!why.empty())
        GTEST_SKIP() << why;
    // Set before the fork so that the child inherits it.
    verbose_level = 0;
    interface_outcome out;
    ASSERT_EQ(
        nettest::run_in_private_netns(dir_, "127.0.0.1 localhost\n", read_dummy_interface, &out),
        "");
    EXPECT_STREQ(out.trouble, "");
    EXPECT_EQ(out.deprecated_seen, 1) << "the kernel's preferred lifetime of 0 is read";
    EXPECT_EQ(out.result[0], 1);
    EXPECT_STREQ(out.chosen[0], "2001:db8:1::9");
    EXPECT_EQ(out.result[1], 1);
    EXPECT_STREQ(out.chosen[1], "2001:db8:1::7");
    EXPECT_EQ(out.result[2], 0);
    EXPECT_EQ(out.result[3], -1);
    // The child's messages went to the fixture's log file, so the parent can read them here. Two
    // lines are expected for four calls: the two successful choices log nothing.
    std::vector<std::string> texts = log_texts();
    EXPECT_EQ(texts.size(), 2u) << nettest::joined(texts);
    EXPECT_GE(nettest::find_text(texts, "No usable IPv6 address on \"dum0\": no IPv6 address "
                                        "this cycle."),
              0)
        << nettest::joined(texts);
    // Error 19 is ENODEV on Linux.
    EXPECT_GE(nettest::find_text(texts, "*** ERROR 19 in read_interface_addresses6() - no "
                                        "interface \"dum9\"."),
              0)
        << nettest::joined(texts);
}

} // namespace

namespace
{

// Far above the 2000 ms the test allows, so a missed change shows up as a late return.
constexpr uint64_t WATCH_MS = 10000;
constexpr uint64_t SPACED_WATCH_MS = 3000;

struct watch_outcome {
    int32_t first;
    int64_t first_ms;
    int32_t second;
    int64_t second_ms;
    char trouble[160];
};

int64_t elapsed_ms(std::chrono::steady_clock::time_point since)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 since)
        .count();
}

// Changes the interface's address once the calling thread (tid) waits in poll.
std::thread renumber_when_polling(pid_t tid, const char *add, const char *del, char *trouble)
{
    // The lambda copies the pointers, not the text behind them, so the caller must join the thread
    // before the trouble buffer goes away.
    return std::thread([=] {
        if (!testcommon::wait_until([&] { return testcommon::blocked_in_poll(tid); }))
            snprintf(trouble, 160, "the watch never waited in poll");
        // The new address comes before the old one goes, so the interface is not left without
        // either between the two commands.
        run(add, trouble);
        run(del, trouble);
    });
}

watch_outcome watch_renumbering()
{
    watch_outcome out = {};
    const char *set_up[] = {
        "ip link add dum0 type dummy 2>/dev/null || ip link add dum0 type veth peer name dum1",
        "ip link set dum0 up",
        "ip -6 addr add 2001:db8:1::a/64 dev dum0 nodad",
    };
    for (const char *command : set_up)
        if (!run(command, out.trouble))
            return out;
    pid_t self = static_cast<pid_t>(syscall(SYS_gettid));
    // A change while the agent sleeps ends the sleep at once...
    std::thread change =
        renumber_when_polling(self, "ip -6 addr add 2001:db8:2::a/64 dev dum0 nodad",
                              "ip -6 addr del 2001:db8:1::a/64 dev dum0", out.trouble);
    auto start = std::chrono::steady_clock::now();
    out.first = sleep_watching_address6("dum0", "2001:db8:1::a", WATCH_MS);
    out.first_ms = elapsed_ms(start);
    // Needed before change is assigned again, as assigning to a joinable std::thread ends the
    // process. It also makes sure both commands have run before the second watch.
    change.join();
    // ...but the next one within the minute does not.
    change = renumber_when_polling(self, "ip -6 addr add 2001:db8:3::a/64 dev dum0 nodad",
                                   "ip -6 addr del 2001:db8:2::a/64 dev dum0", out.trouble);
    start = std::chrono::steady_clock::now();
    out.second = sleep_watching_address6("dum0", "2001:db8:2::a", SPACED_WATCH_MS);
    out.second_ms = elapsed_ms(start);
    change.join();
    return out;
}

TEST_F(interface_address, a_change_ends_the_watch_at_once_and_the_next_waits_its_minute)
{
    std::string why = nettest::netns_unavailable();
    if (!why.empty())
        GTEST_SKIP() << why;
    verbose_level = 0;
    watch_outcome out;
    ASSERT_EQ(nettest::run_in_private_netns(dir_, "127.0.0.1 localhost\n", watch_renumbering, &out),
              "");
    EXPECT_STREQ(out.trouble, "");
    EXPECT_EQ(out.first, 1);
    EXPECT_LT(out.first_ms, 2000);
    EXPECT_EQ(out.second, 0) << "a second change within a minute woke the agent";
    EXPECT_GE(out.second_ms, static_cast<int64_t>(SPACED_WATCH_MS));
    // One line only: the second change, held back by the spacing, is not logged.
    EXPECT_EQ(log_texts(), std::vector<std::string>{
                               "The IPv6 address of \"dum0\" changed: the next cycle runs now."});
}

} // namespace
