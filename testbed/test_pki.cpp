/*
 * Makes certificates and keys for TLS tests and can put a certificate file in place as the
 * system's trust store. make_test_pki turns the server names into subject alternative names,
 * creates two authorities, then issues one leaf for each row of LEAVES, signed by an authority or
 * by itself. The first failure stops the work and leaves its reason in why. The authorities' keys
 * stay in memory and are freed at the end, so no further leaf can be issued from the files.
 * install_trust_store is a separate step that mounts over a system directory and needs the right
 * to do so.
 */
#include "testbed/test_pki.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

constexpr size_t PATH_SIZE = 4096;
constexpr size_t SAN_SIZE = 4096;
constexpr size_t ERROR_TEXT_SIZE = 256;
constexpr size_t PIECE_SIZE = 4096;
constexpr size_t HASH_NAME_SIZE = 24; // the hex digits of an unsigned long
constexpr long DAY = 24L * 60 * 60;

struct validity {
    long from_days; // relative to now
    long to_days;
};

enum leaf_issuer { BY_TRUSTED, BY_OTHER, BY_ITSELF };

// The names a leaf is for.
enum leaf_names { ALL_NAMES, WRONG_NAME, COMMON_NAME_ONLY, PARTIAL_WILDCARD, WILDCARD };

struct leaf_plan {
    const char *file; // base name: .pem and .key
    validity valid;
    leaf_names names;
    leaf_issuer issuer;
    const char *chain_file; // when not null, also written with its issuer after it
};

// Begins before now, so a clock that runs a little slow still finds the authority valid.
const validity CA_VALIDITY = {-2, 365};
// Each row after "good" changes one of validity, names or issuer, so a rejected handshake points
// to that one cause. A BY_ITSELF row must keep chain_file null, because make_leaf takes the second
// certificate of a chain from the authority.
const leaf_plan LEAVES[] = {
    {"good", {-1, 30}, ALL_NAMES, BY_TRUSTED, nullptr},
    {"expired", {-30, -1}, ALL_NAMES, BY_TRUSTED, nullptr},
    {"future", {30, 60}, ALL_NAMES, BY_TRUSTED, nullptr},
    {"wrongname", {-1, 30}, WRONG_NAME, BY_TRUSTED, nullptr},
    {"stranger", {-1, 30}, ALL_NAMES, BY_OTHER, "stranger-chain"},
    {"selfsigned", {-1, 30}, ALL_NAMES, BY_ITSELF, nullptr},
    {"cnonly", {-1, 30}, COMMON_NAME_ONLY, BY_TRUSTED, nullptr},
    {"partialwild", {-1, 30}, PARTIAL_WILDCARD, BY_TRUSTED, nullptr},
    {"wildcard", {-1, 30}, WILDCARD, BY_TRUSTED, nullptr},
};

// Returns 0 so that callers can fail and return in one statement. The rest of the error queue is
// dropped, or it would turn up in a later message.
int fail(char *why, size_t why_size, const char *what)
{
    char detail[ERROR_TEXT_SIZE] = "no detail";
    unsigned long code = ERR_get_error();
    if (code != 0)
        ERR_error_string_n(code, detail, sizeof detail);
    ERR_clear_error();
    snprintf(why, why_size, "%s: %s", what, detail);
    return 0;
}

// Adds one extension given in the text form of OpenSSL's configuration files. The context supplies
// the certificates from which values such as "hash" and "keyid" are worked out.
int add_extension(X509 *cert, X509 *issuer, int nid, const char *value)
{
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION *extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    if (extension == nullptr)
        return 0;
    int ok = X509_add_ext(cert, extension, -1);
    // X509_add_ext stores a copy, so this one is freed whether or not it succeeded.
    X509_EXTENSION_free(extension);
    return ok;
}

