/*
 * Connects first; the TLS handshake starts only once that has succeeded.
 */
#include "net/connect.h"

#include "net/tls.h"

int32_t connect_secure(const char *host)
{
    if (connect_to_service(host, 0, "https", "HTTPS") == 0)
        return 0;
    return tls_handshake(host);
}
