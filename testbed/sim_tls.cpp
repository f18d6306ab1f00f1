/*
 * Sets up an OpenSSL server context and puts the library's queued errors into words. The set-up is
 * a chain in which each step runs only if those before it succeeded, and step names the one that
 * failed for the message. On success the caller owns the context and releases it with
 * SSL_CTX_free.
 */
#include "testbed/sim_tls.h"

#include <cstdio>
#include <openssl/err.h>

namespace
{

constexpr size_t DETAIL_SIZE = 256;

} // namespace

void sim_tls_error(char *text, size_t size, const char *fallback)
{
    unsigned long code = ERR_get_error();
    if (code == 0)
        snprintf(text, size, "%s", fallback);
    else
        ERR_error_string_n(code, text, size);
    // Leftover errors would otherwise be reported as the cause of a later, unrelated failure.
    ERR_clear_error();
}

SSL_CTX *sim_tls_context(const char *cert_path, const char *key_path, sim_tls_protocols protocols,
                         char *why, size_t why_size)
{
    SSL_CTX *context = SSL_CTX_new(TLS_server_method());
    if (context == nullptr) {
        sim_tls_error(why, why_size, "SSL_CTX_new failed");
        return nullptr;
    }
    bool old_protocols = protocols == TLS_OLD_ONLY;
    int low = old_protocols ? TLS1_VERSION : TLS1_2_VERSION;
    // A maximum of 0 means the highest version the library supports.
    int high = old_protocols ? TLS1_1_VERSION : protocols == TLS_12_ONLY ? TLS1_2_VERSION : 0;
    const char *step = "choosing the protocol versions";
    int ok =
        SSL_CTX_set_min_proto_version(context, low) && SSL_CTX_set_max_proto_version(context, high);
    // Level 1 and up refuse the SHA-1 signatures that TLS 1.0 and 1.1 handshakes rest on.
    if (ok && old_protocols && !(ok = SSL_CTX_set_cipher_list(context, "DEFAULT:@SECLEVEL=0")))
        step = "setting security level 0";
    if (ok && !(ok = SSL_CTX_use_certificate_chain_file(context, cert_path)))
        step = cert_path;
    if (ok && !(ok = SSL_CTX_use_PrivateKey_file(context, key_path, SSL_FILETYPE_PEM)))
        step = key_path;
    // Both files may load well and still not belong together.
    if (ok && !(ok = SSL_CTX_check_private_key(context)))
        step = "matching the key to the certificate";
    if (!ok) {
        char detail[DETAIL_SIZE];
        // Fetches the detail before the context is freed, while the queue still holds the failed
        // step's error.
        sim_tls_error(detail, sizeof detail, "no detail");
        snprintf(why, why_size, "TLS set-up, %s: %s", step, detail);
        SSL_CTX_free(context);
        return nullptr;
    }
    // No session tickets or cache: every connection makes a whole handshake.
    SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_num_tickets(context, 0);
    return context;
}
