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
constexpr int TROUBLE_SIZE = 160;
// One for each interface_address6() call in read_dummy_interface(). The tables of expected values
// in the test follow the same order.
constexpr int STEPS = 6;
// A dummy interface, or where the kernel has none, one end of a pair.
const char MAKE_DUM0[] =
    "ip link add dum0 type dummy 2>/dev/null || ip link add dum0 type veth peer name dum1";

// Filled in a child process and read in the parent, hence arrays and no pointers or strings.
struct interface_outcome {
    int32_t result[STEPS];
    char chosen[STEPS][TEXT_SIZE];
    char trouble[TROUBLE_SIZE];
};

// Runs a shell command and notes the first failure; a later one still returns false but leaves the
// text alone. The pointer carries no size, so it must lead to TROUBLE_SIZE bytes.
bool run(const char *command, char *trouble)
{
    if (system(command) == 0)
        return true;
    if (trouble[0] == '\0')
        snprintf(trouble, TROUBLE_SIZE, "%s failed", command);
    return false;
}

// Stops at the first failure, since later commands build on earlier ones: no address can be added
// to a dum0 that wasn't made. An empty list succeeds, which the event cases without set-up
// commands rely on.
bool run_all(const std::vector<const char *> &commands, char *trouble)
{
    for (const char *command : commands)
        if (!run(command, trouble))
            return false;
    return true;
}

interface_outcome read_dummy_interface()
{
    interface_outcome out = {};
    // Here ::9 is permanent, ::5 is deprecated by its preferred lifetime of 0, fd00:2::1 is
    // unique-local, and ::7 and ::6 are dynamic with 300 and 100 seconds. The deprecated and the
    // unique-local one stay to the end and must not be chosen in any step. With nodad an address
    // is usable at once, without the wait for duplicate address detection.
    if (!run_all({MAKE_DUM0, "ip link set dum0 up",
                  "ip -6 addr add 2001:db8:1::9/64 dev dum0 nodad",
                  "ip -6 addr add 2001:db8:1::5/64 dev dum0 nodad preferred_lft 0",
                  "ip -6 addr add fd00:2::1/64 dev dum0 nodad",
                  "ip -6 addr add 2001:db8:1::7/64 dev dum0 nodad valid_lft 600 preferred_lft 300",
                  "ip -6 addr add 2001:db8:1::6/64 dev dum0 nodad valid_lft 600 preferred_lft 100"},
                 out.trouble))
        return out;
    // The permanent one; with it gone, the dynamic one that lives longest, or the one published
    // already; then none usable; then the local end of a point-to-point address, never the
    // peer's; then no such interface at all.
    out.result[0] = interface_address6("dum0", "", out.chosen[0], TEXT_SIZE, true);
    run("ip -6 addr del 2001:db8:1::9/64 dev dum0", out.trouble);
    out.result[1] = interface_address6("dum0", "", out.chosen[1], TEXT_SIZE, true);
    // The interface is as it was in the step before, yet the answer moves from ::7 to ::6, because
    // the second argument now names ::6 as published. Its 100 seconds against 300 don't count
    // then.
    out.result[2] = interface_address6("dum0", "2001:db8:1::6", out.chosen[2], TEXT_SIZE, true);
    run_all(
        {"ip -6 addr del 2001:db8:1::7/64 dev dum0", "ip -6 addr del 2001:db8:1::6/64 dev dum0"},
        out.trouble);
    // What remains of the global addresses is the deprecated ::5 and the unique-local fd00:2::1,
    // so the result is 0.
    out.result[3] = interface_address6("dum0", "", out.chosen[3], TEXT_SIZE, true);
    // For an address with a peer, netlink gives the peer in IFA_ADDRESS and the local end in
    // IFA_LOCAL. Taking the wrong one would yield 2001:db8:9::2.
    run("ip -6 addr add 2001:db8:9::1 peer 2001:db8:9::2 dev dum0 nodad", out.trouble);
    out.result[4] = interface_address6("dum0", "", out.chosen[4], TEXT_SIZE, true);
    // No command makes dum9. The result has to differ from the 0 of an interface that exists but
    // has nothing usable.
    out.result[5] = interface_address6("dum9", "", out.chosen[5], TEXT_SIZE, true);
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
    // Keeps the log short enough to compare whole; the line expected below is written even at this
    // level.
    verbose_level = 0;
    interface_outcome out;
    ASSERT_EQ(
        nettest::run_in_private_netns(dir_, "127.0.0.1 localhost\n", read_dummy_interface, &out),
        "");
    EXPECT_STREQ(out.trouble, "");
    const int32_t results[STEPS] = {1, 1, 1, 0, 1, INTERFACE6_MISSING};
    const char *chosen[STEPS] = {
        "2001:db8:1::9", "2001:db8:1::7", "2001:db8:1::6", "", "2001:db8:9::1", ""};
    for (int i = 0; i < STEPS; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(out.result[i], results[i]);
        EXPECT_STREQ(out.chosen[i], chosen[i]);
    }
    // A missing interface is the caller's to say, once.
    EXPECT_EQ(log_texts(), std::vector<std::string>{
                               "No usable IPv6 address on \"dum0\": no IPv6 address this cycle."});
}

