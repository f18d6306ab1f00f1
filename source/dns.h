#pragma once

#include "settings/source_list.h"
#include "source/sources.h"

// Each asking of a DNS question waits this long for its answer; a question is asked twice.
constexpr int DNS_WAIT_SECONDS = 3;

// One DNS question to the service's server, over UDP port 53 in the family checked: the address
// it answers with fills the family's current address, logged as a page's is.
void dns_check(const source_spec &spec, bool ipv6, source_result &result);
