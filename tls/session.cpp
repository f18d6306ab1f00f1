#include "tls/tls.h"

#include "log/log.h"
#include "platform/sock.h"
#include "platform/watch_state.h"
#include "tls/context.h"
#include "tls/library.h"
#include "tls/reason.h"

#include <arpa/inet.h>
#include <cerrno>
#include <openssl/err.h>

namespace
{

constexpr int SUBJECT_SIZE = 256;
constexpr int PEER_NAME_SIZE = 256;

// The one TLS session, on active_socket, or null; after a fatal error no close is sent.
SSL *session = nullptr;
bool session_broken = false;
char peer_name[PEER_NAME_SIZE];
// Set when the library has refused the server's request to renegotiate, as it always does.
bool renegotiation_refused = false;

void free_session()
{
    tls.SSL_free(session);
    session = nullptr;
    session_broken = false;
    renegotiation_refused = false;
}

// The library refuses with a warning alert and would read on; the agent ends the exchange.
void note_alert_sent(const SSL *, int where, int value)
{
    if ((where & SSL_CB_WRITE_ALERT) != 0 && (value & 0xFF) == SSL_AD_NO_RENEGOTIATION)
        renegotiation_refused = true;
}

// A handshake that failed leaves neither the session nor its connection open.
void drop_connection()
{
    if (session != nullptr) {
        session_broken = true;
        tls_end();
    }
    int32_t handle = active_socket.exchange(-1);
    if (handle != -1)
        plat::soclose(handle);
}

// Waits through the poll-and-cancel path for what the library asked for: true to try again.
bool wait_for_library(int error)
{
    if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE)
        return false;
    return plat::so_wait(active_socket, error == SSL_ERROR_WANT_WRITE) == 0;
}

void log_secured(const char *host)
{
    char subject[SUBJECT_SIZE] = "";
    X509 *certificate = tls.SSL_get1_peer_certificate(session);
    if (certificate != nullptr) {
        tls.X509_NAME_oneline(tls.X509_get_subject_name(certificate), subject, sizeof subject);
        tls.X509_free(certificate);
    }
    log_format(1, "Secured connection to \"%s\": %s, cipher %s, certificate subject \"%s\".", host,
               tls.SSL_get_version(session),
               tls.SSL_CIPHER_get_name(tls.SSL_get_current_cipher(session)), subject);
}

// A failed read or write after the handshake: the platform's code, or TLS_FAILED after saying why.
int session_failure(int result, int error, const char *function)
{
    session_broken = true;
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE)
        return -1;
    if (error == SSL_ERROR_SYSCALL && errno != 0) {
        plat::set_sock_errno(plat::bsd_error_code(errno));
        return -1;
    }
    // The error queue first: a read that returns 0 may end in an alert as well as a bare close.
    unsigned long reason = tls.ERR_peek_error();
    const char *alert = tls_alert_name(reason);
    if (renegotiation_refused) {
        log_format(0,
                   "*** ERROR in %s - TLS with \"%s\": the server asked to renegotiate, which is "
                   "refused.",
                   function, peer_name);
    } else if (alert != nullptr) {
        note_exchange_failure(EXCHANGE_TLS_ALERT);
        log_format(0, "*** ERROR in %s - TLS with \"%s\": the server sent the alert \"%s\".",
                   function, peer_name, alert);
    } else if (result == 0 || ERR_GET_REASON(reason) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
        log_format(0, "*** ERROR in %s - TLS with \"%s\" ended without its closing message.",
                   function, peer_name);
    } else {
        const char *words = tls.ERR_reason_error_string(reason);
        log_format(0, "*** ERROR in %s - TLS with \"%s\": %s.", function, peer_name,
                   words != nullptr ? words : "the connection failed");
    }
    return TLS_FAILED;
}

// A name goes out as SNI and the certificate must be for it; an address, which SNI may not
// carry, must be among the certificate's addresses.
bool expect_peer(const char *host)
{
    struct in6_addr literal;
    if (plat::inet_addr(host) != INADDR_NONE || inet_pton(AF_INET6, host, &literal) == 1)
        return tls.X509_VERIFY_PARAM_set1_ip_asc(tls.SSL_get0_param(session), host) == 1;
    // The names are the subjectAltName's alone, and a wildcard stands for a whole label.
    tls.X509_VERIFY_PARAM_set_hostflags(tls.SSL_get0_param(session),
                                        X509_CHECK_FLAG_NEVER_CHECK_SUBJECT |
                                            X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    return tls.SSL_ctrl(session, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
                        const_cast<char *>(host)) == 1 &&
           tls.SSL_set1_host(session, host) == 1;
}

} // namespace

