#include "net/monitor.h"

#include "log/log.h"
#include "net/net_state.h"
#include "platform/lock.h"
#include "platform/sock.h"

int32_t monitor_tid = -1;

namespace
{

constexpr long TICK_MILLISECONDS = 1000;

plat::mutex tick_lock;
plat::condition tick_wake;
// Cleared while the main thread sleeps between cycles: no socket call can be armed then.
bool cycle_under_way = true;

void set_cycle_under_way(bool under_way)
{
    {
        plat::hold_lock hold(tick_lock);
        cycle_under_way = under_way;
    }
    tick_wake.notify_all();
}

} // namespace

void stop_monitor()
{
    {
        plat::hold_lock hold(tick_lock);
        run_flag = 0;
    }
    tick_wake.notify_all();
}

void rest_monitor()
{
    set_cycle_under_way(false);
}

void wake_monitor()
{
    set_cycle_under_way(true);
}

void monitor_thread(void *)
{
    while (run_flag != 0) {
        int32_t seconds = watchdog_seconds;
        if (seconds == 1)
            cancel_in_flight = 1;
        // From the tested value only: a countdown the main thread disarmed or re-armed stays so.
        if (seconds != 0 && watchdog_seconds.compare_exchange_strong(seconds, seconds - 1)) {
            int32_t left = seconds - 1;
            log_format(1, "%d seconds remaining for socket %d.", left, active_socket.load());
            if (left == 0) {
                int32_t handle = active_socket;
                // Logged ahead of the cancel, so it always precedes the failed call's own line.
                log_format(0, "*** ERROR - Timed out operation on socket %d.", handle);
                plat::so_cancel(handle);
            }
        }
        cancel_in_flight = 0;
        // A one-second sleep that the normal end can cut short, so the agent need not wait
        // out the tick to finish; between cycles a wait without a timer, so an idle agent
        // never wakes.
        plat::hold_lock hold(tick_lock);
        tick_wake.wait_for(tick_lock, TICK_MILLISECONDS,
                           [] { return run_flag == 0 || !cycle_under_way; });
        tick_wake.wait(tick_lock, [] { return run_flag == 0 || cycle_under_way; });
    }
}
