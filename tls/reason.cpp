/*
 * Turns what OpenSSL recorded about a failed handshake or a received alert into short words for
 * the log. The certificate's verify result is consulted before the error queue, and the queue is
 * only peeked at, so its entries stay for other readers. The queue must therefore be cleared
 * before the operation being explained, or an older error would be taken for its cause. The
 * strings returned are not the caller's to free.
 */
#include "tls/reason.h"

#include "tls/library.h"

#include <openssl/err.h>

namespace
{

struct verify_words {
    long result;
    const char *words;
};

// Several results share one wording; a result not listed here is reported as refused, with the
// library's own text as detail.
const verify_words certificate_reasons[] = {
    {X509_V_ERR_CERT_HAS_EXPIRED, "certificate expired"},
    {X509_V_ERR_CERT_NOT_YET_VALID, "certificate not yet valid"},
    {X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY, "unknown issuer"},
    {X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT, "unknown issuer"},
    {X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE, "unknown issuer"},
    {X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN, "unknown issuer"},
    {X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT, "unknown issuer"},
    {X509_V_ERR_HOSTNAME_MISMATCH, "name mismatch"},
    {X509_V_ERR_IP_ADDRESS_MISMATCH, "name mismatch"},
};

// The library's reasons for a handshake in which the two sides found no common version.
const int version_reasons[] = {
    SSL_R_UNSUPPORTED_PROTOCOL,   SSL_R_TLSV1_ALERT_PROTOCOL_VERSION,
    SSL_R_NO_PROTOCOLS_AVAILABLE, SSL_R_WRONG_SSL_VERSION,
    SSL_R_VERSION_TOO_LOW,
};

// Record-layer reasons that a reply in plain text, such as an HTTP server's, gives.
const int not_tls_reasons[] = {
    SSL_R_WRONG_VERSION_NUMBER,
    SSL_R_PACKET_LENGTH_TOO_LONG,
};

struct alert_words {
    int alert;
    const char *name;
};

// The alerts of TLS 1.2 and 1.3 by their numbers on the wire.
const alert_words alert_names[] = {
    {0, "close notify"},
    {10, "unexpected message"},
    {20, "bad record mac"},
    {21, "decryption failed"},
    {22, "record overflow"},
    {30, "decompression failure"},
    {40, "handshake failure"},
    {41, "no certificate"},
    {42, "bad certificate"},
    {43, "unsupported certificate"},
    {44, "certificate revoked"},
    {45, "certificate expired"},
    {46, "certificate unknown"},
    {47, "illegal parameter"},
    {48, "unknown ca"},
    {49, "access denied"},
    {50, "decode error"},
    {51, "decrypt error"},
    {60, "export restriction"},
    {70, "protocol version"},
    {71, "insufficient security"},
    {80, "internal error"},
    {86, "inappropriate fallback"},
    {90, "user canceled"},
    {100, "no renegotiation"},
    {109, "missing extension"},
    {110, "unsupported extension"},
    {111, "certificate unobtainable"},
    {112, "unrecognized name"},
    {113, "bad certificate status response"},
    {114, "bad certificate hash value"},
    {115, "unknown psk identity"},
    {116, "certificate required"},
    {120, "no application protocol"},
};

// An alert's number is a single byte on the wire.
constexpr int LAST_ALERT = 255;

} // namespace

// OpenSSL reports a received alert as an SSL error whose reason is SSL_AD_REASON_OFFSET, 1000,
// plus the alert's number: reason 1040 gives 40, "handshake failure". Reasons below 1000 are the
// library's own findings and give null.
const char *tls_alert_name(unsigned long error)
{
    int reason = ERR_GET_REASON(error);
    if (error == 0 || ERR_GET_LIB(error) != ERR_LIB_SSL || reason < SSL_AD_REASON_OFFSET ||
        reason > SSL_AD_REASON_OFFSET + LAST_ALERT)
        return nullptr;
    for (const alert_words &known : alert_names)
        if (known.alert == reason - SSL_AD_REASON_OFFSET)
            return known.name;
    // Still not null, so that the caller reports an alert even when its number is not in the
    // table.
    return "unknown";
}

tls_reason tls_failure_reason(const SSL *session)
{
    // Checked first because a refused certificate also queues a general error, which would say
    // less. The result stays X509_V_OK when the handshake failed before a certificate was checked.
    long verified = tls.SSL_get_verify_result(session);
    if (verified != X509_V_OK) {
        for (const verify_words &known : certificate_reasons)
            if (known.result == verified)
                return {known.words, nullptr};
        return {"certificate refused", tls.X509_verify_cert_error_string(verified)};
    }
    unsigned long error = tls.ERR_peek_error();
    // A refusal by either side gets the same words: SSL_R_TLSV1_ALERT_PROTOCOL_VERSION is 1070,
    // the peer's alert 70.
    for (int known : version_reasons)
        if (error != 0 && ERR_GET_REASON(error) == known)
            return {"protocol version refused", nullptr};
    for (int known : not_tls_reasons)
        if (error != 0 && ERR_GET_REASON(error) == known)
            return {"handshake failed", "the server's answer is not TLS"};
    const char *detail = error != 0 ? tls.ERR_reason_error_string(error) : nullptr;
    return {"handshake failed", detail != nullptr ? detail : "the server ended the connection"};
}
