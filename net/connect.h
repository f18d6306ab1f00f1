#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/socket.h>

// The address families a connection may use, in the order tried: the host's records of the
// first, or when it has none, of the second. The agent sets it before each exchange.
constexpr int32_t FAMILIES_IPV4 = 0;
constexpr int32_t FAMILIES_IPV6 = 1;
constexpr int32_t FAMILIES_IPV4_THEN_IPV6 = 2;
constexpr int32_t FAMILIES_IPV6_THEN_IPV4 = 3;
extern int32_t connect_families;

// Opens the one connection in active_socket: 1 when connected, 0 after logging why not.
int32_t connect_socket(const char *host, int32_t port);
// As connect_socket(), with a port of 0 meaning the named service's port.
int32_t connect_to_service(const char *host, int32_t port, const char *service_name,
                           const char *protocol_name);
// Connects to the host's port (0: its "https" port) and completes a verified TLS handshake: 1,
// or 0 after logging why not, with nothing sent but the handshake.
int32_t connect_secure(const char *host, int32_t port);
// The host's address in the first family of connect_families that has one: a literal of that
// family, else its first record of it; an address is never looked up as a name, in either
// family. Sets the family, the address and its text; false after logging that there is none.
bool resolve_peer(const char *host, struct sockaddr_storage *peer, char *text, size_t text_size);
