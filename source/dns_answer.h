#pragma once

#include <cstddef>
#include <cstdint>

// A DNS message is at most this long over UDP without extensions; a longer datagram is cut.
constexpr int DNS_MESSAGE_SIZE = 512;
// A name as text: at most 253 characters in dots, and its zero byte.
constexpr int DNS_NAME_SIZE = 256;
constexpr uint16_t DNS_TYPE_A = 1;
constexpr uint16_t DNS_TYPE_TXT = 16;
constexpr uint16_t DNS_TYPE_AAAA = 28;
constexpr uint16_t DNS_CLASS_IN = 1;
constexpr uint16_t DNS_CLASS_CH = 3;

// The question a source asks, which an answer must repeat to be taken.
struct dns_question {
    uint16_t id;
    const char *name; // in dots, no final dot
    uint16_t type;
    uint16_t klass;
};

enum dns_reading {
    DNS_ADDRESS,    // one address of the family, in text
    DNS_NOT_OURS,   // another ID or question, or no answer at all: passed over
    DNS_TRUNCATED,  // the server cut its answer short
    DNS_MALFORMED,  // a name or record runs past the message, or its pointers loop
    DNS_NO_ADDRESS, // an error code, or no record of the question that holds one bare address
    DNS_SEVERAL,    // records of the question that give different addresses
};

// Composes the question into message (DNS_MESSAGE_SIZE bytes): its length, or 0 when the name
// does not make a question.
size_t build_dns_question(const dns_question &q, unsigned char *message);

// Reads an answer to q: for an A or AAAA question its records of that type, for a TXT question
// the records that hold one string and nothing but an address of the family (IPv6 with ipv6).
// Reads only the length given, and writes the address (canonical text) only with DNS_ADDRESS.
dns_reading read_dns_answer(const unsigned char *message, size_t length, const dns_question &q,
                            bool ipv6, char *address, size_t address_size);
