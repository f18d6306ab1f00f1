#pragma once

// The server end for the socket targets: one connection per input on 127.0.0.1.

#include <cstddef>
#include <cstdint>

namespace fuzz
{

// Opens the listener and starts its thread; the port, in host order.
int32_t start_peer();
// The bytes to send on the next connection; they must stay valid until finish_peer().
void offer_reply(const uint8_t *bytes, size_t count, bool read_request_first);
// Waits until the peer has closed the connection it took.
void finish_peer();
// connect_socket() to the peer, with the connection set to end in a reset, not TIME_WAIT.
void connect_to_peer(int32_t port);

} // namespace fuzz
