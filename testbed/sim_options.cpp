/*
 * Turns the command line into one filled sim_options, or into 0 and a sentence in why.
 * parse_sim_options sets the defaults, then hands the arguments pair by pair to parse_one, which
 * stores a text as it is or sends the value through a checker for addresses, words or numbers.
 * Rules that span several options are tested after the last pair, so the order of options does not
 * matter. The word tables serve both directions: a word's position becomes the enum value, and
 * role_name and fault_name index the same tables to get the word back.
 */
#include "testbed/sim_options.h"

#include "testbed/sim_provider.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace
{

// Room for the host with its ending zero: parse_listen turns down a host of 64 characters or more.
constexpr size_t LISTEN_TEXT_SIZE = 64;
constexpr int DEFAULT_DRIP_MS = 2000;
constexpr int MAX_DRIP_MS = 60000;
constexpr long MAX_COUNT = 1000000;
// The upper limits here are inclusive. The shifts count bytes: 1,048,576 before a drip, 65,536 a
// step, and 67,108,864 for a body or chunk.
constexpr long MAX_DRIP_AFTER = 1 << 20;
constexpr long MAX_DRIP_BYTES = 1 << 16;
constexpr long MAX_BODY_BYTES = 64L << 20;
constexpr uint32_t LOOPBACK_NET = 127;

// These tables run parallel to the enums in sim_options.h: the index is cast straight to the enum,
// so "update" at index 1 is ROLE_UPDATE. A word added or moved in one place but not the other
// shifts the meaning of those after it.
const char *const ROLE_NAMES[] = {"checkip", "update", "api"};
const char *const API_HOSTILE_NAMES[] = {"none", "no-success", "success-string",
                                         "deep", "quoted-id",  "ten-thousand"};
const char *const FRAMING_NAMES[] = {"length", "chunked", "close"};
const char *const TLS_PROTOCOL_NAMES[] = {"modern", "old", "tls12"};
// Same order as sim_fault, from "none" at 0 to "reset-mid-line" at 24.
const char *const FAULT_NAMES[] = {
    "none",
    "refuse",
    "stall",
    "reset",
    "close-at-accept",
    "close-mid-status",
    "close-mid-headers",
    "close-mid-body",
    "close-mid-chunk",
    "drip",
    "garbage",
    "long-header",
    "huge-body",
    "big-length",
    "neg-chunk",
    "overflow-chunk",
    "no-blank-status",
    "connect-hang",
    "handshake-stall",
    "endless-headers",
    "endless-chunks",
    "one-chunk",
    "renegotiate",
    "want-client-cert",
    "reset-mid-line",
};

// N is deduced from the table itself, so the search bound follows when a word is added. The match
// is exact and case counts; -1 means no such word.
template <size_t N> int name_index(const char *const (&names)[N], const char *value)
{
    for (size_t i = 0; i < N; i++)
        if (strcmp(names[i], value) == 0)
            return static_cast<int>(i);
    return -1;
}

// Reads a plain decimal number from low to high, both included. On failure it leaves *out alone
// and gives no reason, so the caller has to write one.
int parse_number(const char *text, long low, long high, long *out)
{
    // strtol would skip leading blanks and take a sign; asking for a digit first refuses " 80",
    // "+80", "-1" and the empty text.
    if (text[0] < '0' || text[0] > '9')
        return 0;
    // strtol reports overflow through errno but does not clear it on success, so a value left by
    // an earlier call would look like a failure.
    errno = 0;
    char *end = nullptr;
    long value = strtol(text, &end, 10);
    // The end test refuses trailing text: "80x" stops at the x.
    if (errno != 0 || *end != '\0' || value < low || value > high)
        return 0;
    *out = value;
    return 1;
}

// ::1, or a unique-local test address inside fd00::/8.
int parse_listen6(const char *host, const char *port_text, sim_options *o, char *why,
                  size_t why_size)
{
    long port = 0;
    // The address is written into the options before it has been checked, so after a 0 they may
    // hold a refused one.
    if (inet_pton(AF_INET6, host, &o->listen_address6) != 1 ||
        !parse_number(port_text, 0, 65535, &port)) {
        snprintf(why, why_size, "--listen wants IPV6ADDR:PORT, not \"%s:%s\"", host, port_text);
        return 0;
    }
    // fd00::/8 fixes the first byte alone: fd12::1 passes, fc00::1 does not.
    if (!IN6_IS_ADDR_LOOPBACK(&o->listen_address6) && o->listen_address6.s6_addr[0] != 0xFD) {
        snprintf(why, why_size, "refusing to listen on %s: only ::1 and fd00::/8 are allowed",
                 host);
        return 0;
    }
    // Stores the address in its standard short form, so 0:0:0:0:0:0:0:1 is kept as ::1.
    inet_ntop(AF_INET6, &o->listen_address6, o->listen_host, sizeof o->listen_host);
    o->listen_family = AF_INET6;
    o->listen_port = static_cast<int>(port);
    return 1;
}

// Fills the listen fields from ADDR:PORT of either family. The port may be 0, and IPv6 is written
// without brackets.
int parse_listen(const char *text, sim_options *o, char *why, size_t why_size)
{
    char host[LISTEN_TEXT_SIZE] = "";
    // The last colon parts host and port, since an IPv6 host has colons of its own: "fd00::1:8080"
    // gives fd00::1 and 8080.
    const char *colon = strrchr(text, ':');
    size_t host_length = colon == nullptr ? 0 : static_cast<size_t>(colon - text);
    if (host_length == 0 || host_length >= sizeof host) {
        snprintf(why, why_size, "--listen wants ADDR:PORT, not \"%s\"", text);
        return 0;
    }
    memcpy(host, text, host_length);
    struct in_addr address;
    long port = 0;
    // A colon still left in the host can only mean IPv6.
    if (strchr(host, ':') != nullptr)
        return parse_listen6(host, colon + 1, o, why, why_size);
    if (inet_pton(AF_INET, host, &address) != 1 || !parse_number(colon + 1, 0, 65535, &port)) {
        snprintf(why, why_size, "--listen wants ADDR:PORT with a dotted quad, not \"%s\"", text);
        return 0;
    }
    if ((ntohl(address.s_addr) >> 24) != LOOPBACK_NET) {
        snprintf(why, why_size, "refusing to listen on %s: only 127.0.0.0/8 is allowed", host);
        return 0;
    }
    if (inet_ntop(AF_INET, &address, o->listen_host, sizeof o->listen_host) == nullptr) {
        snprintf(why, why_size, "cannot format %s", host);
        return 0;
    }
    o->listen_family = AF_INET;
    // Kept in network byte order, as inet_pton delivered it.
    o->listen_address = address.s_addr;
    o->listen_port = static_cast<int>(port);
    return 1;
}

// The second address goes through the first's checks, written with the port of the first.
int parse_also_listen(const char *host, sim_options *o, char *why, size_t why_size)
{
    // parse_listen writes the listen fields, so it works on a copy; otherwise the second address
    // would replace the first. The port 0 added to the text is dropped with the copy.
    sim_options scratch = *o;
    char text[LISTEN_TEXT_SIZE + 8];
    snprintf(text, sizeof text, "%s:0", host);
    if (!parse_listen(text, &scratch, why, why_size))
        return 0;
    memcpy(o->also_host, scratch.listen_host, sizeof o->also_host);
    o->also_family = scratch.listen_family;
    o->also_address = scratch.listen_address;
    o->also_address6 = scratch.listen_address6;
    return 1;
}

template <size_t N>
int choose(const char *option, const char *const (&names)[N], const char *value, char *why,
           size_t why_size)
{
    int index = name_index(names, value);
    if (index < 0)
        snprintf(why, why_size, "unknown value \"%s\" for %s", value, option);
    return index;
}

int parse_bounded(const char *option, const char *value, long low, long high, long *out, char *why,
                  size_t why_size)
{
    if (parse_number(value, low, high, out))
        return 1;
    snprintf(why, why_size, "%s wants a number from %ld to %ld, not \"%s\"", option, low, high,
             value);
    return 0;
}

// Applies one option and its value to the options. When an option is given twice, the later value
// wins.
int parse_one(const char *name, const char *value, sim_options *o, int *listen_given, char *why,
              size_t why_size)
{
    // Pairs an option with the field its text goes to. The pointer is stored without a copy, so
    // argv must outlive the options.
    struct text_option {
        const char *name;
        const char **slot;
    };
    const text_option texts[] = {
        {"--ready", &o->ready_path},
        {"--capture", &o->capture_path},
        {"--address", &o->address},
        {"--address-file", &o->address_file},
        {"--user", &o->user},
        {"--password", &o->password},
        {"--record", &o->record_path},
        {"--hosts-allowed", &o->hosts_allowed},
        {"--provider", &o->provider},
        {"--body-file", &o->body_file},
        {"--headers-file", &o->headers_file},
        {"--status-line", &o->status_line},
        {"--zones", &o->zones_path},
        {"--tls-cert", &o->tls_cert},
        {"--tls-key", &o->tls_key},
    };
    for (const text_option &t : texts) {
        if (strcmp(name, t.name) == 0) {
            *t.slot = value;
            return 1;
        }
    }
    // Holds a checked number on its way to an int field; the long fields are written by
    // parse_bounded directly.
    long number = 0;
    if (strcmp(name, "--listen") == 0) {
        *listen_given = 1;
        return parse_listen(value, o, why, why_size);
    }
    if (strcmp(name, "--also-listen") == 0)
        return parse_also_listen(value, o, why, why_size);
    if (strcmp(name, "--role") == 0) {
        int index = choose(name, ROLE_NAMES, value, why, why_size);
        if (index < 0)
            return 0;
        o->role = static_cast<sim_role>(index);
        return 1;
    }
    if (strcmp(name, "--api-hostile") == 0) {
        int index = choose(name, API_HOSTILE_NAMES, value, why, why_size);
        if (index < 0)
            return 0;
        o->api_hostile = static_cast<sim_api_hostile>(index);
        return 1;
    }
    if (strcmp(name, "--framing") == 0) {
        int index = choose(name, FRAMING_NAMES, value, why, why_size);
        if (index < 0)
            return 0;
        o->framing = static_cast<sim_framing>(index);
        return 1;
    }
    if (strcmp(name, "--tls-protocol") == 0) {
        int index = choose(name, TLS_PROTOCOL_NAMES, value, why, why_size);
        if (index < 0)
            return 0;
        o->tls_protocols = static_cast<sim_tls_protocols>(index);
        return 1;
    }
    if (strcmp(name, "--misbehave") == 0) {
        int index = choose(name, FAULT_NAMES, value, why, why_size);
        if (index < 0)
            return 0;
        o->fault = static_cast<sim_fault>(index);
        return 1;
    }
    if (strcmp(name, "--status") == 0) {
        if (!parse_bounded(name, value, 100, 999, &number, why, why_size))
            return 0;
        o->status = static_cast<int>(number);
        return 1;
    }
    if (strcmp(name, "--drip-ms") == 0) {
        if (!parse_bounded(name, value, 1, MAX_DRIP_MS, &number, why, why_size))
            return 0;
        o->drip_ms = static_cast<int>(number);
        return 1;
    }
    if (strcmp(name, "--drip-after") == 0)
        return parse_bounded(name, value, 0, MAX_DRIP_AFTER, &o->drip_after, why, why_size);
    if (strcmp(name, "--drip-bytes") == 0)
        return parse_bounded(name, value, 1, MAX_DRIP_BYTES, &o->drip_bytes, why, why_size);
    if (strcmp(name, "--body-bytes") == 0)
        return parse_bounded(name, value, 1, MAX_BODY_BYTES, &o->body_bytes, why, why_size);
    if (strcmp(name, "--repeat-body") == 0)
        return parse_bounded(name, value, 1, MAX_BODY_BYTES, &o->repeat_body, why, why_size);
    if (strcmp(name, "--chunk-bytes") == 0)
        return parse_bounded(name, value, 1, MAX_BODY_BYTES, &o->chunk_bytes, why, why_size);
    // The lower bound is 1 because 0 in the field stands for the option not being given.
    if (strcmp(name, "--count") == 0)
        return parse_bounded(name, value, 1, MAX_COUNT, &o->count, why, why_size);
    snprintf(why, why_size, "unknown option \"%s\"", name);
    return 0;
}

} // namespace

