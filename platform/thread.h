#pragma once

#include <cstdint>

namespace plat
{

constexpr uint32_t DCWW_WAIT = 0;
constexpr uint32_t ERROR_INVALID_THREADID = 309;

// Starts fn(arg) on a new thread with the given stack size; the thread's id, or -1 with errno
// set.
int32_t begin_thread(void (*fn)(void *), uint32_t stack_size, void *arg);
// Waits for the thread to end: 0, or an error code.
uint32_t DosWaitThread(int32_t *tid, uint32_t option);
uint32_t DosSleep(uint32_t milliseconds);

} // namespace plat