// The issuer's certificate and key; both null for a self-signed authority.
X509 *make_cert(EVP_PKEY *key, const char *common_name, validity valid, long serial, X509 *issuer,
                EVP_PKEY *issuer_key, const char *san, bool is_ca)
{
    X509 *cert = X509_new();
    if (cert == nullptr)
        return nullptr;
    // Points into the certificate: entries added to it change the subject directly, and it must
    // not be freed.
    X509_NAME *name = X509_get_subject_name(cert);
    // The validity is set relative to now: from_days of -1 puts the start 86400 seconds back.
    int ok =
        X509_set_version(cert, X509_VERSION_3) &&
        ASN1_INTEGER_set(X509_get_serialNumber(cert), serial) &&
        X509_gmtime_adj(X509_getm_notBefore(cert), valid.from_days * DAY) != nullptr &&
        X509_gmtime_adj(X509_getm_notAfter(cert), valid.to_days * DAY) != nullptr &&
        X509_set_pubkey(cert, key) &&
        X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char *>("KELVRA tests"), -1, -1,
                                   0) &&
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char *>(common_name), -1, -1, 0);
    // A self-signed certificate names itself as issuer, which works only because its subject was
    // filled in above.
    X509 *signer = issuer != nullptr ? issuer : cert;
    ok = ok && X509_set_issuer_name(cert, X509_get_subject_name(signer));
    // Needs the public key set above, and must come before the authority key identifier, which is
    // taken from the signer's subject key identifier; in a self-signed leaf the signer is this
    // same certificate.
    ok = ok && add_extension(cert, signer, NID_subject_key_identifier, "hash");
    if (is_ca) {
        ok = ok && add_extension(cert, signer, NID_basic_constraints, "critical,CA:TRUE") &&
             add_extension(cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        ok = ok && add_extension(cert, signer, NID_basic_constraints, "critical,CA:FALSE") &&
             add_extension(cert, signer, NID_authority_key_identifier, "keyid") &&
             add_extension(cert, signer, NID_key_usage, "critical,digitalSignature") &&
             add_extension(cert, signer, NID_ext_key_usage, "serverAuth") &&
             (san == nullptr || add_extension(cert, signer, NID_subject_alt_name, san));
    }
    // Signing comes last because the signature covers everything set before. X509_sign returns the
    // signature's length, hence the comparison with 0.
    ok = ok && X509_sign(cert, issuer_key != nullptr ? issuer_key : key, EVP_sha256()) > 0;
    if (!ok) {
        X509_free(cert);
        return nullptr;
    }
    return cert;
}

// path must point to PATH_SIZE bytes, as the size is not passed. A path that would be cut is
// refused.
int in_dir(char *path, const char *dir, const char *name, const char *suffix)
{
    int n = snprintf(path, PATH_SIZE, "%s/%s%s", dir, name, suffix);
    return n > 0 && static_cast<size_t>(n) < PATH_SIZE;
}

// Writes the leaf before its issuer, the order a server's chain file needs; second may be null.
int write_certs(const char *path, X509 *first, X509 *second)
{
    FILE *file = fopen(path, "w");
    if (file == nullptr)
        return 0;
    int ok = PEM_write_X509(file, first) && (second == nullptr || PEM_write_X509(file, second));
    // fclose stands first so that the file is closed even after a failed write, and an error in
    // flushing counts as well.
    return fclose(file) == 0 && ok;
}

int write_key(const char *path, EVP_PKEY *key)
{
    FILE *file = fopen(path, "w");
    if (file == nullptr)
        return 0;
    // Without a cipher the key is written unencrypted, so a server can load it with no passphrase.
    int ok = PEM_write_PrivateKey(file, key, nullptr, nullptr, 0, nullptr, nullptr);
    return fclose(file) == 0 && ok;
}

struct authority {
    EVP_PKEY *key;
    X509 *cert;
};

// On failure, whatever was made stays in ca for the caller to free; the certificate is set to null
// first so that this holds after an early return too.
int make_authority(const char *dir, const char *file, const char *common_name, long serial,
                   authority *ca, char *why, size_t why_size)
{
    char path[PATH_SIZE];
    ca->cert = nullptr;
    ca->key = EVP_EC_gen("P-256");
    if (ca->key == nullptr)
        return fail(why, why_size, "generating an authority key");
    ca->cert =
        make_cert(ca->key, common_name, CA_VALIDITY, serial, nullptr, nullptr, nullptr, true);
    if (ca->cert == nullptr)
        return fail(why, why_size, "making the authority certificate");
    if (!in_dir(path, dir, file, ".pem") || !write_certs(path, ca->cert, nullptr)) {
        snprintf(why, why_size, "cannot write %s/%s.pem", dir, file);
        return 0;
    }
    return 1;
}

