#include "tls/tls.h"

#include "log/log.h"
#include "tls/context.h"
#include "tls/library.h"

#include <cstdlib>

SSL_CTX *tls_context = nullptr;

namespace
{

// Without a CAFILE the peer is verified against the system's trust store where the library's
// defaults (and SSL_CERT_DIR) put it, an issuer looked up there by its name's hash only when a
// chain needs one: parsing the whole bundle at start-up cost ten times the rest of a TLS
// cycle. The bundle is read only where SSL_CERT_FILE names one.
int load_system_trust(SSL_CTX *context)
{
    bool read = tls.SSL_CTX_set_default_verify_dir(context) == 1;
    if (read && secure_getenv(tls.X509_get_default_cert_file_env()) != nullptr)
        read = tls.SSL_CTX_set_default_verify_file(context) == 1;
    if (read)
        return 1;
    log_message(0, "*** ERROR - TLS: the system's trust store cannot be read.");
    return 0;
}

// The peer is verified against the CA file alone, or else against the system's trust store.
int load_trust(SSL_CTX *context, const char *cafile)
{
    if (cafile[0] == '\0')
        return load_system_trust(context);
    if (tls.SSL_CTX_load_verify_locations(context, cafile, nullptr) == 1)
        return 1;
    log_format(0, "*** ERROR - \"CAFILE\" in \"KELVRA.INI\": \"%s\" holds no usable certificate.",
               cafile);
    return 0;
}

} // namespace

int tls_start(const char *cafile)
{
    if (!load_tls_library())
        return 0;
    log_format(1, "TLS from %s.", tls.OpenSSL_version(OPENSSL_VERSION));
    SSL_CTX *context = tls.SSL_CTX_new(tls.TLS_client_method());
    if (context == nullptr) {
        log_message(0, "*** ERROR - TLS: the library cannot set up a client.");
        return 0;
    }
    if (tls.SSL_CTX_ctrl(context, SSL_CTRL_SET_MIN_PROTO_VERSION, TLS1_2_VERSION, nullptr) != 1) {
        log_message(0, "*** ERROR - TLS: the library cannot keep to TLS 1.2 or later.");
        tls.SSL_CTX_free(context);
        return 0;
    }
    // No setting turns this off: a peer that cannot be verified is never talked to.
    tls.SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
    // A server may not renegotiate mid-reply: it could switch to another certificate unseen.
    tls.SSL_CTX_set_options(context, SSL_OP_NO_RENEGOTIATION);
    if (!load_trust(context, cafile)) {
        tls.SSL_CTX_free(context);
        return 0;
    }
    tls_context = context;
    return 1;
}
