#include "net/connect.h"
#include "net/monitor.h"
#include "net_fixture.h"
#include "platform/thread.h"
#include "script_server.h"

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

} // namespace