// A null ca makes the leaf self-signed, and a null san leaves it with the common name alone.
int make_leaf(const char *dir, const leaf_plan *plan, const authority *ca, const char *san,
              const char *first_name, long serial, char *why, size_t why_size)
{
    char path[PATH_SIZE];
    EVP_PKEY *key = EVP_EC_gen("P-256");
    if (key == nullptr)
        return fail(why, why_size, "generating a server key");
    // The wrong name replaces the common name too, so the right one appears nowhere in that leaf.
    const char *common_name = plan->names == WRONG_NAME ? TEST_PKI_WRONG_NAME : first_name;
    X509 *cert = make_cert(key, common_name, plan->valid, serial, ca ? ca->cert : nullptr,
                           ca ? ca->key : nullptr, san, false);
    int ok = cert != nullptr;
    // No return here: the key must still be freed below, and X509_free accepts null.
    if (!ok)
        fail(why, why_size, "making a server certificate");
    // Servers send no root: each .pem holds the leaf alone, as the issuer here is a root.
    if (ok && (!in_dir(path, dir, plan->file, ".pem") || !write_certs(path, cert, nullptr) ||
               !in_dir(path, dir, plan->file, ".key") || !write_key(path, key) ||
               (plan->chain_file != nullptr && (!in_dir(path, dir, plan->chain_file, ".pem") ||
                                                !write_certs(path, cert, ca->cert))))) {
        snprintf(why, why_size, "cannot write the files of %s/%s", dir, plan->file);
        ok = 0;
    }
    X509_free(cert);
    EVP_PKEY_free(key);
    return ok;
}

int subject_alt_names(const char *const *names, size_t name_count, char *san, size_t san_size,
                      char *why, size_t why_size)
{
    size_t length = 0;
    san[0] = '\0';
    for (size_t i = 0; i < name_count; i++) {
        unsigned char literal[sizeof(struct in6_addr)];
        bool address = inet_pton(AF_INET, names[i], literal) == 1 ||
                       inet_pton(AF_INET6, names[i], literal) == 1;
        int n = snprintf(san + length, san_size - length, "%s%s:%s", i == 0 ? "" : ",",
                         address ? "IP" : "DNS", names[i]);
        if (n < 0 || static_cast<size_t>(n) >= san_size - length) {
            snprintf(why, why_size, "the server names do not fit in %zu bytes", san_size);
            return 0;
        }
        length += static_cast<size_t>(n);
    }
    // Each name adds at least its prefix, so a length of 0 means that no names were passed.
    if (length == 0) {
        snprintf(why, why_size, "no server names given");
        return 0;
    }
    return 1;
}

// The first name with its first label made a wildcard: "*" alone, or its first letter and "*".
int wildcard_name(const char *name, bool partial, char *san, size_t san_size, char *why,
                  size_t why_size)
{
    // Keeps the first dot and what follows: "update.example.test" gives "DNS:u*.example.test" when
    // partial, else "DNS:*.example.test". A name without a dot fails through n = -1.
    const char *rest = strchr(name, '.');
    int n = rest == nullptr ? -1
            : partial       ? snprintf(san, san_size, "DNS:%c*%s", name[0], rest)
                            : snprintf(san, san_size, "DNS:*%s", rest);
    if (n < 0 || static_cast<size_t>(n) >= san_size) {
        snprintf(why, why_size, "no wildcard name can be made of \"%s\"", name);
        return 0;
    }
    return 1;
}

} // namespace

