#pragma once

#include <cstdint>

constexpr uint32_t MONITOR_STACK_SIZE = 32678;

// The Monitor Thread's id, -1 before it is started.
extern int32_t monitor_tid;

void monitor_thread(void *unused);
// Clears run_flag and wakes the Monitor Thread, which then ends at once.
void stop_monitor();
// Between cycles: the Monitor Thread stops ticking and waits, without a timer, for
// wake_monitor() at the next cycle's start (or for stop_monitor()). Ticking or resting, it is
// the thread that takes the stop signals, once install_stop_handler() has taken them off.
void rest_monitor();
void wake_monitor();
