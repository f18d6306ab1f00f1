#pragma once

#include <cstdint>

// Opens the one connection in active_socket: 1 when connected, 0 after logging why not.
int32_t connect_socket(const char *host, int32_t port);
