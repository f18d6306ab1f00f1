#include "agent/answer_class.h"

#include "platform/ascii.h"

#include <cstddef>

namespace
{

constexpr int32_t LOWEST_STATUS = 100;
constexpr int32_t HIGHEST_STATUS = 599;
constexpr int32_t STATUS_REQUEST_TIMEOUT = 408;
constexpr int32_t STATUS_TOO_MANY_REQUESTS = 429;

// The provider's own words for "server trouble, try later".
const char *const try_later_words[] = {"911", "dnserr"};
// Refusals that only the operator can mend, in the settings or at the provider.
const char *const refusal_words[] = {"badauth", "!donator", "notfqdn", "nohost",
                                     "numhost", "abuse",    "badagent"};

template <size_t N> bool is_one_of(const char *word, const char *const (&words)[N])
{
    for (const char *candidate : words)
        if (ascii_equal_ignoring_case(word, candidate))
            return true;
    return false;
}

answer_class class_of_word(const char *first_word)
{
    if (is_one_of(first_word, try_later_words))
        return ANSWER_TRY_LATER;
    if (is_one_of(first_word, refusal_words))
        return ANSWER_REFUSED;
    // A word on neither list counts as done, "good" and unknown words alike; class_of_lines is
    // stricter.
    return ANSWER_DONE;
}

// The class the status gives alone, or ANSWER_DONE when the words of the body decide.
answer_class class_of_status(bool answered, int32_t status)
{
    if (!answered)
        return ANSWER_UNANSWERED;
    if (status < LOWEST_STATUS || status > HIGHEST_STATUS)
        return ANSWER_DONE;
    switch (status / 100) {
    case 1:
    case 5:
        return ANSWER_TRY_LATER;
    case 2:
        return ANSWER_DONE;
    case 4:
        if (status == STATUS_REQUEST_TIMEOUT || status == STATUS_TOO_MANY_REQUESTS)
            return ANSWER_TRY_LATER;
        return ANSWER_REFUSED;
    default:
        return ANSWER_REFUSED;
    }
}

} // namespace

bool status_decides(int32_t status)
{
    return status >= LOWEST_STATUS && status <= HIGHEST_STATUS && status / 100 != 2;
}

answer_class class_of_answer(const exchange_answer &answer)
{
    answer_class by_status = class_of_status(answer.answered, answer.status);
    if (by_status != ANSWER_DONE)
        return by_status;
    if (answer.whole_lines == 0 && !answer.complete)
        return ANSWER_UNANSWERED;
    return class_of_word(answer.first_word);
}

answer_class class_of_lines(const exchange_answer &answer, int name_count, int *refused_line,
                            int *deciding_line)
{
    *refused_line = -1;
    *deciding_line = -1;
    answer_class by_status = class_of_status(answer.answered, answer.status);
    if (by_status != ANSWER_DONE)
        return by_status;
    for (int i = 0; i < answer.whole_lines; i++) {
        if (class_of_word(answer.line_words[i]) == ANSWER_REFUSED) {
            *refused_line = i;
            *deciding_line = i;
            return ANSWER_REFUSED;
        }
    }
    for (int i = 0; i < name_count; i++) {
        if (i >= answer.whole_lines && !answer.complete) {
            *deciding_line = i;
            return ANSWER_UNANSWERED;
        }
        if (i >= answer.line_count || (!ascii_equal_ignoring_case(answer.line_words[i], "good") &&
                                       !ascii_equal_ignoring_case(answer.line_words[i], "nochg"))) {
            *deciding_line = i;
            return ANSWER_TRY_LATER;
        }
    }
    return ANSWER_DONE;
}