// The words here are written out by hand, so a change to the tables above does not reach this
// text.
const char SIM_USAGE[] =
    "usage: kelvra-sim --listen 127.x.y.z:PORT [--also-listen ADDR]\n"
    "  [--role checkip|update|api] [--ready FILE]\n"
    "  [--capture FILE] [--framing length|chunked|close] [--count N]\n"
    "  checkip: [--address A.B.C.D | --address-file FILE]\n"
    "  update:  [--user U] [--password P] [--record FILE] [--hosts-allowed H1,H2]\n"
    "  [--provider duckdns|dynv6|desec|freedns|cloudns]  (the provider's own protocol, --password "
    "its token)\n"
    "  [--status N] [--status-line TEXT] [--body-file FILE] [--headers-file FILE]\n"
    "  [--body-bytes N | --repeat-body N] [--chunk-bytes N]\n"
    "  api:     [--password TOKEN] [--zones FILE] [--record FILE] [--status N]\n"
    "  [--api-hostile no-success|success-string|deep|quoted-id|ten-thousand]\n"
    "  [--misbehave refuse|stall|reset|close-at-accept|close-mid-status|close-mid-headers|\n"
    "               close-mid-body|close-mid-chunk|drip|garbage|long-header|huge-body|\n"
    "               big-length|neg-chunk|overflow-chunk|no-blank-status|connect-hang|\n"
    "               handshake-stall|endless-headers|endless-chunks|one-chunk|\n"
    "               renegotiate|want-client-cert|reset-mid-line]  (the first two with TLS)\n"
    "  [--drip-ms MS] [--drip-after N] [--drip-bytes N]\n"
    "  TLS: [--tls-cert CHAIN.pem --tls-key KEY.pem [--tls-protocol modern|old|tls12]]\n";

