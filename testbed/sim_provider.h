#pragma once

#include "testbed/sim_options.h"

#include <cstddef>

// The update host of a provider whose protocol is not the classic one, answering as its
// documentation says (each provider's block in sim_provider.cpp names the address and the day it
// was read). --password is the account's token, --hosts-allowed its names, --record its records.
// request is the whole head, for a provider that reads the token from its Authorization line.
// Returns the status, with the body in text; 0 with the reason in text when the simulator itself
// fails.
int provider_answer(const sim_options *o, const char *request, size_t request_length,
                    const char *target, const char *peer, char *text, size_t text_size);

// 1 when name is a provider the simulator can stand in for.
int provider_known(const char *name);
