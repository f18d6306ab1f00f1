#include "net/connect.h"
#include "net/monitor.h"
#include "net_fixture.h"
#include "platform/thread.h"
#include "script_server.h"

#include <filesystem>
#include <set>
#include <sstream>
#include <sys/syscall.h>
#include <thread>

namespace
{

using nettest::joined;
using nettest::script_server;

// Each case waits out the real 30-second watchdog.
class Watchdog : public nettest::logged_test
{
  protected:
    void start_monitor()
    {
        monitor_tid = plat::begin_thread(monitor_thread, MONITOR_STACK_SIZE, nullptr);
        ASSERT_GE(monitor_tid, 0);
    }

    void TearDown() override
    {
        if (monitor_tid >= 0) {
            run_flag = 0;
            auto start = std::chrono::steady_clock::now();
            EXPECT_EQ(plat::DosWaitThread(&monitor_tid, plat::DCWW_WAIT), 0u);
            EXPECT_LT(nettest::seconds_since(start), 1.5) << "the Monitor Thread was slow to end";
            monitor_tid = -1;
        }
        nettest::logged_test::TearDown();
    }
};

TEST_F(Watchdog, AStalledReceiveIsCancelledAfterItsCountdown)
{
    script_server server({nettest::send_bytes("HTTP/1.0 200 OK\r\n"), nettest::stall(60000)});
    ASSERT_EQ(server.start(), "");
    ASSERT_EQ(connect_socket("127.0.0.1", server.port()), 1);
    int32_t handle = active_socket;
    size_t before = log_texts().size();
    start_monitor();

    // A call that returns at once leaves at most the first countdown line.
    char line[2048];
    ASSERT_EQ(sogets(line, sizeof line), 17);

    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(sogetc(), -1);
    double waited = nettest::seconds_since(start);
    EXPECT_GE(waited, 29.0);
    EXPECT_LE(waited, 31.0);
    EXPECT_EQ(active_socket.load(), -1);
    EXPECT_EQ(watchdog_seconds.load(), 0);

    std::vector<std::string> texts = log_texts();
    texts.erase(texts.begin(), texts.begin() + static_cast<long>(before));
    std::string s = std::to_string(handle);
    std::vector<std::string> expected;
    for (int left = 29; left >= 0; left--)
        expected.push_back(std::to_string(left) + " seconds remaining for socket " + s + ".");
    expected.push_back("*** ERROR - Timed out operation on socket " + s + ".");
    expected.push_back("*** ERROR 10004 in sogetc() reading socket " + s + ".");
    if (!texts.empty() && texts.size() == expected.size() + 1 && texts[0] == expected[0])
        texts.erase(texts.begin());
    EXPECT_EQ(texts, expected) << joined(texts);
}

// At VERBOSE 0 only the two error lines appear; the count in the second one is what the
// server never got.
TEST_F(Watchdog, AStalledSendIsCancelledAndReportsTheBytesLeft)
{
    verbose_level = 0;
    constexpr int small = 4096;
    nettest::server_options tight;
    tight.receive_buffer = small;
    script_server server({nettest::hold(60000), nettest::drain(10000)}, tight);
    ASSERT_EQ(server.start(), "");
    ASSERT_EQ(connect_socket("127.0.0.1", server.port()), 1);
    int32_t handle = active_socket;
    ASSERT_EQ(setsockopt(handle, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    start_monitor();

    std::string text = "X-Fill: " + std::string(1 << 20, 's') + "\r\n";
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(soputs(text.c_str(), 0, nullptr), 0);
    double waited = nettest::seconds_since(start);
    EXPECT_GE(waited, 29.0);
    EXPECT_LE(waited, 31.0);
    EXPECT_EQ(active_socket.load(), -1);

    server.release();
    server.finish();
    EXPECT_EQ(server.trouble(), "");
    size_t got = server.received().size();
    ASSERT_LT(got, text.size());
    EXPECT_TRUE(server.received() == text.substr(0, got));

    std::string s = std::to_string(handle);
    std::vector<std::string> expected = {
        "*** ERROR - Timed out operation on socket " + s + ".",
        "*** ERROR 10004 in soputs() sending " + std::to_string(text.size() - got) +
            " bytes to socket " + s + ".",
    };
    EXPECT_EQ(log_texts(), expected);
}

// The threads of this process by id.
std::set<long> task_ids()
{
    std::set<long> ids;
    for (const auto &entry : std::filesystem::directory_iterator("/proc/self/task"))
        ids.insert(std::stol(entry.path().filename().string()));
    return ids;
}

std::string task_file(long tid, const char *name)
{
    return testcommon::read_file("/proc/self/task/" + std::to_string(tid) + "/" + name);
}

// Voluntary plus involuntary context switches of the thread so far.
long switches_of(long tid)
{
    std::string status = task_file(tid, "status");
    long total = 0;
    for (const char *field : {"\nvoluntary_ctxt_switches:", "\nnonvoluntary_ctxt_switches:"}) {
        size_t at = status.find(field);
        if (at == std::string::npos)
            return -1;
        total += std::stol(status.substr(at + strlen(field)));
    }
    return total;
}

// Blocked in a wait that no timer ends: a futex wait or a poll without a timeout.
bool in_untimed_wait(long tid)
{
    std::istringstream call(task_file(tid, "syscall"));
    std::string number, first, second, third, fourth;
    call >> number >> first >> second >> third >> fourth;
    if (number == std::to_string(SYS_poll))
        return third == "0xffffffff" || third == "0xffffffffffffffff";
    return number == std::to_string(SYS_futex) && fourth == "0x0";
}

// A guard that lets a resting Monitor Thread tick again, so the fixture can always end it.
struct woken_at_end {
    ~woken_at_end()
    {
        wake_monitor();
    }
};

TEST_F(Watchdog, RestsWithoutATimerBetweenCyclesAndWatchesTheNextOne)
{
    std::set<long> before = task_ids();
    start_monitor();
    woken_at_end guard;
    std::vector<long> added;
    for (long id : task_ids())
        if (before.count(id) == 0)
            added.push_back(id);
    ASSERT_FALSE(added.empty());

    // Among the new threads (a sanitizer may start one of its own) the Monitor Thread is the
    // one that comes to wait without a timer.
    rest_monitor();
    long tid = -1;
    for (auto start = std::chrono::steady_clock::now();
         tid < 0 && nettest::seconds_since(start) < 5.0;
         std::this_thread::sleep_for(std::chrono::milliseconds(2)))
        for (long id : added)
            if (in_untimed_wait(id))
                tid = id;
    ASSERT_GE(tid, 0) << "the resting Monitor Thread is in: " << task_file(added[0], "syscall");
    long switches = switches_of(tid);
    ASSERT_GE(switches, 0);
    // Two and a half ticks' time: a thread still ticking would have woken twice.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_EQ(switches_of(tid), switches) << "the resting Monitor Thread woke";
    EXPECT_TRUE(in_untimed_wait(tid));

    // The next cycle: its stalled receive is cancelled on the usual countdown.
    script_server server({nettest::stall(60000)});
    ASSERT_EQ(server.start(), "");
    ASSERT_EQ(connect_socket("127.0.0.1", server.port()), 1);
    int32_t handle = active_socket;
    size_t logged = log_texts().size();
    wake_monitor();
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(sogetc(), -1);
    double waited = nettest::seconds_since(start);
    EXPECT_GE(waited, 29.0);
    EXPECT_LE(waited, 31.0);
    std::vector<std::string> texts = log_texts();
    texts.erase(texts.begin(), texts.begin() + static_cast<long>(logged));
    std::string s = std::to_string(handle);
    std::vector<std::string> expected;
    for (int left = 29; left >= 0; left--)
        expected.push_back(std::to_string(left) + " seconds remaining for socket " + s + ".");
    expected.push_back("*** ERROR - Timed out operation on socket " + s + ".");
    expected.push_back("*** ERROR 10004 in sogetc() reading socket " + s + ".");
    EXPECT_EQ(texts, expected) << joined(texts);
}

// Ending the agent must not wait for a next cycle that never comes.
TEST_F(Watchdog, EndsAtOnceWhenStoppedWhileResting)
{
    start_monitor();
    woken_at_end guard;
    rest_monitor();
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    auto start = std::chrono::steady_clock::now();
    stop_monitor();
    EXPECT_EQ(plat::DosWaitThread(&monitor_tid, plat::DCWW_WAIT), 0u);
    EXPECT_LT(nettest::seconds_since(start), 0.5);
    monitor_tid = -1;
}

} // namespace
