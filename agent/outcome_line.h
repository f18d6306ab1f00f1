#pragma once

#include "agent/agent.h"
#include "http/transact.h"

// Logs, at level 0, what the cycle came to in words, naming the host it happened with and what
// the agent does next; nothing for a cycle that confirmed the address. answer_word is the word
// of the answer that decided; failure is the exchange_failure (net/net_state.h) of the
// exchange that got no reply.
void log_cycle_outcome(cycle_outcome outcome, const char *host, const exchange_answer &answer,
                       const char *answer_word, int32_t failure);
// The line of a cycle whose update the provider's limits hold back until the time given.
void log_held_update(const char *host, int64_t until);
// The outcome line of a family's check that found no address (CYCLE_NO_ADDRESS or
// CYCLE_CHECK_FAILED); family ("IPv4", "IPv6") names it where both families are on, else "".
void log_check_outcome(cycle_outcome outcome, const char *family, const char *host,
                       const exchange_answer &answer, int32_t failure);
// The outcome line of a family whose sources ran out before agree_count gave the same address.
void log_disagreement(const char *family, int32_t agree_count);
// The provider's answer as the last outcome line of a refused or put-off update gave it ("the
// answer \"badauth\"", "HTTP status 503"); empty when the last outcome line was of another kind.
const char *last_deciding_answer();
