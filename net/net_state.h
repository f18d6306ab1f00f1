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

extern unsigned char receive_buffer[RECEIVE_BUFFER_SIZE];
extern int32_t receive_pos;
extern int32_t receive_limit;
