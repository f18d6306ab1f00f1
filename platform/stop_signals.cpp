#include "platform/stop_signals.h"

#include <cerrno>
#include <pthread.h>

namespace plat
{

namespace
{

void (*stop_handler)(int) = nullptr;
sigset_t stop_set;

void *wait_for_stop(void *)
{
    for (;;) {
        int signal_number = 0;
        if (sigwait(&stop_set, &signal_number) == 0)
            stop_handler(signal_number);
    }
    return nullptr;
}

} // namespace

// The signals are blocked everywhere and taken synchronously, so the handler may lock, log and
// close like any other code. An abort() inside the process is not caught this way: glibc
// unblocks SIGABRT for it and the process ends with a core dump, as it should on a crash.
int install_stop_handler(void (*handler)(int))
{
    stop_handler = handler;
    sigemptyset(&stop_set);
    sigaddset(&stop_set, SIGABRT);
    sigaddset(&stop_set, SIGBREAK);
    sigaddset(&stop_set, SIGINT);
    sigaddset(&stop_set, SIGTERM);
    if (pthread_sigmask(SIG_BLOCK, &stop_set, nullptr) != 0)
        return -1;
    pthread_t waiter;
    if (pthread_create(&waiter, nullptr, wait_for_stop, nullptr) != 0) {
        // With no thread to take them, the signals keep their default effect: they end the agent.
        pthread_sigmask(SIG_UNBLOCK, &stop_set, nullptr);
        return -1;
    }
    pthread_detach(waiter);
    return 0;
}

} // namespace plat
