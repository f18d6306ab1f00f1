#pragma once

#include <csignal>

namespace plat
{

// Linux has no break signal; SIGQUIT (Ctrl+\) stands in for it.
constexpr int SIGBREAK = SIGQUIT;

// Takes abort, break, interrupt and termination request off every thread and hands each one
// to handler(signal) on a thread of its own; the handler runs in normal thread context.
int install_stop_handler(void (*handler)(int));

} // namespace plat
