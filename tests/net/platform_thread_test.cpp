/*
 * Checks sleeping, starting and waiting for threads, and the countdown monitor, with real threads
 * and real time. Where the order of events matters, one thread watches another until it is blocked
 * in the expected system call and acts only then, so the order does not rest on guessed pauses.
 * The monitor test arms watchdog_seconds before it starts monitor_thread and clears run_flag to
 * end it.
 */
#include "net/monitor.h"
#include "net_fixture.h"
#include "platform/thread.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <pthread.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

namespace
{

using clock_type = std::chrono::steady_clock;

TEST(DosSleep, SleepsTheGivenMilliseconds)
{
    // The lower bound is exact, since the sleep must not end early; the 100 ms above it leave room
    // for scheduling.
    for (uint32_t ms : {0u, 20u, 250u, 1000u}) {
        SCOPED_TRACE(std::to_string(ms) + " ms");
        auto start = clock_type::now();
        EXPECT_EQ(plat::DosSleep(ms), 0u);
        double taken = nettest::seconds_since(start) * 1000.0;
        EXPECT_GE(taken, ms);
        EXPECT_LT(taken, ms + 100.0);
    }
}

// Atomic because the handler adds to it on the sleeping thread while the interrupter reads it.
std::atomic<int> signals_taken{0};

void count_signal(int)
{
    signals_taken++;
}

TEST(DosSleep, SignalsDoNotCutItShort)
{
    struct sigaction quiet = {};
    quiet.sa_handler = count_signal;
    sigemptyset(&quiet.sa_mask);
    struct sigaction before;
    ASSERT_EQ(sigaction(SIGUSR1, &quiet, &before), 0);

    // pthread_kill takes the pthread_t, while blocked_in looks a thread up by its kernel tid, so
    // both are needed.
    pthread_t sleeper = pthread_self();
    pid_t sleeper_tid = gettid();
    std::atomic<bool> done{false};
    signals_taken = 0;
    // Each signal goes out once the sleeper is seen in its sleep, the next once it took that one.
    std::thread interrupter([&] {
        while (testcommon::wait_until([&] {
                   return done ||
                          testcommon::blocked_in(sleeper_tid, {SYS_nanosleep, SYS_clock_nanosleep});
               }) &&
               !done) {
            // Read before the signal is sent; read afterwards, it could already include this
            // signal, and the wait would look for one more.
            int taken_before = signals_taken;
            pthread_kill(sleeper, SIGUSR1);
            testcommon::wait_until([&] { return done || signals_taken > taken_before; });
        }
    });
    auto start = clock_type::now();
    plat::DosSleep(400);
    double taken = nettest::seconds_since(start);
    int taken_during = signals_taken;
    done = true;
    interrupter.join();
    // Put back only after join, because SIGUSR1 ends the process under its default action.
    sigaction(SIGUSR1, &before, nullptr);
    EXPECT_GE(taken_during, 1) << "no signal landed in the sleep";
    EXPECT_GE(taken, 0.4);
    // A sleep that began its full 400 ms again after each signal would run past this bound.
    EXPECT_LT(taken, 0.55);
}

// Shared with the started thread, so it must outlive it: the tests wait for the thread before the
// record goes. ran is atomic because the releaser reads it during the run; the results in the
// plain fields are read only after the wait.
struct thread_record {
    int linger_fd = -1; // the thread lingers until a byte can be read here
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
    char byte;
    if (record->linger_fd >= 0 && read(record->linger_fd, &byte, 1) != 1)
        return;
    // Comes last, so 1 means the whole body ran; a failed read leaves it 0.
    record->ran = 1;
}

TEST(BeginThread, RunsOnTheAskedStackAndDosWaitThreadWaitsForTheEnd)
{
    int linger[2];
    ASSERT_EQ(pipe(linger), 0);
    thread_record record;
    record.linger_fd = linger[0];
    int32_t tid = plat::begin_thread(record_and_linger, MONITOR_STACK_SIZE, &record);
    ASSERT_GE(tid, 0);
    // The thread is let go only once the waiter is seen blocked and the thread still runs.
    pid_t waiter = gettid();
    std::atomic<bool> returned{false};
    bool waited_while_running = false;
    std::thread releaser([&] {
        bool blocked = testcommon::wait_until(
            [&] { return returned || testcommon::blocked_in(waiter, {SYS_futex}); });
        // ran must still be 0 here, before the byte goes out: the thread cannot have finished, so
        // DosWaitThread was still waiting for it.
        waited_while_running = blocked && !returned && record.ran == 0;
        EXPECT_EQ(write(linger[1], "x", 1), 1);
    });
    EXPECT_EQ(plat::DosWaitThread(&tid, plat::DCWW_WAIT), 0u);
    // Taken straight after the wait, so a wait that returned too early would show 0.
    int ran_at_return = record.ran;
    returned = true;
    releaser.join();
    close(linger[0]);
    close(linger[1]);
    EXPECT_TRUE(waited_while_running) << "DosWaitThread did not wait while the thread ran";
    EXPECT_EQ(ran_at_return, 1);
    EXPECT_EQ(record.own_arg, &record);
    // The default would be 8 MiB; ThreadSanitizer adds its own share to the size asked for.
    EXPECT_GE(record.stack_size, MONITOR_STACK_SIZE);
    EXPECT_LT(record.stack_size, 1024u * 1024u);

    EXPECT_EQ(plat::DosWaitThread(&tid, plat::DCWW_WAIT), plat::ERROR_INVALID_THREADID)
        << "a thread can be waited for once";
}

TEST(BeginThread, EndedThreadsFreeTheirPlaces)
{
    // If ended threads kept their places, a table with fewer than 20 would run full. linger_fd
    // stays -1, so each thread ends by itself.
    for (int round = 0; round < 20; round++) {
        thread_record record;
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
    watchdog_seconds = 30;
    // Taken before the start, so the monitor's task can be found as the one that is new.
    std::vector<pid_t> before = testcommon::task_ids();
    auto armed = clock_type::now();
    int32_t tid = plat::begin_thread(monitor_thread, MONITOR_STACK_SIZE, nullptr);
    ASSERT_GE(tid, 0);
    pid_t monitor = testcommon::wait_new_task(before);
    ASSERT_GE(monitor, 0);
    // Ticks at the start and a second later, then asleep in its timed wait.
    ASSERT_TRUE(testcommon::wait_until([] { return watchdog_seconds <= 28; }));
    double to_second_tick = nettest::seconds_since(armed);
    EXPECT_GE(to_second_tick, 0.9) << "ticks come faster than once a second";
    EXPECT_LT(to_second_tick, 2.5);
    ASSERT_TRUE(testcommon::wait_until([&] {
        return testcommon::blocked_in(monitor, {SYS_poll, SYS_ppoll});
    }));
    EXPECT_EQ(watchdog_seconds.load(), 28);

    run_flag = 0;
    int32_t at_stop = watchdog_seconds;
    auto start = clock_type::now();
    EXPECT_EQ(plat::DosWaitThread(&tid, plat::DCWW_WAIT), 0u);
    EXPECT_LT(nettest::seconds_since(start), 1.2);
    EXPECT_EQ(watchdog_seconds.load(), at_stop);
    watchdog_seconds = 0;

    std::vector<std::string> texts = log_texts();
    // One line is logged per tick: stopping at 28 gives 30 - 28 = 2 lines, for 29 and 28 seconds.
    ASSERT_EQ(texts.size(), static_cast<size_t>(30 - at_stop)) << nettest::joined(texts);
    for (size_t i = 0; i < texts.size(); i++)
        EXPECT_EQ(texts[i],
                  std::to_string(29 - static_cast<int>(i)) + " seconds remaining for socket -1.");
}

} // namespace
