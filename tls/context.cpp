#include "tls/tls.h"

#include "log/log.h"
#include "tls/context.h"
#include "tls/library.h"

#include <cstdlib>
#include <cstring>
#include <malloc.h>

SSL_CTX *tls_context = nullptr;

namespace
{

// Whether the context gets library state of its own, so that the algorithms it fetched go with
// it; the library's default state keeps them until the process ends.
bool own_state = false;
OSSL_LIB_CTX *library_context = nullptr;
const char *cafile_path = "";

int count_other_provider(OSSL_PROVIDER *provider, void *others)
{
    if (strcmp(tls.OSSL_PROVIDER_get0_name(provider), "default") != 0)
        ++*static_cast<int *>(others);
    return 1;
}

// State of the agent's own starts from the library's defaults: right unless the system's
// OpenSSL configuration chose providers or FIPS algorithms, which only the default state keeps.
bool system_state_is_default()
{
    int others = 0;
    tls.OSSL_PROVIDER_do_all(nullptr, count_other_provider, &others);
    return others == 0 && tls.EVP_default_properties_is_fips_enabled(nullptr) == 0;
}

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
int load_trust(SSL_CTX *context)
{
    if (cafile_path[0] == '\0')
        return load_system_trust(context);
    if (tls.SSL_CTX_load_verify_locations(context, cafile_path, nullptr) == 1)
        return 1;
    log_format(0, "*** ERROR - \"CAFILE\" in \"KELVRA.INI\": \"%s\" holds no usable certificate.",
               cafile_path);
    return 0;
}

void free_context()
{
    tls.SSL_CTX_free(tls_context);
    tls_context = nullptr;
    tls.OSSL_LIB_CTX_free(library_context);
    library_context = nullptr;
}

} // namespace

int tls_make_context()
{
    if (tls_context != nullptr)
        return 1;
    if (own_state)
        library_context = tls.OSSL_LIB_CTX_new();
    if (library_context != nullptr || !own_state)
        tls_context = tls.SSL_CTX_new_ex(library_context, nullptr, tls.TLS_client_method());
    if (tls_context == nullptr) {
        log_message(0, "*** ERROR - TLS: the library cannot set up a client.");
        free_context();
        return 0;
    }
    // The system's configuration may set a higher floor than TLS 1.2, which stays.
    long floor = tls.SSL_CTX_ctrl(tls_context, SSL_CTRL_GET_MIN_PROTO_VERSION, 0, nullptr);
    if (floor < TLS1_2_VERSION && tls.SSL_CTX_ctrl(tls_context, SSL_CTRL_SET_MIN_PROTO_VERSION,
                                                   TLS1_2_VERSION, nullptr) != 1) {
        log_message(0, "*** ERROR - TLS: the library cannot keep to TLS 1.2 or later.");
        free_context();
        return 0;
    }
    // No setting turns this off: a peer that cannot be verified is never talked to.
    tls.SSL_CTX_set_verify(tls_context, SSL_VERIFY_PEER, nullptr);
    // A server may not renegotiate mid-reply: it could switch to another certificate unseen.
    tls.SSL_CTX_set_options(tls_context, SSL_OP_NO_RENEGOTIATION);
    if (!load_trust(tls_context)) {
        free_context();
        return 0;
    }
    return 1;
}

int tls_start(const char *cafile)
{
    if (!load_tls_library())
        return 0;
    log_format(1, "TLS from %s.", tls.OpenSSL_version(OPENSSL_VERSION));
    if (tls.OPENSSL_init_ssl(0, nullptr) != 1) {
        log_message(0, "*** ERROR - TLS: the library cannot start.");
        return 0;
    }
    own_state = system_state_is_default();
    cafile_path = cafile;
    return tls_make_context();
}

void tls_rest()
{
    free_context();
    malloc_trim(0);
}
