#include "net/monitor.h"
#include "net_fixture.h"
#include "platform/thread.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <pthread.h>
#include <thread>

namespace
{

using clock_type = std::chrono::steady_clock;

TEST(DosSleep, SleepsTheGivenMilliseconds)
{
    for (uint32_t ms : {0u, 20u, 250u, 1000u}) {
        SCOPED_TRACE(std::to_string(ms) + " ms");
        auto start = clock_type::now();
        EXPECT_EQ(plat::DosSleep(ms), 0u);
        double taken = nettest::seconds_since(start) * 1000.0;
        EXPECT_GE(taken, ms);
        EXPECT_LT(taken, ms + 100.0);
    }
}

void ignore_signal(int) {}

TEST(DosSleep, SignalsDoNotCutItShort)
{
    struct sigaction quiet = {};
    quiet.sa_handler = ignore_signal;
    sigemptyset(&quiet.sa_mask);
    struct sigaction before;
    ASSERT_EQ(sigaction(SIGUSR1, &quiet, &before), 0);

    pthread_t sleeper = pthread_self();
    std::atomic<bool> done{false};
    std::thread interrupter([&] {
        while (!done) {
            pthread_kill(sleeper, SIGUSR1);
            std::this_thread::sleep_for(std::chrono::milliseconds(40));
        }
    });
    auto start = clock_type::now();
    plat::DosSleep(400);
    double taken = nettest::seconds_since(start);
    done = true;
    interrupter.join();
    sigaction(SIGUSR1, &before, nullptr);
    EXPECT_GE(taken, 0.4);
    EXPECT_LT(taken, 0.55);
}

struct thread_record {
    int linger_ms = 200;
    std::atomic<int> ran{0};
    size_t stack_size = 0;
    void *own_arg = nullptr;
};

void record_and_linger(void *arg)
{
    thread_record *record = static_cast<thread_record *>(arg);
    record->own_arg = arg;
    pthread_attr_t attributes;
    if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
        pthread_attr_getstacksize(&attributes, &record->stack_size);
        pthread_attr_destroy(&attributes);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(record->linger_ms));
    record->ran = 1;
}

TEST(BeginThread, RunsOnTheAskedStackAndDosWaitThreadWaitsForTheEnd)
{
    thread_record record;
    int32_t tid = plat::begin_thread(record_and_linger, MONITOR_STACK_SIZE, &record);
    ASSERT_GE(tid, 0);
    auto start = clock_type::now();
    EXPECT_EQ(plat::DosWaitThread(&tid, plat::DCWW_WAIT), 0u);
    EXPECT_GE(nettest::seconds_since(start), 0.15);
    EXPECT_EQ(record.ran.load(), 1);
    EXPECT_EQ(record.own_arg, &record);
    // The default would be 8 MiB; ThreadSanitizer adds its own share to the size asked for.
    EXPECT_GE(record.stack_size, MONITOR_STACK_SIZE);
    EXPECT_LT(record.stack_size, 1024u * 1024u);

    EXPECT_EQ(plat::DosWaitThread(&tid, plat::DCWW_WAIT), plat::ERROR_INVALID_THREADID)
        << "a thread can be waited for once";
}

TEST(BeginThread, EndedThreadsFreeTheirPlaces)
{
    for (int round = 0; round < 20; round++) {
        thread_record record;
        record.linger_ms = 0;
        int32_t tid = plat::begin_thread(record_and_linger, MONITOR_STACK_SIZE, &record);
        ASSERT_GE(tid, 0) << "round " << round;
        ASSERT_EQ(plat::DosWaitThread(&tid, plat::DCWW_WAIT), 0u);
        EXPECT_EQ(record.ran.load(), 1);
    }
}

TEST(DosWaitThread, RefusesWhatIsNotAStartedThread)
{
    int32_t never_started = 7;
    int32_t negative = -1;
    int32_t too_large = 1000;
    EXPECT_EQ(plat::DosWaitThread(nullptr, plat::DCWW_WAIT), plat::ERROR_INVALID_THREADID);
    EXPECT_EQ(plat::DosWaitThread(&negative, plat::DCWW_WAIT), plat::ERROR_INVALID_THREADID);
    EXPECT_EQ(plat::DosWaitThread(&too_large, plat::DCWW_WAIT), plat::ERROR_INVALID_THREADID);
    EXPECT_EQ(plat::DosWaitThread(&never_started, plat::DCWW_WAIT), plat::ERROR_INVALID_THREADID);
}

class MonitorLifetime : public nettest::logged_test
{
};

// An armed countdown with no call behind it: clearing run_flag must still end the thread at
// the end of its current sleep, with no further tick.
TEST_F(MonitorLifetime, ClearingRunFlagEndsTheThreadWithinASecond)
{
    int32_t tid = plat::begin_thread(monitor_thread, MONITOR_STACK_SIZE, nullptr);
    ASSERT_GE(tid, 0);
    watchdog_seconds = 30;
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    int32_t left = watchdog_seconds;
    EXPECT_TRUE(left == 27 || left == 28) << left;

    run_flag = 0;
    int32_t at_stop = watchdog_seconds;
    auto start = clock_type::now();
    EXPECT_EQ(plat::DosWaitThread(&tid, plat::DCWW_WAIT), 0u);
    EXPECT_LT(nettest::seconds_since(start), 1.2);
    EXPECT_EQ(watchdog_seconds.load(), at_stop);
    watchdog_seconds = 0;

    std::vector<std::string> texts = log_texts();
    ASSERT_EQ(texts.size(), static_cast<size_t>(30 - at_stop)) << nettest::joined(texts);
    for (size_t i = 0; i < texts.size(); i++)
        EXPECT_EQ(texts[i],
                  std::to_string(29 - static_cast<int>(i)) + " seconds remaining for socket -1.");
}

} // namespace
