#pragma once

#include <openssl/ssl.h>

// Why the library ended a handshake with an error: words, and the library's own detail or null.
struct tls_reason {
    const char *words;
    const char *detail;
};

tls_reason tls_failure_reason(const SSL *session);
// The name of the alert that a library error reports as received from the peer, else null.
const char *tls_alert_name(unsigned long error);
