#pragma once

#include <csignal>

namespace plat
{

// Linux has no break signal; SIGQUIT (Ctrl+\) stands in for it.
constexpr int SIGBREAK = SIGQUIT;

// Takes abort, break, interrupt and termination request off every thread. From then on each one
// waits until a thread waits in wait_for_stop_or_wake(), which hands it to handler(signal) in
// normal thread context. 0, or -1 when they could not be taken off (they keep their default
// effect).
int install_stop_handler(void (*handler)(int));
// Hands a stop signal that is waiting to the handler (which does not return); returns at once
// when none is.
void take_pending_stop();
// Waits up to timeout_ms (-1: without a timer) for wake_fd, an eventfd, to be written, and
// takes any stop signal meanwhile (the handler does not return). 1 when woken, 0 when the
// time is up.
int wait_for_stop_or_wake(int wake_fd, int timeout_ms);

} // namespace plat
