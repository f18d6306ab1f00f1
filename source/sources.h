#pragma once

#include "http/transact.h"
#include "settings/settings.h"

#include <cstdint>

// What one address source brought back, for the outcome line when the family found no address.
struct source_result {
    bool asked;
    // The source as its list names it: a host, or "dns:SERVICE[@SERVER]".
    char name[PROVIDER_SETTING_SIZE];
    exchange_answer answer;
    int32_t failure; // an exchange_failure_kind (platform/watch_state.h)
};

enum family_check {
    FAMILY_FOUND,    // an address, agreed where AGREE asks for it
    FAMILY_NONE,     // every source failed; last is the last one asked
    FAMILY_DISAGREE, // the list ran out before enough sources gave the same address
};

// Asks the family's sources (the comma list in CHECKIP, or CHECKIP6 with ipv6) in their order
// until one gives an address, or with AGREE until enough of them gave the same one, over that
// family alone; the address found is in current_address (current_address6). Each failed source
// is logged where it failed; a disagreement logs what each source gave.
family_check check_family(bool ipv6, const char *list, source_result &last);
