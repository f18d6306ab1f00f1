#include "platform/check_signal.h"

#include <cerrno>
#include <csignal>
#include <ctime>
#include <pthread.h>
#include <sys/signalfd.h>
#include <unistd.h>

namespace plat
{

namespace
{

constexpr int CHECK_SIGNAL = SIGUSR1;
constexpr uint64_t MILLISECONDS_PER_SECOND = 1000;
constexpr long NANOSECONDS_PER_MILLISECOND = 1000000;

sigset_t check_set;
bool check_held = false;
int check_fd = -1;

uint64_t milliseconds_now()
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * MILLISECONDS_PER_SECOND +
           static_cast<uint64_t>(now.tv_nsec / NANOSECONDS_PER_MILLISECOND);
}

} // namespace

int hold_check_signal()
{
    sigemptyset(&check_set);
    sigaddset(&check_set, CHECK_SIGNAL);
    if (pthread_sigmask(SIG_BLOCK, &check_set, nullptr) != 0) {
        signal(CHECK_SIGNAL, SIG_IGN);
        return -1;
    }
    check_held = true;
    return 0;
}

void drop_check_request()
{
    if (!check_held)
        return;
    struct timespec none = {0, 0};
    while (sigtimedwait(&check_set, nullptr, &none) == CHECK_SIGNAL) {
    }
}

int sleep_until_check_request(uint64_t milliseconds)
{
    uint64_t deadline = milliseconds_now() + milliseconds;
    for (;;) {
        uint64_t now = milliseconds_now();
        uint64_t left = deadline > now ? deadline - now : 0;
        struct timespec wait = {static_cast<time_t>(left / MILLISECONDS_PER_SECOND),
                                static_cast<long>(left % MILLISECONDS_PER_SECOND) *
                                    NANOSECONDS_PER_MILLISECOND};
        if (!check_held) {
            while (nanosleep(&wait, &wait) < 0 && errno == EINTR) {
            }
            return 0;
        }
        int taken = sigtimedwait(&check_set, nullptr, &wait);
        if (taken == CHECK_SIGNAL)
            return 1;
        if (taken < 0 && errno == EINTR)
            continue;
        return 0;
    }
}

int check_request_fd()
{
    if (check_held && check_fd < 0)
        check_fd = signalfd(-1, &check_set, SFD_NONBLOCK | SFD_CLOEXEC);
    return check_fd;
}

void take_check_request()
{
    struct signalfd_siginfo info;
    while (check_fd >= 0 &&
           read(check_fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
    }
}

} // namespace plat