bool tls_in_use()
{
    return session != nullptr;
}

int32_t tls_handshake(const char *host)
{
    if (!tls_make_context()) {
        drop_connection();
        return 0;
    }
    session = tls.SSL_new(tls_context);
    if (session == nullptr) {
        log_format(0, "*** ERROR in tls_handshake() - TLS with \"%s\": no memory for a session.",
                   host);
        drop_connection();
        return 0;
    }
    copy_text(peer_name, sizeof peer_name, host);
    // The request follows the handshake's last flight at once: waiting for that flight's
    // acknowledgement would add the peer's delayed acknowledgement to every exchange.
    plat::so_nodelay(active_socket);
    tls.SSL_set_info_callback(session, note_alert_sent);
    if (tls.SSL_set_fd(session, active_socket) != 1 || !expect_peer(host)) {
        log_format(0,
                   "*** ERROR in tls_handshake() - TLS with \"%s\": the session cannot be set up.",
                   host);
        drop_connection();
        return 0;
    }
    tls.ERR_clear_error();

    int result;
    int error = SSL_ERROR_NONE;
    bool cut_short = false;
    arm_watchdog();
    plat::so_begin_call(active_socket);
    for (;;) {
        errno = 0;
        result = tls.SSL_connect(session);
        if (result == 1)
            break;
        error = tls.SSL_get_error(session, result);
        if (wait_for_library(error))
            continue;
        cut_short = error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE;
        break;
    }
    disarm_watchdog();

    if (result == 1 && tls.SSL_get_verify_result(session) == X509_V_OK) {
        log_secured(host);
        return 1;
    }
    if (result == 1) {
        note_exchange_failure(EXCHANGE_TLS_REFUSED);
        log_format(0, "*** ERROR in tls_handshake() - TLS with \"%s\": certificate refused.", host);
    } else if (cut_short || (error == SSL_ERROR_SYSCALL && errno != 0)) {
        int code = cut_short ? plat::sock_errno() : plat::bsd_error_code(errno);
        log_format(0, "*** ERROR %d in tls_handshake() - TLS with \"%s\": handshake failed.", code,
                   host);
    } else {
        note_exchange_failure(EXCHANGE_TLS_REFUSED);
        tls_reason why = tls_failure_reason(session);
        if (why.detail != nullptr)
            log_format(0, "*** ERROR in tls_handshake() - TLS with \"%s\": %s (%s).", host,
                       why.words, why.detail);
        else
            log_format(0, "*** ERROR in tls_handshake() - TLS with \"%s\": %s.", host, why.words);
    }
    drop_connection();
    return 0;
}

int tls_send(const char *bytes, int count)
{
    plat::so_begin_call(active_socket);
    for (;;) {
        errno = 0;
        tls.ERR_clear_error();
        int sent = tls.SSL_write(session, bytes, count);
        if (sent > 0)
            return sent;
        int error = tls.SSL_get_error(session, sent);
        if (!wait_for_library(error))
            return session_failure(sent, error, "soputs()");
    }
}

int tls_recv(char *buffer, int size)
{
    plat::so_begin_call(active_socket);
    for (;;) {
        errno = 0;
        tls.ERR_clear_error();
        int received = tls.SSL_read(session, buffer, size);
        // A server that asks to renegotiate mid-reply is not talked to any further.
        if (renegotiation_refused)
            return session_failure(received, SSL_ERROR_SSL, "sogetc()");
        if (received > 0)
            return received;
        int error = tls.SSL_get_error(session, received);
        if (error == SSL_ERROR_ZERO_RETURN)
            return 0;
        if (!wait_for_library(error))
            return session_failure(received, error, "sogetc()");
    }
}

void tls_end()
{
    if (session == nullptr)
        return;
    // One try at the closing message, without waiting for the peer's.
    if (!session_broken)
        tls.SSL_shutdown(session);
    free_session();
}
