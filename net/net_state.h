#pragma once

#include <atomic>
#include <cstdint>

constexpr int RECEIVE_BUFFER_SIZE = 4096;
constexpr int32_t WATCHDOG_SECONDS = 30;

// 1 while the agent runs; the stop signal and the one-cycle rule clear it.
extern std::atomic<int32_t> run_flag;
// The one open socket, -1 when none is open.
extern std::atomic<int32_t> active_socket;
// Seconds left before the armed socket call is cancelled, 0 when none is armed.
extern std::atomic<int32_t> watchdog_seconds;

// Set by the Monitor Thread while its cancel of an expiring call is under way.
extern std::atomic<int32_t> cancel_in_flight;

// Stores the count before a blocking socket call.
void arm_watchdog();
// Stores 0 after the call; if the count had run out, waits until the Monitor Thread's cancel
// has gone out, so that it can only ever hit the call it was meant for.
void disarm_watchdog();

extern unsigned char receive_buffer[RECEIVE_BUFFER_SIZE];
extern int32_t receive_pos;
extern int32_t receive_limit;