int parse_sim_options(int argc, char **argv, sim_options *o, char *why, size_t why_size)
{
    // Zero is the "not given" state the later tests rely on: null for paths, 0 for also_family,
    // TLS_MODERN for the protocols.
    memset(o, 0, sizeof *o);
    o->role = ROLE_CHECKIP;
    o->framing = FRAMING_LENGTH;
    o->fault = FAULT_NONE;
    o->address = "198.51.100.23";
    o->user = "test";
    o->password = "secret";
    o->drip_ms = DEFAULT_DRIP_MS;
    o->drip_bytes = 1;
    int listen_given = 0;
    // The address has a default and is never null, so a flag has to tell whether the user gave
    // one.
    int address_given = 0;
    // Options come in pairs, and the second is taken as the value even if it begins with "--".
    for (int i = 1; i < argc; i += 2) {
        if (i + 1 >= argc) {
            snprintf(why, why_size, "option \"%s\" has no value", argv[i]);
            return 0;
        }
        if (!parse_one(argv[i], argv[i + 1], o, &listen_given, why, why_size))
            return 0;
        if (strcmp(argv[i], "--address") == 0)
            address_given = 1;
    }
    if (!listen_given) {
        snprintf(why, why_size, "--listen is required");
        return 0;
    }
    // Both families are known only now, as --also-listen may come before --listen.
    if (o->also_family != 0 && o->also_family == o->listen_family) {
        snprintf(why, why_size, "--also-listen wants the other family than --listen");
        return 0;
    }
    // True when exactly one of the two is missing.
    if ((o->tls_cert == nullptr) != (o->tls_key == nullptr)) {
        snprintf(why, why_size, "--tls-cert and --tls-key go together");
        return 0;
    }
    // An explicit "modern" equals the default and so passes without a certificate.
    if (o->tls_cert == nullptr && o->tls_protocols != TLS_MODERN) {
        snprintf(why, why_size, "--tls-protocol wants --tls-cert");
        return 0;
    }
    if (address_given && o->address_file != nullptr) {
        snprintf(why, why_size, "--address and --address-file exclude each other");
        return 0;
    }
    if (o->provider != nullptr && !provider_known(o->provider)) {
        snprintf(why, why_size,
                 "--provider knows duckdns, dynv6, desec, freedns and cloudns, not \"%s\"",
                 o->provider);
        return 0;
    }
    return 1;
}

// The table is indexed without a range check, so role must be one of the enum's values. The text
// is static and not the caller's to free.
const char *role_name(sim_role role)
{
    return ROLE_NAMES[role];
}

const char *fault_name(sim_fault fault)
{
    return FAULT_NAMES[fault];
}
