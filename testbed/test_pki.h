#pragma once

#include <cstddef>

// A throw-away authority and server certificates made fresh for each test run, so no key is
// ever kept in the tree. Files written into the directory (PEM):
//   ca.pem                the test authority that the tests trust
//   other-ca.pem          a second authority that nobody trusts
//   good.pem/.key         valid now for every name given (an address as an IP entry); the
//                         first is its common name
//   expired.pem/.key      the same names, validity ended yesterday
//   future.pem/.key       the same names, valid only from next month on
//   wrongname.pem/.key    valid now, but only for elsewhere.kelvra.test
//   stranger.pem/.key     valid now for the same names, issued by other-ca
//   stranger-chain.pem    the same, followed by other-ca (a chain up to an untrusted root)
//   selfsigned.pem/.key   valid now for the same names, issued by itself
//   cnonly.pem/.key       valid now, the first name in its common name and no subjectAltName
//   partialwild.pem/.key  valid now for the first name with its first label cut to one letter
//                         and "*" (u*.kelvra.test for update.kelvra.test)
//   wildcard.pem/.key     valid now for the first name's first label as "*" (*.kelvra.test)
// Each server .pem holds the leaf alone. Returns 1, or 0 with a reason.
int make_test_pki(const char *dir, const char *const *names, size_t name_count, char *why,
                  size_t why_size);

constexpr const char TEST_PKI_WRONG_NAME[] = "elsewhere.kelvra.test";

// Only inside a private mount namespace: puts a tmpfs over /etc/ssl/certs that holds the
// authorities of pem_path alone, as ca-certificates.crt and under its hash name, so the
// library's default trust store is exactly those. Returns 1, or 0 with a reason.
int install_trust_store(const char *pem_path, char *why, size_t why_size);
