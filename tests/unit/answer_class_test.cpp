// The rule that turns an update's answer into what the agent does next, at every edge.
#include "agent/answer_class.h"

#include <gtest/gtest.h>

namespace
{

// The rows below fill these fields by position, so a new field goes last or every row changes. The
// status is signed, which lets a row carry -401.
struct answer_case {
    bool answered;
    int32_t status;
    const char *first_word;
    answer_class expected;
};

// Rows stand on both sides of each edge, such as 199 and 200, 407 to 409, or 499 and 500. Where
// the status must win, the word often argues against it: 399 with "911" still expects
// ANSWER_REFUSED, and 599 with "badauth" expects ANSWER_TRY_LATER.
const answer_case answer_cases[] = {
    {false, 200, "good", ANSWER_UNANSWERED},
    {false, 0, "", ANSWER_UNANSWERED},
    // A status that is no number from 100 to 599: the first word alone decides.
    {true, 0, "good", ANSWER_DONE},
    {true, 0, "badauth", ANSWER_REFUSED},
    {true, 0, "911", ANSWER_TRY_LATER},
    {true, 99, "nochg", ANSWER_DONE},
    {true, 600, "fine", ANSWER_DONE},
    {true, 600, "DNSERR", ANSWER_TRY_LATER},
    {true, -401, "good", ANSWER_DONE},
    {true, 100, "good", ANSWER_TRY_LATER},
    {true, 199, "good", ANSWER_TRY_LATER},
    {true, 200, "good", ANSWER_DONE},
    {true, 200, "", ANSWER_DONE},
    {true, 204, "nochg", ANSWER_DONE},
    {true, 299, "NoHost", ANSWER_REFUSED},
    {true, 299, "dnserr", ANSWER_TRY_LATER},
    {true, 300, "good", ANSWER_REFUSED},
    {true, 302, "good", ANSWER_REFUSED},
    {true, 399, "911", ANSWER_REFUSED},
    {true, 400, "good", ANSWER_REFUSED},
    {true, 401, "good", ANSWER_REFUSED},
    {true, 403, "good", ANSWER_REFUSED},
    {true, 407, "good", ANSWER_REFUSED},
    {true, 408, "good", ANSWER_TRY_LATER},
    {true, 409, "good", ANSWER_REFUSED},
    {true, 428, "good", ANSWER_REFUSED},
    {true, 429, "good", ANSWER_TRY_LATER},
    {true, 430, "good", ANSWER_REFUSED},
    {true, 499, "911", ANSWER_REFUSED},
    {true, 500, "good", ANSWER_TRY_LATER},
    {true, 599, "badauth", ANSWER_TRY_LATER},
};

TEST(answer_class, only_2xx_or_no_status_reads_the_word)
{
    // EXPECT_EQ lets the loop go on after a mismatch, so one run reports every wrong row. All rows
    // share one source line, so the streamed text is what tells which row failed.
    for (const answer_case &c : answer_cases)
        EXPECT_EQ(class_of_answer(c.answered, c.status, c.first_word), c.expected)
            << "answered " << c.answered << ", status " << c.status << ", first word \""
            << c.first_word << "\"";
}

} // namespace
