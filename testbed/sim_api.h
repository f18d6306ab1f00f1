#pragma once

#include "testbed/sim_options.h"
#include "testbed/sim_reply.h"

#include <cstddef>

// The JSON API's stand-in: the zones the token sees (--zones, "ID NAME" lines, listed a page at
// a time), the DNS records (--record, "ZONEID RECORDID TYPE NAME CONTENT" lines) looked up by
// type and name and changed by PATCH with {"content":"ADDRESS"} (the file rewritten), every
// answer in the API's envelope; --password is the token, --status an error to answer instead,
// --api-hostile what replaces a successful answer.
void answer_api(const sim_options *o, const char *request, size_t request_length,
                const char *target, sim_reply *reply);
