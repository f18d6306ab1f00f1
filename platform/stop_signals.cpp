#include "platform/stop_signals.h"

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <poll.h>
#include <pthread.h>
#include <sys/signalfd.h>
#include <unistd.h>

namespace plat
{

namespace
{

void (*stop_handler)(int) = nullptr;
sigset_t stop_set;
int stop_fd = -1;

long milliseconds_now()
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

void take_stop_signal()
{
    struct signalfd_siginfo info;
    if (read(stop_fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info))
        stop_handler(static_cast<int>(info.ssi_signo));
}

// Gives the stop signals their default effect back, when no descriptor can take them.
void release_stop_signals()
{
    pthread_sigmask(SIG_UNBLOCK, &stop_set, nullptr);
}

} // namespace

// The signals are blocked everywhere and read from a descriptor, so the handler may lock, log
// and close like any other code, and a thread that waits anyway can take them: no thread is
// kept for them alone. An abort() inside the process is not caught this way: glibc unblocks
// SIGABRT for it and the process ends at once, as it should on a crash.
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
    stop_fd = signalfd(-1, &stop_set, SFD_NONBLOCK | SFD_CLOEXEC);
    if (stop_fd < 0) {
        release_stop_signals();
        return -1;
    }
    return 0;
}

void take_pending_stop()
{
    if (stop_fd >= 0)
        take_stop_signal();
}

int wait_for_stop_or_wake(int wake_fd, int timeout_ms)
{
    long deadline = timeout_ms < 0 ? 0 : milliseconds_now() + timeout_ms;
    struct pollfd fds[2] = {{wake_fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    nfds_t count = stop_fd >= 0 ? 2 : 1;
    for (;;) {
        long left = timeout_ms < 0 ? -1 : deadline - milliseconds_now();
        if (timeout_ms >= 0 && left < 0)
            left = 0;
        int n = poll(fds, count, static_cast<int>(left));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return 0;
        if (count == 2 && (fds[1].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0)
            count = 1;
        else if (count == 2 && fds[1].revents != 0)
            take_stop_signal();
        if (fds[0].revents != 0) {
            uint64_t wakes;
            ssize_t drained = read(wake_fd, &wakes, sizeof wakes);
            (void)drained;
            return 1;
        }
    }
}

} // namespace plat
