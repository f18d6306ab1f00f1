#pragma once

#include <cstddef>
#include <cstdint>
#include <netinet/in.h>

enum sim_role { ROLE_CHECKIP, ROLE_UPDATE, ROLE_API };

// What the API role's successful answers are replaced by.
enum sim_api_hostile {
    API_HOSTILE_NONE,
    API_HOSTILE_NO_SUCCESS,     // the envelope without "success"
    API_HOSTILE_SUCCESS_STRING, // "success": "true"
    API_HOSTILE_DEEP,           // arrays nested as deep as 4 MiB allows
    API_HOSTILE_QUOTED_ID,      // the record's ID holds a quote
    API_HOSTILE_TEN_THOUSAND,   // a result array of 10,000 records
};

enum sim_framing { FRAMING_LENGTH, FRAMING_CHUNKED, FRAMING_CLOSE };

enum sim_fault {
    FAULT_NONE,
    FAULT_REFUSE,
    FAULT_STALL,
    FAULT_RESET,
    FAULT_CLOSE_AT_ACCEPT,
    FAULT_CLOSE_MID_STATUS,
    FAULT_CLOSE_MID_HEADERS,
    FAULT_CLOSE_MID_BODY,
    FAULT_CLOSE_MID_CHUNK,
    FAULT_DRIP,
    FAULT_GARBAGE,
    FAULT_LONG_HEADER,
    FAULT_HUGE_BODY,
    FAULT_BIG_LENGTH,
    FAULT_NEG_CHUNK,
    FAULT_OVERFLOW_CHUNK,
    FAULT_NO_BLANK_STATUS,
    FAULT_CONNECT_HANG,
    FAULT_HANDSHAKE_STALL,
    FAULT_ENDLESS_HEADERS,
    FAULT_ENDLESS_CHUNKS,
    FAULT_ONE_CHUNK,
    FAULT_RENEGOTIATE,
    FAULT_WANT_CLIENT_CERT,
    FAULT_RESET_MID_LINE,
};

constexpr size_t SIM_HOST_TEXT_SIZE = INET6_ADDRSTRLEN;

// The TLS versions the simulator offers.
enum sim_tls_protocols { TLS_MODERN, TLS_OLD_ONLY, TLS_12_ONLY };

struct sim_options {
    // A dotted quad inside 127.0.0.0/8, or an IPv6 address: ::1 or one inside fd00::/8.
    char listen_host[SIM_HOST_TEXT_SIZE];
    int listen_family;               // AF_INET or AF_INET6
    uint32_t listen_address;         // network byte order, with AF_INET
    struct in6_addr listen_address6; // with AF_INET6
    int listen_port;                 // 0: any free port
    // --also-listen: a second address, of the other family, on the same port; family 0 without.
    char also_host[SIM_HOST_TEXT_SIZE];
    int also_family;
    uint32_t also_address;
    struct in6_addr also_address6;
    sim_role role;
    sim_framing framing;
    sim_fault fault;
    const char *ready_path;
    const char *capture_path;
    const char *address;
    const char *address_file;
    const char *user;
    const char *password;
    const char *record_path;
    const char *hosts_allowed;
    const char *provider; // the update role answers as this provider's documentation says
    const char *body_file;
    const char *headers_file;
    const char *status_line; // sent as it is in place of "HTTP/1.0 N reason"
    const char *zones_path;  // the API role's zones: "ID NAME" lines
    sim_api_hostile api_hostile;
    const char *tls_cert; // with tls_key: serve TLS
    const char *tls_key;
    sim_tls_protocols tls_protocols;
    int status; // 0: the role decides
    int drip_ms;
    long drip_after;  // bytes of a dripped reply sent at full speed before the drip begins
    long drip_bytes;  // bytes sent at each step of the drip
    long body_bytes;  // 0: the body is the text alone; else its length, filled up with filler
    long repeat_body; // 0: as above; else the body is the text this many times over
    long chunk_bytes; // 0: a chunked body goes in two halves; else in chunks of this many bytes
    long count;       // 0: serve until stopped
};

// Fills options from argv. Returns 1, or 0 with a reason.
int parse_sim_options(int argc, char **argv, sim_options *options, char *why, size_t why_size);

const char *role_name(sim_role role);
const char *fault_name(sim_fault fault);

extern const char SIM_USAGE[];
