#pragma once

#include "http/transact.h"

#include <cstdint>

// What an update's answer means for the address it carried.
enum answer_class {
    ANSWER_DONE,       // the provider has taken the address
    ANSWER_REFUSED,    // only the operator can mend it: not sent again in this process
    ANSWER_TRY_LATER,  // the provider is in trouble: sent again at the next cycle
    ANSWER_UNANSWERED, // no whole answer came: sent again at the next cycle
};

// Only a 2xx status, or a status that is no number from 100 to 599, can mean done, and then
// the first word of the answer decides, once the line that holds it has ended or the body has
// ended in order; an answer cut off before that is unanswered.
answer_class class_of_answer(const exchange_answer &answer);
// True when the status alone decides the class, with no word of the answer heard.
bool status_decides(int32_t status);
// For a request with several host names, answered with a line for each in their order: a
// refusal on any line refuses it (refused_line tells which, from 0), and it is done only when
// every name's line says good or nochg; a try-later word, a line missing or another word is
// try later. Only the words of lines that ended count: a name's line that a cut kept from
// ending is unanswered. The status decides first, as above. deciding_line tells the line (from
// 0) that made it refused, try later or unanswered, one past the last line when a line is
// missing; -1 when the status decided or every line was done.
answer_class class_of_lines(const exchange_answer &answer, int name_count, int *refused_line,
                            int *deciding_line);
// A profile's table reads the answer the way its provider writes it; an answer it does not know
// is never taken as done, whatever its status, and is logged naming the host.
answer_class class_by_profile(const exchange_answer &answer, const char *host);
// The same for each name's line, in their order, with class_of_lines' rules: the status and a
// row that reads it decide for the whole request first.
answer_class class_of_lines_by_profile(const exchange_answer &answer, int name_count,
                                       const char *host, int *refused_line, int *deciding_line);
