#pragma once

#include <cstdint>

// Opens the one connection in active_socket: 1 when connected, 0 after logging why not.
int32_t connect_socket(const char *host, int32_t port);
// As connect_socket(), with a port of 0 meaning the named service's port.
int32_t connect_to_service(const char *host, int32_t port, const char *service_name,
                           const char *protocol_name);
// Connects to the host's "https" port and completes a verified TLS handshake: 1, or 0 after
// logging why not, with nothing sent but the handshake.
int32_t connect_secure(const char *host);
