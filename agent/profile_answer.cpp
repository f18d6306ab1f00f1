/*
 * Sorts a provider's reply into an answer_class with the answer table of the active profile.
 * class_by_profile() judges one answer as a whole. class_of_lines_by_profile() serves requests for
 * several host names: it makes a small answer of each whole line, passes it through
 * class_by_profile() and merges the results, telling the caller which line decided.
 */
#include "agent/answer_class.h"

#include "log/log.h"
#include "provider/answer_table.h"
#include "provider/profile.h"

#include <cstring>

namespace
{

// The n-th line of the body that holds a word (from 0), as the line words count them: where it
// begins and how long it is; an empty line past the body's first bytes.
const char *body_line(const exchange_answer &answer, int n, int32_t *length)
{
    // For the body "\r\ngood\nnohost", n = 0 gives "good" with length 4 and n = 1 gives "nohost"
    // with length 6. The first line holds nothing above a blank, so it is not counted. The result
    // points into the body and has no NUL of its own; a carriage return before the line feed stays
    // in the length.
    const char *at = answer.body;
    const char *end = answer.body + answer.body_length;
    for (int seen = 0; at < end;) {
        const char *feed =
            static_cast<const char *>(memchr(at, '\n', static_cast<size_t>(end - at)));
        const char *line_end = feed != nullptr ? feed : end;
        bool worded = false;
        for (const char *c = at; c < line_end && !worded; c++)
            worded = static_cast<unsigned char>(*c) > ' ';
        if (worded && seen++ == n) {
            *length = static_cast<int32_t>(line_end - at);
            return at;
        }
        at = line_end + 1;
    }
    *length = 0;
    return end;
}

} // namespace

answer_class class_by_profile(const exchange_answer &answer, const char *host)
{
    if (!answer.answered)
        return ANSWER_UNANSWERED;
    int row = -1;
    table_meaning meaning = meaning_by_table(active_profile.answers, answer, &row);
    // A row that reads the status goes ahead of status_decides() and of the test for a whole body,
    // so a profile can give a status its own meaning.
    if (row >= 0 && active_profile.answers.rows[row].how == MATCH_STATUS)
        return meaning == TABLE_REFUSED     ? ANSWER_REFUSED
               : meaning == TABLE_TRY_LATER ? ANSWER_TRY_LATER
                                            : ANSWER_DONE;
    if (status_decides(answer.status))
        return class_of_answer(answer);
    // A body cut short was never read whole.
    if (!answer.complete)
        return ANSWER_UNANSWERED;
    switch (meaning) {
    case TABLE_DONE:
    case TABLE_UNCHANGED:
        return ANSWER_DONE;
    case TABLE_REFUSED:
        return ANSWER_REFUSED;
    case TABLE_TRY_LATER:
        return ANSWER_TRY_LATER;
    case TABLE_NO_MATCH:
        break;
    }
    log_format(0,
               "*** ERROR - the answer of \"%s\" matches no line of the profile's answer table: "
               "the update is not taken as done.",
               host);
    // An unknown answer must not pass for success, so the update stays due.
    return ANSWER_TRY_LATER;
}

answer_class class_of_lines_by_profile(const exchange_answer &answer, int name_count,
                                       const char *host, int *refused_line, int *deciding_line)
{
    *refused_line = -1;
    *deciding_line = -1;
    // The status, or a row that reads it, speaks for the whole request.
    int row = -1;
    // Only the row is wanted here; the meaning is worked out again in class_by_profile().
    meaning_by_table(active_profile.answers, answer, &row);
    bool by_status = row >= 0 && active_profile.answers.rows[row].how == MATCH_STATUS;
    if (!answer.answered || by_status || status_decides(answer.status))
        return class_by_profile(answer, host);
    exchange_answer line;
    answer_class lines[ANSWER_LINE_LIMIT];
    // The full copy on each round is needed because the round before overwrote line.body; start
    // points into the untouched original. whole_lines must not exceed ANSWER_LINE_LIMIT, the size
    // of lines.
    for (int i = 0; i < answer.whole_lines; i++) {
        memcpy(&line, &answer, sizeof line);
        int32_t length = 0;
        const char *start = body_line(answer, i, &length);
        memmove(line.body, start, static_cast<size_t>(length));
        line.body_length = length;
        memcpy(line.first_word, answer.line_words[i], sizeof line.first_word);
        line.complete = true;
        lines[i] = class_by_profile(line, host);
        if (lines[i] == ANSWER_REFUSED) {
            *refused_line = i;
            *deciding_line = i;
            return ANSWER_REFUSED;
        }
    }
    // Without a refusal the first name that is not done decides. With three names and two good
    // lines, i = 2 has no line: a complete answer gives ANSWER_TRY_LATER, a cut one
    // ANSWER_UNANSWERED.
    for (int i = 0; i < name_count; i++) {
        if (i >= answer.whole_lines) {
            *deciding_line = i;
            return answer.complete ? ANSWER_TRY_LATER : ANSWER_UNANSWERED;
        }
        if (lines[i] != ANSWER_DONE) {
            *deciding_line = i;
            return lines[i];
        }
    }
    return ANSWER_DONE;
}
