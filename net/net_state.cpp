#include "net/net_state.h"

std::atomic<int32_t> run_flag{1};
std::atomic<int32_t> active_socket{-1};
std::atomic<int32_t> watchdog_seconds{0};

unsigned char receive_buffer[RECEIVE_BUFFER_SIZE];
int32_t receive_pos = 0;
int32_t receive_limit = 0;