// An interface with many addresses: one permanent, added first, which the kernel lists last, then
// dynamic ones.
struct crowd_outcome {
    int32_t result;
    char chosen[TEXT_SIZE];
    char trouble[TROUBLE_SIZE];
};

// read_crowded_interface() takes no arguments, so the test leaves the number of addresses here
// before it starts the child.
int crowd_size;

crowd_outcome read_crowded_interface()
{
    crowd_outcome out = {};
    // This permanent address counts as the first, which is why the loop starts at 1: a crowd_size
    // of 500 gives it and 499 dynamic ones, ::1 to ::1f3.
    std::string batch = "addr add 2001:db8:ffff::1/64 dev dum0 nodad\n";
    char line[TEXT_SIZE * 3];
    for (int i = 1; i < crowd_size; i++) {
        // The preferred lifetimes run from 1000 to 1006 seconds and repeat, so many addresses tie
        // for the longest. The first i with i % 7 equal to 6 is 6 itself, which makes
        // 2001:db8:1::6 the lowest of them and the one expected when the permanent address is out
        // of reach.
        snprintf(line, sizeof line,
                 "addr add 2001:db8:1::%x/64 dev dum0 nodad valid_lft 3000 preferred_lft %d\n", i,
                 1000 + i % 7);
        batch += line;
    }
    std::string file = std::to_string(getpid()) + ".batch";
    FILE *f = fopen(file.c_str(), "w");
    // Buffered text may reach the disk only in fclose(), so a failed close counts as a failed
    // write too.
    bool written = f != nullptr && fputs(batch.c_str(), f) >= 0;
    if (f != nullptr && fclose(f) != 0)
        written = false;
    // One ip process reads the whole batch, where a process for each address would mean more than
    // a thousand starts.
    std::string command = "ip -6 -batch " + file;
    if (!written)
        snprintf(out.trouble, TROUBLE_SIZE, "cannot write %s", file.c_str());
    // A pair's end without its peer up gets no link-local address to count.
    else if (run_all({"ip link add dum0 type veth peer name dum1", "ip link set dum0 up",
                      command.c_str()},
                     out.trouble))
        out.result = interface_address6("dum0", "", out.chosen, TEXT_SIZE, true);
    unlink(file.c_str());
    return out;
}

