// One body piece of an IPv6 check's reply: what is taken must be a global unicast address in
// canonical form, and nothing at all is stored otherwise.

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
    // The fuzzer's bytes carry no terminating zero, and the string adds one. A zero byte inside
    // the input ends the piece early for the function under test.
    std::string piece(reinterpret_cast<const char *>(data), size);
    // The buffer is global, so an address from an earlier input would otherwise look stored by
    // this one.
    memset(current_address6, 0, sizeof current_address6);

    int result = extract_address6(piece.c_str());

    size_t length = strnlen(current_address6, ADDRESS6_SIZE);
    fuzz::require(length < ADDRESS6_SIZE, "current_address6 is terminated inside its buffer");
    fuzz::require(result >= -1 && result <= 1, "the result is -1, 0 or 1");
    if (result != 1) {
        fuzz::require(length == 0, "nothing is stored unless an address is taken");
        return 0;
    }
    struct in6_addr address;
    fuzz::require(inet_pton(AF_INET6, current_address6, &address) == 1,
                  "what is stored reads as an IPv6 address");
    // Reading the text and printing it again gives the canonical spelling. "2001:DB8:0:0:0:0:0:1"
    // would come back as "2001:db8::1" and so fail the comparison.
    char canonical[INET6_ADDRSTRLEN];
    inet_ntop(AF_INET6, &address, canonical, sizeof canonical);
    fuzz::require(strcmp(canonical, current_address6) == 0, "what is stored is canonical");
    // The top three bits must be 001, a first byte of 0x20 to 0x3F. A link-local fe80:: gives 0xE0
    // here and fails.
    fuzz::require((address.s6_addr[0] & 0xE0) == 0x20, "what is stored is global unicast");
    return 0;
}
