// kelvra-certs: writes a fresh test authority and server certificates into a directory, for
// scripts that run TLS servers in a private namespace.
#include "testbed/test_pki.h"

#include <cstdio>

namespace
{

constexpr size_t REASON_SIZE = 512;

} // namespace

int main(int argc, char **argv)
{
    if (argc < 3) {
        fprintf(stderr, "usage: kelvra-certs DIR SERVER-NAME...\n");
        return 2;
    }
    char why[REASON_SIZE] = "";
    if (!make_test_pki(argv[1], argv + 2, static_cast<size_t>(argc - 2), why, sizeof why)) {
        fprintf(stderr, "kelvra-certs: %s\n", why);
        return 1;
    }
    return 0;
}