TEST_F(interface_address, every_address_is_read_up_to_the_limit_and_the_rest_are_said)
{
    std::string why = nettest::netns_unavailable();
    if (!why.empty())
        GTEST_SKIP() << why;
    verbose_level = 0;
    struct crowd_case {
        int addresses;
        const char *chosen;
        std::vector<std::string> log;
    };
    // With 500 addresses, all are read and the permanent one is found although it is listed last.
    // The second case makes 1024 + 3 = 1027, so three go unread and a warning gives the numbers.
    const crowd_case cases[] = {
        {500, "2001:db8:ffff::1", {}},
        // The permanent one is past the limit; of the rest, the longest lifetime, then the lowest.
        {ADDRESS6_READ_LIMIT + 3,
         "2001:db8:1::6",
         {"*** WARNING - \"dum0\" has 1027 IPv6 addresses: the 3 past the first 1024 are passed "
          "over."}},
    };
    for (const crowd_case &c : cases) {
        SCOPED_TRACE(c.addresses);
        crowd_size = c.addresses;
        crowd_outcome out;
        ASSERT_EQ(nettest::run_in_private_netns(dir_, "127.0.0.1 localhost\n",
                                                read_crowded_interface, &out),
                  "");
        EXPECT_STREQ(out.trouble, "");
        EXPECT_EQ(out.result, 1);
        EXPECT_STREQ(out.chosen, c.chosen);
        EXPECT_EQ(log_texts(), c.log);
        // The check above compares the whole log, so this case's lines must be gone before the
        // next case runs.
        ASSERT_EQ(truncate((dir_ + "/KELVRA.LOG").c_str(), 0), 0);
    }
}

} // namespace

namespace
{

// A watch that misses its change sleeps these 10 seconds out and so fails the limit of 2000 ms in
// the tests.
constexpr uint64_t WATCH_MS = 10000;
// Shorter, because this sleep is meant to run to its end, yet far below the minute for which a
// second change is held back.
constexpr uint64_t SPACED_WATCH_MS = 3000;

struct watch_outcome {
    int32_t first;
    int64_t first_ms;
    int32_t second;
    int64_t second_ms;
    char trouble[TROUBLE_SIZE];
};

// Uses the steady clock, which doesn't jump when the system time is set.
int64_t elapsed_ms(std::chrono::steady_clock::time_point since)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 since)
        .count();
}

// Changes the interface's address once the calling thread (tid) waits in poll.
std::thread renumber_when_polling(pid_t tid, const char *add, const char *del, char *trouble)
{
    // Captures by copy, because this function returns while the thread still runs. The copied
    // pointers must stay valid until the join, as string literals and the caller's out.trouble do.
    return std::thread([=] {
        // Makes the change fall within the sleep and not before it. If the thread is never seen in
        // poll, that is noted and the commands run all the same.
        if (!testcommon::wait_until([&] { return testcommon::blocked_in_poll(tid); }))
            snprintf(trouble, TROUBLE_SIZE, "the watch never waited in poll");
        // The new address is added before the old one goes, so there is an address to publish at
        // each moment.
        run(add, trouble);
        run(del, trouble);
    });
}

watch_outcome watch_renumbering()
{
    watch_outcome out = {};
    if (!run_all(
            {MAKE_DUM0, "ip link set dum0 up", "ip -6 addr add 2001:db8:1::a/64 dev dum0 nodad"},
            out.trouble))
        return out;
    // Taken in the thread that will sleep; asked for inside the helper thread, it would name that
    // one.
    pid_t self = static_cast<pid_t>(syscall(SYS_gettid));
    // A change while the agent sleeps ends the sleep at once...
    std::thread change =
        renumber_when_polling(self, "ip -6 addr add 2001:db8:2::a/64 dev dum0 nodad",
                              "ip -6 addr del 2001:db8:1::a/64 dev dum0", out.trouble);
    auto start = std::chrono::steady_clock::now();
    out.first = sleep_watching_address6("dum0", "2001:db8:1::a", "2001:db8:1::a", WATCH_MS);
    out.first_ms = elapsed_ms(start);
    // Both changes write to dum0 and to out.trouble, so the first must be over before the second
    // starts. Assigning to a std::thread that is still joinable would also call std::terminate().
    change.join();
    // ...but the next one within the minute does not.
    change = renumber_when_polling(self, "ip -6 addr add 2001:db8:3::a/64 dev dum0 nodad",
                                   "ip -6 addr del 2001:db8:2::a/64 dev dum0", out.trouble);
    start = std::chrono::steady_clock::now();
    // The first change left 2001:db8:2::a on the interface, so that is the address known when this
    // sleep begins.
    out.second = sleep_watching_address6("dum0", "2001:db8:2::a", "2001:db8:2::a", SPACED_WATCH_MS);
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
    // The second change was made during this sleep, so lasting the full 3000 ms shows that it was
    // held back. The log below has one line for two changes for the same reason.
    EXPECT_GE(out.second_ms, static_cast<int64_t>(SPACED_WATCH_MS));
    EXPECT_EQ(log_texts(), std::vector<std::string>{
                               "The IPv6 address of \"dum0\" changed: the next cycle runs now."});
}

