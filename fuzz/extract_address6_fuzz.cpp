// One line of an IPv6 check's reply: what is taken must be an IPv6 address in canonical form,
// the same whether the line comes whole or in pieces, and nothing at all is stored otherwise.

#include "fuzz_support.h"
#include "http/extract_address6.h"
#include "settings/last_address6.h"

#include <arpa/inet.h>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::quiet_log();
    fuzz::enter_scratch_folder();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string piece(reinterpret_cast<const char *>(data), size);
    memset(current_address6, 0, sizeof current_address6);

    int result = extract_address6(piece.c_str());

    size_t length = strnlen(current_address6, ADDRESS6_SIZE);
    fuzz::require(length < ADDRESS6_SIZE, "current_address6 is terminated inside its buffer");
    fuzz::require(result == 0 || result == 1, "the result is 0 or 1");
    std::string whole = current_address6;
    memset(current_address6, 0, sizeof current_address6);
    address6_scan scan = {};
    fuzz::feed_in_pieces(scan, scan_address6_bytes, piece.c_str(), strlen(piece.c_str()));
    fuzz::require(end_address6_line(scan) == result, "the line in pieces gives the same result");
    fuzz::require(whole == current_address6, "the line in pieces gives the same address");
    if (result == 0) {
        fuzz::require(length == 0, "nothing is stored unless an address is taken");
        return 0;
    }
    struct in6_addr address;
    fuzz::require(inet_pton(AF_INET6, current_address6, &address) == 1,
                  "what is stored reads as an IPv6 address");
    char canonical[INET6_ADDRSTRLEN];
    inet_ntop(AF_INET6, &address, canonical, sizeof canonical);
    fuzz::require(strcmp(canonical, current_address6) == 0, "what is stored is canonical");
    return 0;
}
