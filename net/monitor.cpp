#include "net/monitor.h"

#include "log/log.h"
#include "platform/sock.h"
#include "platform/stop_signals.h"
#include "platform/watch_state.h"

#include <atomic>
#include <cstdint>
#include <sys/eventfd.h>
#include <unistd.h>

int32_t monitor_tid = -1;

namespace
{

constexpr int TICK_MILLISECONDS = 1000;

// Written to cut the Monitor Thread's wait short: at the normal end and at a cycle's end and
// start; -1 until first needed.
std::atomic<int> wake_fd{-1};
// Cleared while the main thread sleeps between cycles: no socket call can be armed then.
std::atomic<bool> cycle_under_way{true};

int wake_descriptor()
{
    int fd = wake_fd.load();
    if (fd >= 0)
        return fd;
    int fresh = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fresh < 0)
        return -1;
    if (!wake_fd.compare_exchange_strong(fd, fresh)) {
        close(fresh);
        return fd;
    }
    return fresh;
}

void wake_up()
{
    int fd = wake_descriptor();
    uint64_t one = 1;
    if (fd >= 0 && write(fd, &one, sizeof one) < 0)
        return;
}

// Counts the exchange's seconds down; once they have run out, cancels every watched call of it.
void watch_exchange()
{
    int32_t left = exchange_seconds;
    if (left != 0 && exchange_seconds.compare_exchange_strong(left, left - 1) && left == 1) {
        note_exchange_failure(EXCHANGE_DEADLINE_PASSED);
        log_format(0, "*** ERROR - the exchange with \"%s\" passed its deadline of %d seconds.",
                   exchange_host, EXCHANGE_SECONDS);
        exchange_expired = 1;
    }
    if (exchange_expired != 0 && watchdog_seconds != 0)
        plat::so_cancel(active_socket);
}

} // namespace

void stop_monitor()
{
    run_flag = 0;
    wake_up();
}

void rest_monitor()
{
    cycle_under_way = false;
    wake_up();
}

void wake_monitor()
{
    cycle_under_way = true;
    wake_up();
}

void monitor_thread(void *)
{
    int wake = wake_descriptor();
    // A wake meant for a thread that has already ended must not cut this one's first tick short.
    uint64_t stale;
    if (wake >= 0 && read(wake, &stale, sizeof stale) < 0)
        stale = 0;
    while (run_flag != 0) {
        // Raised before anything is read, so that a call or exchange that begins meanwhile waits.
        cancel_in_flight = 1;
        int32_t seconds = watchdog_seconds;
        // From the tested value only: a countdown the main thread disarmed or re-armed stays so.
        if (seconds != 0 && watchdog_seconds.compare_exchange_strong(seconds, seconds - 1)) {
            int32_t left = seconds - 1;
            log_format(1, "%d seconds remaining for socket %d.", left, active_socket.load());
            if (left == 0) {
                int32_t handle = active_socket;
                // Logged ahead of the cancel, so it always precedes the failed call's own line.
                note_exchange_failure(EXCHANGE_TIMED_OUT);
                log_format(0, "*** ERROR - Timed out operation on socket %d.", handle);
                plat::so_cancel(handle);
            }
        }
        watch_exchange();
        cancel_in_flight = 0;
        // A one-second sleep that the normal end can cut short, so the agent need not wait
        // out the tick to finish; between cycles a wait without a timer, so an idle agent
        // never wakes. Both take the stop signals meanwhile.
        plat::wait_for_stop_or_wake(wake, TICK_MILLISECONDS);
        while (run_flag != 0 && !cycle_under_way)
            plat::wait_for_stop_or_wake(wake, wake < 0 ? TICK_MILLISECONDS : -1);
    }
}
