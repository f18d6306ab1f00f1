#include "platform/watch_state.h"

#include "platform/thread.h"

#include <cstring>

std::atomic<int32_t> run_flag{1};
std::atomic<int32_t> active_socket{-1};
std::atomic<int32_t> watchdog_seconds{0};
std::atomic<int32_t> cancel_in_flight{0};
std::atomic<int32_t> exchange_failure{EXCHANGE_NO_FAILURE};
std::atomic<int32_t> exchange_seconds{0};
std::atomic<int32_t> exchange_expired{0};
char exchange_host[EXCHANGE_HOST_SIZE];

void note_exchange_failure(exchange_failure_kind kind)
{
    int32_t none = EXCHANGE_NO_FAILURE;
    exchange_failure.compare_exchange_strong(none, kind);
}

void arm_watchdog()
{
    watchdog_seconds = WATCHDOG_SECONDS;
}

void disarm_watchdog()
{
    if (watchdog_seconds.exchange(0) != 0)
        return;
    while (cancel_in_flight != 0)
        plat::DosSleep(1);
}

namespace
{

// A tick that saw the last exchange's state must be over before the next one begins.
void wait_for_tick()
{
    while (cancel_in_flight != 0)
        plat::DosSleep(1);
}

} // namespace

void begin_exchange(const char *host)
{
    end_exchange();
    memset(exchange_host, 0, sizeof exchange_host);
    memcpy(exchange_host, host, strnlen(host, sizeof exchange_host - 1));
    exchange_failure = EXCHANGE_NO_FAILURE;
    exchange_seconds = EXCHANGE_SECONDS;
}

void end_exchange()
{
    exchange_seconds = 0;
    exchange_expired = 0;
    wait_for_tick();
}
