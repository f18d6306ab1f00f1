// The rule that turns an update's answer into what the agent does next, at every edge.
#include "agent/answer_class.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <vector>

namespace
{

// How much of the answer came.
enum heard { NOTHING, CUT_BEFORE_LINE_END, FIRST_LINE_ENDED, WHOLE_BODY };

// A row gives how much came, the status and the first word, and the class they must lead to. An
// empty first_word stands for an answer without a line.
struct answer_case {
    heard came;
    int32_t status;
    const char *first_word;
    answer_class expected;
};

// Builds an answer without a connection. Empty words are dropped and do not count as lines, so a
// row with "" gives line_count 0 and an empty first_word. The list must fit line_words; the tables
// here pass two words at most.
exchange_answer answer_of(heard came, int32_t status, const std::vector<const char *> &words)
{
    // Zeroing matters: line_count is the index the loop below starts from.
    exchange_answer a = {};
    a.answered = came != NOTHING;
    a.complete = came == WHOLE_BODY;
    a.status = status;
    for (const char *word : words)
        if (word[0] != '\0')
            snprintf(a.line_words[a.line_count++], ANSWER_WORD_SIZE, "%s", word);
    snprintf(a.first_word, ANSWER_WORD_SIZE, "%s", a.line_count > 0 ? a.line_words[0] : "");
    // How many lines are known to have ended. Two words give 2 for WHOLE_BODY, 1 for
    // FIRST_LINE_ENDED and 0 for a cut; the inner test keeps an answer without words at 0 even
    // when its first line ended.
    a.whole_lines = came == WHOLE_BODY         ? a.line_count
                    : came == FIRST_LINE_ENDED ? (a.line_count < 1 ? a.line_count : 1)
                                               : 0;
    return a;
}

// Statuses stand on both sides of each edge: 99 and 100, 199 and 200, 299 and 300, 399 and 400,
// 499 and 500, 599 and 600. Within 4xx, 408 and 429 are tried later, and 407, 409, 428 and 430
// show that their neighbours are not. Words that contradict the status, such as badauth with 599,
// show that the status wins there.
const answer_case answer_cases[] = {
    {NOTHING, 200, "good", ANSWER_UNANSWERED},
    {NOTHING, 0, "", ANSWER_UNANSWERED},
    // Where the word decides, a word whose line a cut kept from ending is no answer yet; where
    // the status decides alone, it still does.
    {CUT_BEFORE_LINE_END, 200, "good", ANSWER_UNANSWERED},
    {CUT_BEFORE_LINE_END, 200, "", ANSWER_UNANSWERED},
    {CUT_BEFORE_LINE_END, 0, "noho", ANSWER_UNANSWERED},
    {CUT_BEFORE_LINE_END, 600, "911", ANSWER_UNANSWERED},
    {CUT_BEFORE_LINE_END, 401, "", ANSWER_REFUSED},
    {CUT_BEFORE_LINE_END, 301, "", ANSWER_REFUSED},
    {CUT_BEFORE_LINE_END, 503, "", ANSWER_TRY_LATER},
    {CUT_BEFORE_LINE_END, 429, "good", ANSWER_TRY_LATER},
    {FIRST_LINE_ENDED, 200, "good", ANSWER_DONE},
    {FIRST_LINE_ENDED, 200, "nohost", ANSWER_REFUSED},
    {FIRST_LINE_ENDED, 0, "911", ANSWER_TRY_LATER},
    // A status that is no number from 100 to 599: the first word alone decides.
    {WHOLE_BODY, 0, "good", ANSWER_DONE},
    {WHOLE_BODY, 0, "badauth", ANSWER_REFUSED},
    {WHOLE_BODY, 0, "911", ANSWER_TRY_LATER},
    {WHOLE_BODY, 99, "nochg", ANSWER_DONE},
    {WHOLE_BODY, 600, "fine", ANSWER_DONE},
    {WHOLE_BODY, 600, "DNSERR", ANSWER_TRY_LATER},
    {WHOLE_BODY, -401, "good", ANSWER_DONE},
    {WHOLE_BODY, 100, "good", ANSWER_TRY_LATER},
    {WHOLE_BODY, 199, "good", ANSWER_TRY_LATER},
    {WHOLE_BODY, 200, "good", ANSWER_DONE},
    {WHOLE_BODY, 200, "", ANSWER_DONE},
    {WHOLE_BODY, 204, "nochg", ANSWER_DONE},
    {WHOLE_BODY, 299, "NoHost", ANSWER_REFUSED},
    {WHOLE_BODY, 299, "dnserr", ANSWER_TRY_LATER},
    {WHOLE_BODY, 300, "good", ANSWER_REFUSED},
    {WHOLE_BODY, 302, "good", ANSWER_REFUSED},
    {WHOLE_BODY, 399, "911", ANSWER_REFUSED},
    {WHOLE_BODY, 400, "good", ANSWER_REFUSED},
    {WHOLE_BODY, 401, "good", ANSWER_REFUSED},
    {WHOLE_BODY, 403, "good", ANSWER_REFUSED},
    {WHOLE_BODY, 407, "good", ANSWER_REFUSED},
    {WHOLE_BODY, 408, "good", ANSWER_TRY_LATER},
    {WHOLE_BODY, 409, "good", ANSWER_REFUSED},
    {WHOLE_BODY, 428, "good", ANSWER_REFUSED},
    {WHOLE_BODY, 429, "good", ANSWER_TRY_LATER},
    {WHOLE_BODY, 430, "good", ANSWER_REFUSED},
    {WHOLE_BODY, 499, "911", ANSWER_REFUSED},
    {WHOLE_BODY, 500, "good", ANSWER_TRY_LATER},
    {WHOLE_BODY, 599, "badauth", ANSWER_TRY_LATER},
};

TEST(answer_class, only_2xx_or_no_status_reads_the_word)
{
    for (const answer_case &c : answer_cases)
        EXPECT_EQ(class_of_answer(answer_of(c.came, c.status, {c.first_word})), c.expected)
            << "heard " << c.came << ", status " << c.status << ", first word \"" << c.first_word
            << "\"";
}

// One answer line for each host name: what a cut leaves of them.
struct lines_case {
    int32_t status;
    std::vector<const char *> words;
    // Lines whose end arrived; smaller than the number of words when the last one was cut, as with
    // good and goo at 1.
    int32_t whole_lines;
    bool complete;
    int names;
    answer_class expected;
    // Index from 0 of the line that settled the class, or -1 where no single line did: everything
    // done, or a status such as 503 that decides alone. It may point past the words, as with one
    // line for two names.
    int deciding_line;
};

const lines_case lines_cases[] = {
    {200, {"good", "nochg"}, 2, true, 2, ANSWER_DONE, -1},
    {200, {"good", "good"}, 2, false, 2, ANSWER_DONE, -1},
    {200, {"good", "good"}, 1, false, 2, ANSWER_UNANSWERED, 1},
    {200, {"good", "nohost"}, 1, false, 2, ANSWER_UNANSWERED, 1},
    {200, {"nohost", "goo"}, 1, false, 2, ANSWER_REFUSED, 0},
    {200, {"911", "goo"}, 1, false, 2, ANSWER_TRY_LATER, 0},
    {200, {}, 0, false, 1, ANSWER_UNANSWERED, 0},
    {200, {"good"}, 1, true, 2, ANSWER_TRY_LATER, 1},
    {503, {"good"}, 0, false, 2, ANSWER_TRY_LATER, -1},
};

TEST(answer_class, a_name_whose_line_was_cut_is_unanswered)
{
    for (const lines_case &c : lines_cases) {
        exchange_answer a =
            answer_of(c.complete ? WHOLE_BODY : CUT_BEFORE_LINE_END, c.status, c.words);
        // CUT_BEFORE_LINE_END left this at 0. The row's own count replaces it, since a body can be
        // cut after both lines ended, a state answer_of() cannot give for two words.
        a.whole_lines = c.whole_lines;
        // Both start at 0, a valid line index, so that an expected -1 shows class_of_lines() wrote
        // it.
        int refused_line = 0;
        int deciding_line = 0;
        EXPECT_EQ(class_of_lines(a, c.names, &refused_line, &deciding_line), c.expected)
            << "status " << c.status << ", " << c.words.size() << " words, " << c.whole_lines
            << " whole";
        EXPECT_EQ(deciding_line, c.deciding_line) << c.words.size() << " words, " << c.whole_lines;
        EXPECT_EQ(refused_line, c.expected == ANSWER_REFUSED ? c.deciding_line : -1);
    }
}

} // namespace