// What the kernel does to the interface while the agent sleeps watching it.
struct event_case {
    const char *what;
    std::vector<const char *> set_up;
    const char *known; // the address chosen, and published, when the sleep began
    std::vector<const char *> events;
    // Empty: the events change the address to publish and end the sleep. Otherwise they leave it
    // as it was, and these commands, run once the watch is back in poll, end it.
    std::vector<const char *> then;
};

struct event_outcome {
    int32_t result;
    int64_t ms;
    // 1 when the watch was seen waiting again after the events; it stays 0 for a case without
    // `then` commands.
    int32_t polling_after_events;
    char trouble[TROUBLE_SIZE];
};

// Points into the test's table, since watch_events() takes no arguments. It is set for each case
// before the child starts.
const event_case *current_event_case;

event_outcome watch_events()
{
    const event_case &c = *current_event_case;
    event_outcome out = {};
    if (!run_all(c.set_up, out.trouble))
        return out;
    pid_t self = static_cast<pid_t>(syscall(SYS_gettid));
    // Captures by reference, which works because the thread is joined before the locals it uses go
    // out of scope.
    std::thread events([&] {
        // The SIGCHLD of each command, blocked in this thread, breaks the watch's poll, which
        // the kernel then carries on as restart_syscall.
        auto polling = [&] {
            return testcommon::blocked_in(self, {SYS_poll, SYS_ppoll, SYS_restart_syscall});
        };
        if (!testcommon::wait_until(polling)) {
            snprintf(out.trouble, TROUBLE_SIZE, "the watch never waited in poll");
            return;
        }
        run_all(c.events, out.trouble);
        if (c.then.empty())
            return;
        // Back in poll once it has read the events and found nothing to publish anew.
        out.polling_after_events = testcommon::wait_until(polling) ? 1 : 0;
        // A watch that rightly passed over the events would otherwise sleep for the full WATCH_MS.
        // Ending it this way also shows that it still reacts to a real change afterwards.
        run_all(c.then, out.trouble);
    });
    auto start = std::chrono::steady_clock::now();
    out.result = sleep_watching_address6("dum0", c.known, c.known, WATCH_MS);
    out.ms = elapsed_ms(start);
    events.join();
    return out;
}

