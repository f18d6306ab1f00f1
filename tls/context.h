#pragma once

#include <openssl/ssl.h>

// Made at start-up when TLS is on, freed between cycles and made again for the next
// handshake, so that an agent asleep holds no context (and, in a library state of its own,
// none of what the library fetched for it).
extern SSL_CTX *tls_context;

// Makes tls_context if it is not made: 1, or 0 after logging why not.
int tls_make_context();
