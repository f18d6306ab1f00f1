#pragma once

#include <cstdint>

// One HTTP/1.0 GET exchange: the reply's status code, or 0 when there was none.
int32_t transact(const char *host, const char *path);
// True when the host is the IP-check host, told by its first seven characters.
bool is_checkip_host(const char *host);
