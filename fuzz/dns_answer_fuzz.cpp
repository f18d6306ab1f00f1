// One datagram read as the answer to each service's question in both families: the reader
// stays inside the message, and what it takes reads back as one address of the family.

#include "fuzz_support.h"
#include "source/dns_answer.h"

#include <arpa/inet.h>
#include <cstddef>
#include <cstdint>
#include <cstring>

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::quiet_log();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > DNS_MESSAGE_SIZE)
        return 0;
    // A copy of exactly the datagram's length, so a read past it is caught.
    unsigned char *message = new unsigned char[size == 0 ? 1 : size];
    memcpy(message, data, size);
    uint16_t id = size >= 2 ? static_cast<uint16_t>(data[0] << 8 | data[1]) : 0;
    const dns_question questions[] = {
        {id, "myip.opendns.com", DNS_TYPE_A, DNS_CLASS_IN},
        {id, "myip.opendns.com", DNS_TYPE_AAAA, DNS_CLASS_IN},
        {id, "o-o.myaddr.l.google.com", DNS_TYPE_TXT, DNS_CLASS_IN},
        {id, "whoami.cloudflare", DNS_TYPE_TXT, DNS_CLASS_CH},
    };
    for (const dns_question &q : questions) {
        for (int family_index = 0; family_index < 2; family_index++) {
            bool ipv6 = family_index == 1;
            char address[INET6_ADDRSTRLEN];
            memset(address, 'x', sizeof address);
            dns_reading reading = read_dns_answer(message, size, q, ipv6, address, sizeof address);
            fuzz::require(reading >= DNS_ADDRESS && reading <= DNS_SEVERAL, "a known reading");
            if (reading != DNS_ADDRESS) {
                fuzz::require(address[0] == 'x', "nothing is written unless an address is taken");
                continue;
            }
            fuzz::require(memchr(address, '\0', sizeof address) != nullptr,
                          "the address is terminated inside its buffer");
            unsigned char parsed[sizeof(struct in6_addr)];
            char again[INET6_ADDRSTRLEN];
            int family = ipv6 ? AF_INET6 : AF_INET;
            fuzz::require(inet_pton(family, address, parsed) == 1 &&
                              inet_ntop(family, parsed, again, sizeof again) != nullptr &&
                              strcmp(again, address) == 0,
                          "the address reads back as itself in the family asked for");
        }
    }
    delete[] message;
    return 0;
}
