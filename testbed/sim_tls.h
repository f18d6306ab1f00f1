#pragma once

#include "testbed/sim_options.h"

#include <cstddef>
#include <openssl/ssl.h>

// A server context with the PEM chain and key offering the given versions; TLS 1.0 and 1.1 at
// security level 0, which those need. Null with a reason.
SSL_CTX *sim_tls_context(const char *cert_path, const char *key_path, sim_tls_protocols protocols,
                         char *why, size_t why_size);

// The library's first queued error in words (then clears the queue), or fallback.
void sim_tls_error(char *text, size_t size, const char *fallback);
