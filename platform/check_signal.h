#pragma once

#include <cstdint>

namespace plat
{

// SIGUSR1 asks for a check at once. It is blocked on every thread and only ever taken by the
// sleep between cycles, so it never ends the agent, and one that comes during a cycle waits
// (the kernel keeps at most one) for the sleep that follows.

// Blocks the signal; called before any thread starts, so every thread inherits the block.
// 0, or -1 when it cannot be blocked (it is then ignored).
int hold_check_signal();
// Throws away a request that came before the agent was ready to take one.
void drop_check_request();
// Sleeps for milliseconds, or until a check is asked for: 1 when asked, 0 when the time is up.
int sleep_until_check_request(uint64_t milliseconds);
// A descriptor that turns readable when a check is asked for, for a sleep that waits on more
// than the clock; -1 when there is none. Reading it takes the request.
int check_request_fd();
// Takes a request that check_request_fd() showed.
void take_check_request();

} // namespace plat
