#include "net/net_state.h"

#include "platform/thread.h"

std::atomic<int32_t> run_flag{1};
std::atomic<int32_t> active_socket{-1};
std::atomic<int32_t> watchdog_seconds{0};
std::atomic<int32_t> cancel_in_flight{0};
std::atomic<int32_t> exchange_failure{EXCHANGE_NO_FAILURE};

unsigned char receive_buffer[RECEIVE_BUFFER_SIZE];
int32_t receive_pos = 0;
int32_t receive_limit = 0;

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
