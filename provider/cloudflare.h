#pragma once

#include "http/transact.h"

#include <cstdint>

// The kept zone and record IDs, one line for each host name and record type.
constexpr char API_IDS_FILE[] = "APIIDS.TXT";
// After a 429 no call goes out for at least this long, longer where Retry-After says so.
constexpr int32_t API_PAUSE_SECONDS = 5 * 60;

// What the update of the host names through the API came to.
enum api_outcome {
    API_DONE,       // every record named now holds its address
    API_REFUSED,    // only the operator can mend it: a token, a record, a zone
    API_TRY_LATER,  // the API is in trouble or asked for a pause
    API_UNANSWERED, // a call got no reply
};

// Sets each host name's A record to address4 and its AAAA record to address6 (an empty address
// leaves that type alone): the zone and record looked up where no ID is kept, then one PATCH
// each. answer and word (ANSWER_WORD_SIZE) tell the call that decided, for the outcome line.
api_outcome api_update(const char *host, const char *address4, const char *address6,
                       exchange_answer *answer, char *word);
