#pragma once

// The TLS layer's only way in. It sits under the buffered socket I/O, which calls it for the
// bytes of a secured connection, and itself calls only the socket primitives and the watchdog.

#include <cstdint>

// Results of tls_send() and tls_recv() beyond those of plat::send() and plat::recv(): a failure
// of the TLS layer itself, already logged.
constexpr int TLS_FAILED = -2;

// Loads the library and sets up the one context: TLS 1.2 or later, the peer verified against
// the CA file, or the system's trust store when it is empty. 1, or 0 after logging why not.
// The CA file's name is kept, not copied, for the context made again after tls_rest().
int tls_start(const char *cafile);
// Runs the handshake on active_socket as one watched step: 1, or 0 after logging why not, with
// the socket closed.
int32_t tls_handshake(const char *host);
// True while the open connection speaks TLS.
bool tls_in_use();
// As plat::send() and plat::recv() on the open TLS connection, each one watched step.
int tls_send(const char *bytes, int count);
int tls_recv(char *buffer, int size);
// Ends the TLS session, if one is open; the caller closes the socket.
void tls_end();
// Between cycles: lets the context go, with what the library fetched and cached for it, and
// gives the freed memory back to the system; the next handshake makes the context again,
// reading the trust afresh. An agent asleep holds only the loaded library.
void tls_rest();