int make_test_pki(const char *dir, const char *const *names, size_t name_count, char *why,
                  size_t why_size)
{
    char san[SAN_SIZE];
    char wrong_san[SAN_SIZE];
    char partial_san[SAN_SIZE];
    char wildcard_san[SAN_SIZE];
    // This call must come first: it fails on an empty list, before names[0] is read.
    if (!subject_alt_names(names, name_count, san, sizeof san, why, why_size) ||
        !wildcard_name(names[0], true, partial_san, sizeof partial_san, why, why_size) ||
        !wildcard_name(names[0], false, wildcard_san, sizeof wildcard_san, why, why_size))
        return 0;
    snprintf(wrong_san, sizeof wrong_san, "DNS:%s", TEST_PKI_WRONG_NAME);
    // Serial numbers differ per run, so no two runs' certificates look alike to a cache.
    long serial = static_cast<long>(time(nullptr)) * 16;
    authority trusted = {nullptr, nullptr};
    authority other = {nullptr, nullptr};
    int ok =
        make_authority(dir, "ca", "KELVRA test authority", serial++, &trusted, why, why_size) &&
        make_authority(dir, "other-ca", "KELVRA unknown authority", serial++, &other, why,
                       why_size);
    // Leaves the loop rather than the function on failure, so the authorities are still freed.
    for (const leaf_plan &plan : LEAVES) {
        if (!ok)
            break;
        const authority *issuer = plan.issuer == BY_TRUSTED ? &trusted
                                  : plan.issuer == BY_OTHER ? &other
                                                            : nullptr;
        // Indexed by leaf_names, so the order here must follow that enum; the null entry belongs
        // to COMMON_NAME_ONLY.
        const char *const leaf_san[] = {san, wrong_san, nullptr, partial_san, wildcard_san};
        ok = make_leaf(dir, &plan, issuer, leaf_san[plan.names], names[0], serial++, why, why_size);
    }
    // After a failure some of these are still null, which the free functions accept.
    X509_free(trusted.cert);
    EVP_PKEY_free(trusted.key);
    X509_free(other.cert);
    EVP_PKEY_free(other.key);
    return ok;
}

int install_trust_store(const char *pem_path, char *why, size_t why_size)
{
    const char store[] = "/etc/ssl/certs";
    struct stat existing;
    // The directory serves as the mount point, so it must already exist.
    if (stat(store, &existing) != 0 || !S_ISDIR(existing.st_mode)) {
        snprintf(why, why_size, "no directory %s to stand in for (the openssl package has it)",
                 store);
        return 0;
    }
    // Opened before the mount and kept open, since the mount would hide a file that lies inside
    // the store.
    FILE *source = fopen(pem_path, "r");
    if (source == nullptr) {
        snprintf(why, why_size, "cannot read %s: %s", pem_path, strerror(errno));
        return 0;
    }
    X509 *first = PEM_read_X509(source, nullptr, nullptr, nullptr);
    if (first == nullptr) {
        fclose(source);
        return fail(why, why_size, pem_path);
    }
    // The library looks an issuer up by the hash of its name, as "HASH.0" in the directory.
    char hash_file[HASH_NAME_SIZE];
    char hash_name[PATH_SIZE];
    char bundle[PATH_SIZE];
    // Only the first certificate's name is hashed and linked; others in the file can be found
    // through the bundle alone.
    snprintf(hash_file, sizeof hash_file, "%08lx", X509_subject_name_hash(first));
    X509_free(first);
    if (!in_dir(hash_name, store, hash_file, ".0") ||
        !in_dir(bundle, store, "ca-certificates", ".crt")) {
        snprintf(why, why_size, "the trust store's names do not fit in %zu bytes", PATH_SIZE);
        fclose(source);
        return 0;
    }
    // Reading the first certificate moved the position, so go back to copy the file from its
    // start.
    int ok = fseek(source, 0, SEEK_SET) == 0;
    // The empty tmpfs hides the directory's former contents without changing them on disk, so
    // lookups there find just what is written below.
    if (!ok || mount("tmpfs", store, "tmpfs", 0, "mode=0755") != 0) {
        snprintf(why, why_size, "tmpfs over %s: %s", store, strerror(errno));
        fclose(source);
        return 0;
    }
    FILE *target = fopen(bundle, "w");
    char piece[PIECE_SIZE];
    size_t n = 0;
    ok = target != nullptr;
    while (ok && (n = fread(piece, 1, sizeof piece, source)) > 0)
        ok = fwrite(piece, 1, n, target) == n;
    // fread returns 0 both at the end and on an error; this tells them apart.
    ok = ok && !ferror(source);
    if (target != nullptr && fclose(target) != 0)
        ok = 0;
    fclose(source);
    // The link's target is relative and so resolves inside the store itself.
    if (!ok || symlink("ca-certificates.crt", hash_name) != 0) {
        snprintf(why, why_size, "cannot fill %s: %s", store, strerror(errno));
        return 0;
    }
    return 1;
}
