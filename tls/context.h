#pragma once

#include <openssl/ssl.h>

// Set once at start-up when TLS is on, and kept for the whole run.
extern SSL_CTX *tls_context;