TEST_F(interface_address, the_watch_ends_the_sleep_only_when_the_address_to_publish_changes)
{
    std::string why = nettest::netns_unavailable();
    if (!why.empty())
        GTEST_SKIP() << why;
    verbose_level = 0;
    // ::a is preferred for 2000 seconds and ::b for 1000, so ::a is the choice when the sleep
    // begins. The pair is made outright, without MAKE_DUM0, because one case needs dum1 to put an
    // address on.
    const std::vector<const char *> two_dynamic = {
        "ip link add dum0 type veth peer name dum1", "ip link set dum0 up",
        "ip -6 addr add 2001:db8:1::a/64 dev dum0 nodad valid_lft 3000 preferred_lft 2000",
        "ip -6 addr add 2001:db8:1::b/64 dev dum0 nodad valid_lft 3000 preferred_lft 1000"};
    const char A[] = "2001:db8:1::a";
    const char DROP_A[] = "ip -6 addr del 2001:db8:1::a/64 dev dum0";
    const std::vector<const char *> dum0_appears = {
        "ip link add dum0 type veth peer name dum1", "ip link set dum0 up",
        "ip -6 addr add 2001:db8:2::a/64 dev dum0 nodad"};
    // In the first five cases the events must be passed over, and `then` ends the sleep; in the
    // other six the events end it. A longer lifetime doesn't unseat the published address, even
    // with ::b at 8000 seconds against 2000, but a permanent address does. In the last case a
    // watch that held on to the old interface index would miss the new address.
    const event_case cases[] = {
        {"the other address refreshed to outlive the published one",
         two_dynamic,
         A,
         {"ip -6 addr change 2001:db8:1::b/64 dev dum0 nodad valid_lft 9000 preferred_lft 8000"},
         {DROP_A}},
        {"the published address refreshed",
         two_dynamic,
         A,
         {"ip -6 addr change 2001:db8:1::a/64 dev dum0 nodad valid_lft 9000 preferred_lft 8000"},
         {DROP_A}},
        {"a permanent address on another interface",
         two_dynamic,
         A,
         {"ip -6 addr add 2001:db8:7::1/64 dev dum1 nodad"},
         {DROP_A}},
        {"a unique-local address on the interface",
         two_dynamic,
         A,
         {"ip -6 addr add fd00:5::1/64 dev dum0 nodad"},
         {DROP_A}},
        {"no interface of the name, and links and addresses of others",
         {},
         "",
         {"ip link add dum5 type veth peer name dum6", "ip link set dum5 up",
          "ip -6 addr add 2001:db8:5::1/64 dev dum5 nodad"},
         dum0_appears},
        {"a permanent address outranks the published dynamic one",
         two_dynamic,
         A,
         {"ip -6 addr add 2001:db8:1::c/64 dev dum0 nodad"},
         {}},
        {"the published address removed", two_dynamic, A, {DROP_A}, {}},
        {"the published address deprecated",
         two_dynamic,
         A,
         {"ip -6 addr change 2001:db8:1::a/64 dev dum0 nodad valid_lft 3000 preferred_lft 0"},
         {}},
        {"the interface goes with the published address", two_dynamic, A, {"ip link del dum0"}, {}},
        {"the interface appears after the sleep began", {}, "", dum0_appears, {}},
        {"the interface made again under a new index",
         {"ip link add dum0 type veth peer name dum1", "ip link set dum0 up",
          "ip -6 addr add fd00:5::1/64 dev dum0 nodad"},
         "",
         {"ip link del dum0", "ip link add dum0 type veth peer name dum1", "ip link set dum0 up",
          "ip -6 addr add 2001:db8:2::a/64 dev dum0 nodad"},
         {}},
    };
    for (const event_case &c : cases) {
        SCOPED_TRACE(c.what);
        current_event_case = &c;
        event_outcome out;
        ASSERT_EQ(nettest::run_in_private_netns(dir_, "127.0.0.1 localhost\n", watch_events, &out),
                  "");
        EXPECT_STREQ(out.trouble, "");
        // Holds for both kinds of case, since the `then` commands change the address too.
        EXPECT_EQ(out.result, 1);
        EXPECT_LT(out.ms, 2000);
        if (!c.then.empty()) {
            EXPECT_EQ(out.polling_after_events, 1) << "the events alone ended the sleep";
        }
    }
    // The log isn't emptied between cases, so it ends with one line for each. An event that was
    // wrongly announced would raise the count.
    EXPECT_EQ(nettest::count_prefixed(log_texts(), "The IPv6 address of \"dum0\" changed"),
              static_cast<int>(std::size(cases)))
        << nettest::joined(log_texts());
}

} // namespace
