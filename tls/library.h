/*
 * Keeps one list of the OpenSSL functions that are called through pointers and expands it with
 * different macros: here into a struct with one pointer member per function, in load_tls_library()
 * into one symbol lookup per function. A call then reads tls.SSL_read(...), much as if the library
 * were linked. A function has to be in the list before code can call it this way, and that one
 * entry is enough to declare it, look it up and make loading fail where it is absent. The headers
 * still supply the types and constants at compile time.
 */
#pragma once

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

// The agent is not linked against OpenSSL: loading it costs several times a plain cycle, so it
// is opened only when TLS is on. The declarations give each pointer its exact type.
#define TLS_LIBRARY_FUNCTIONS(F)                                                                   \
    F(OpenSSL_version)                                                                             \
    F(TLS_client_method)                                                                           \
    F(OPENSSL_init_ssl)                                                                            \
    F(OSSL_PROVIDER_do_all)                                                                        \
    F(OSSL_PROVIDER_get0_name)                                                                     \
    F(EVP_default_properties_is_fips_enabled)                                                      \
    F(OSSL_LIB_CTX_new)                                                                            \
    F(OSSL_LIB_CTX_free)                                                                           \
    F(SSL_CTX_new_ex)                                                                              \
    F(SSL_CTX_free)                                                                                \
    F(SSL_CTX_ctrl)                                                                                \
    F(SSL_CTX_set_verify)                                                                          \
    F(SSL_CTX_set_options)                                                                         \
    F(SSL_set_info_callback)                                                                       \
    F(X509_VERIFY_PARAM_set_hostflags)                                                             \
    F(SSL_CTX_set_default_verify_dir)                                                              \
    F(SSL_CTX_set_default_verify_file)                                                             \
    F(X509_get_default_cert_file_env)                                                              \
    F(SSL_CTX_load_verify_locations)                                                               \
    F(SSL_new)                                                                                     \
    F(SSL_free)                                                                                    \
    F(SSL_set_fd)                                                                                  \
    F(SSL_ctrl)                                                                                    \
    F(SSL_set1_host)                                                                               \
    F(SSL_get0_param)                                                                              \
    F(X509_VERIFY_PARAM_set1_ip_asc)                                                               \
    F(SSL_connect)                                                                                 \
    F(SSL_read)                                                                                    \
    F(SSL_write)                                                                                   \
    F(SSL_shutdown)                                                                                \
    F(SSL_get_error)                                                                               \
    F(SSL_get_verify_result)                                                                       \
    F(SSL_get_version)                                                                             \
    F(SSL_get_current_cipher)                                                                      \
    F(SSL_CIPHER_get_name)                                                                         \
    F(SSL_get1_peer_certificate)                                                                   \
    F(X509_get_subject_name)                                                                       \
    F(X509_NAME_oneline)                                                                           \
    F(X509_free)                                                                                   \
    F(X509_verify_cert_error_string)                                                               \
    F(ERR_peek_error)                                                                              \
    F(ERR_clear_error)                                                                             \
    F(ERR_reason_error_string)

// For SSL_free this declares void (*SSL_free)(SSL *). The :: picks the header's function rather
// than the member of the same name, and decltype takes its type without using the symbol, so
// nothing has to be linked. An entry must be a declared function: SSL_CTX_set_min_proto_version,
// for one, is a header macro over SSL_CTX_ctrl and would not compile here, so callers pass the
// command to SSL_CTX_ctrl themselves.
#define TLS_LIBRARY_POINTER(name) decltype(&::name) name;
// The members are plain function pointers and nothing else, so the global starts with all of them
// null and a failed load can zero the struct with memset. Functions of libcrypto, such as
// ERR_peek_error, sit beside those of libssl: a dlsym lookup through the libssl handle also
// searches the libraries it depends on. The order of the list matters only for which absent
// function is logged, the first one.
struct tls_library_functions {
    TLS_LIBRARY_FUNCTIONS(TLS_LIBRARY_POINTER)
};
#undef TLS_LIBRARY_POINTER

// The library's soname: the major version the headers above describe.
constexpr char TLS_LIBRARY_NAME[] = "libssl.so.3";

// Filled by load_tls_library(); unusable before it has returned 1.
extern tls_library_functions tls;

// Opens the library and finds every function: 1, or 0 after logging why not.
int load_tls_library();
