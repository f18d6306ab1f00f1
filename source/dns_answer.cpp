#include "source/dns_answer.h"

#include "platform/ascii.h"
#include "platform/sock.h"

#include <arpa/inet.h>
#include <cstring>

namespace
{

constexpr size_t HEADER_SIZE = 12;
constexpr size_t LABEL_LIMIT = 63;
constexpr size_t RECORD_FIXED_SIZE = 10; // type, class, time to live, data length
constexpr uint16_t FLAG_ANSWER = 0x8000;
constexpr uint16_t FLAG_TRUNCATED = 0x0200;
constexpr uint16_t FLAG_RECURSION_DESIRED = 0x0100;
constexpr uint16_t OPCODE_MASK = 0x7800;
constexpr uint16_t RCODE_MASK = 0x000F;
constexpr unsigned char POINTER_BITS = 0xC0;
constexpr size_t ADDRESS_TEXT_SIZE = INET6_ADDRSTRLEN;

uint16_t word_at(const unsigned char *p)
{
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

void put_word(unsigned char *p, uint16_t value)
{
    p[0] = static_cast<unsigned char>(value >> 8);
    p[1] = static_cast<unsigned char>(value & 0xFF);
}

// Each byte a label may hold (graphic, not a dot) as its lower case, and 0 for any other: one
// look-up per byte both checks the byte and compares it, letters in either case.
struct label_bytes {
    unsigned char lower[256];
    constexpr label_bytes() : lower()
    {
        for (int b = 0; b < 256; b++)
            lower[b] = is_graphic(static_cast<unsigned char>(b)) && b != '.'
                           ? static_cast<unsigned char>(ascii_lower(static_cast<char>(b)))
                           : 0;
    }
};
constexpr label_bytes label_byte;

enum name_match {
    NAME_MALFORMED,
    NAME_OTHER,
    NAME_SAME,
};

// The name at *pos against the question's name in dots, letters in either case, compared as it is
// walked rather than copied out first; *pos moves past it where it lies in the record (the first
// pointer). Each pointer must lead back before the last place read, so a loop of pointers cannot
// last; a name too long for text, or a label with a dot or a byte that is not graphic, is
// malformed whatever it is compared with.
name_match match_name(const unsigned char *message, size_t length, size_t *pos, const char *name)
{
    size_t p = *pos;
    size_t lowest = p;
    size_t written = 0;
    bool jumped = false;
    // The part of name still to be matched; null once the names differ.
    const char *rest = name;
    for (;;) {
        if (p >= length)
            return NAME_MALFORMED;
        unsigned char c = message[p];
        if ((c & POINTER_BITS) == POINTER_BITS) {
            if (p + 1 >= length)
                return NAME_MALFORMED;
            size_t target = static_cast<size_t>((c & ~POINTER_BITS) << 8 | message[p + 1]);
            if (target >= lowest)
                return NAME_MALFORMED;
            if (!jumped)
                *pos = p + 2;
            jumped = true;
            lowest = target;
            p = target;
            continue;
        }
        if ((c & POINTER_BITS) != 0)
            return NAME_MALFORMED;
        if (c == 0) {
            if (!jumped)
                *pos = p + 1;
            return rest != nullptr && *rest == '\0' ? NAME_SAME : NAME_OTHER;
        }
        if (p + 1 + c > length || written + c + 1 >= DNS_NAME_SIZE)
            return NAME_MALFORMED;
        if (written > 0) {
            written++;
            rest = rest != nullptr && *rest == '.' ? rest + 1 : nullptr;
        }
        for (size_t i = 1; i <= c; i++) {
            // A dot inside a label would let it pass for two.
            unsigned char lower = label_byte.lower[message[p + i]];
            if (lower == 0)
                return NAME_MALFORMED;
            if (rest != nullptr)
                rest = label_byte.lower[static_cast<unsigned char>(*rest)] == lower ? rest + 1
                                                                                    : nullptr;
        }
        written += c;
        p += 1 + c;
    }
}

// One string holding a bare address of the family, and nothing else.
bool text_address(const unsigned char *data, size_t size, bool ipv6, char *text)
{
    if (size < 1 || static_cast<size_t>(data[0]) + 1 != size || data[0] >= ADDRESS_TEXT_SIZE)
        return false;
    char bare[ADDRESS_TEXT_SIZE];
    memcpy(bare, data + 1, data[0]);
    bare[data[0]] = '\0';
    unsigned char parsed[sizeof(struct in6_addr)];
    int family = ipv6 ? AF_INET6 : AF_INET;
    return plat::parse_address(family, bare, parsed) &&
           plat::address_text(family, parsed, text, ADDRESS_TEXT_SIZE);
}

// The address a record of the question's type gives, in text, or false when it gives none.
bool record_address(const dns_question &q, const unsigned char *data, size_t size, bool ipv6,
                    char *text)
{
    if (q.type == DNS_TYPE_TXT)
        return text_address(data, size, ipv6, text);
    if (q.type == DNS_TYPE_A && !ipv6 && size == sizeof(struct in_addr))
        return plat::address_text(AF_INET, data, text, ADDRESS_TEXT_SIZE);
    if (q.type == DNS_TYPE_AAAA && ipv6 && size == sizeof(struct in6_addr))
        return plat::address_text(AF_INET6, data, text, ADDRESS_TEXT_SIZE);
    return false;
}

// A record's owner as servers write it, a pointer to the question's name, is that name, already
// walked and matched; any other is walked.
name_match match_owner(const unsigned char *message, size_t length, size_t *pos, const char *name)
{
    if (*pos + 1 < length && message[*pos] == POINTER_BITS && message[*pos + 1] == HEADER_SIZE) {
        *pos += 2;
        return NAME_SAME;
    }
    return match_name(message, length, pos, name);
}

} // namespace

size_t build_dns_question(const dns_question &q, unsigned char *message)
{
    memset(message, 0, HEADER_SIZE);
    put_word(message, q.id);
    put_word(message + 2, FLAG_RECURSION_DESIRED);
    put_word(message + 4, 1);
    size_t name_length = strlen(q.name);
    if (name_length == 0 || name_length >= DNS_NAME_SIZE)
        return 0;
    // One pass over the name: each label's bytes copied after the byte that will hold its length.
    size_t length_at = HEADER_SIZE;
    size_t p = length_at + 1;
    for (const char *c = q.name;; c++) {
        if (*c != '.' && *c != '\0') {
            message[p++] = static_cast<unsigned char>(*c);
            continue;
        }
        size_t size = p - length_at - 1;
        if (size == 0 || size > LABEL_LIMIT)
            return 0;
        message[length_at] = static_cast<unsigned char>(size);
        if (*c == '\0')
            break;
        length_at = p++;
    }
    message[p++] = 0;
    put_word(message + p, q.type);
    put_word(message + p + 2, q.klass);
    return p + 4;
}

dns_reading read_dns_answer(const unsigned char *message, size_t length, const dns_question &q,
                            bool ipv6, char *address, size_t address_size)
{
    if (length < HEADER_SIZE || word_at(message) != q.id)
        return DNS_NOT_OURS;
    uint16_t flags = word_at(message + 2);
    if ((flags & FLAG_ANSWER) == 0 || (flags & OPCODE_MASK) != 0 || word_at(message + 4) != 1)
        return DNS_NOT_OURS;
    size_t pos = HEADER_SIZE;
    name_match asked = match_name(message, length, &pos, q.name);
    if (asked == NAME_MALFORMED || pos + 4 > length)
        return (flags & FLAG_TRUNCATED) != 0 ? DNS_TRUNCATED : DNS_MALFORMED;
    if (asked != NAME_SAME || word_at(message + pos) != q.type ||
        word_at(message + pos + 2) != q.klass)
        return DNS_NOT_OURS;
    pos += 4;
    if ((flags & FLAG_TRUNCATED) != 0)
        return DNS_TRUNCATED;
    if ((flags & RCODE_MASK) != 0)
        return DNS_NO_ADDRESS;
    char found[ADDRESS_TEXT_SIZE] = "";
    uint16_t records = word_at(message + 6);
    for (uint16_t i = 0; i < records; i++) {
        name_match owner = match_owner(message, length, &pos, q.name);
        if (owner == NAME_MALFORMED || pos + RECORD_FIXED_SIZE > length)
            return DNS_MALFORMED;
        uint16_t type = word_at(message + pos);
        uint16_t klass = word_at(message + pos + 2);
        size_t size = word_at(message + pos + 8);
        pos += RECORD_FIXED_SIZE;
        if (pos + size > length)
            return DNS_MALFORMED;
        char text[ADDRESS_TEXT_SIZE];
        if (type == q.type && klass == q.klass && owner == NAME_SAME &&
            record_address(q, message + pos, size, ipv6, text)) {
            if (found[0] != '\0' && strcmp(found, text) != 0)
                return DNS_SEVERAL;
            memcpy(found, text, sizeof found);
        }
        pos += size;
    }
    if (found[0] == '\0' || strlen(found) >= address_size)
        return DNS_NO_ADDRESS;
    memcpy(address, found, strlen(found) + 1);
    return DNS_ADDRESS;
}
