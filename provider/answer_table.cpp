/*
 * Turns a profile's answer lines into rows and judges a provider's reply by them. parse_answer_row
 * checks one line and fills one row; meaning_by_table walks the finished rows in their order and
 * stops at the first that fits, so a narrow row has to stand before a wider one. When answers keep
 * coming back not done, spaced_period_hours stretches the wait. Nothing is kept here between
 * calls: table, answer and count all come from the caller.
 */
#include "provider/answer_table.h"

#include "platform/ascii.h"

#include <cstring>

namespace
{

constexpr int32_t LOWEST_STATUS = 100;
constexpr int32_t HIGHEST_STATUS = 599;
constexpr int32_t HOURS_PER_DAY = 24;
// Not-done answers in a row that are retried at the plain PERIOD.
constexpr int32_t UNSPACED_NOT_DONE = 3;

// The index found here is cast to table_meaning, and the one in match_words to answer_match, so
// both arrays must keep the order of their enums.
const char *const meaning_words[] = {"DONE", "UNCHANGED", "REFUSED", "TRY-LATER"};
const char *const match_words[] = {"FIRST", "PREFIX", "CONTAINS", "STATUS"};

// The word at text, up to a blank, in place of *word's index; the text after it and its blank.
const char *take_word(const char *text, const char *const *words, int count, int *word)
{
    const char *end = strchr(text, ' ');
    size_t length = end != nullptr ? static_cast<size_t>(end - text) : strlen(text);
    for (int i = 0; i < count; i++) {
        // The lengths must agree as well, so neither "DON" nor "DONEX" passes for DONE.
        if (strlen(words[i]) == length && ascii_starts_with_ignoring_case(text, length, words[i])) {
            *word = i;
            return end != nullptr ? end + 1 : text + length;
        }
    }
    return nullptr;
}

bool body_begins_with(const exchange_answer &answer, const char *text)
{
    int32_t at = 0;
    // Without the cast, bytes above 127 could be negative and pass for blanks.
    while (at < answer.body_length && static_cast<unsigned char>(answer.body[at]) <= ' ')
        at++;
    size_t length = strlen(text);
    return static_cast<size_t>(answer.body_length - at) >= length &&
           memcmp(answer.body + at, text, length) == 0;
}

bool body_contains(const exchange_answer &answer, const char *text)
{
    size_t length = strlen(text);
    // Searched by length, so a zero byte in the body does not end the search.
    return memmem(answer.body, static_cast<size_t>(answer.body_length), text, length) != nullptr;
}

bool row_matches(const answer_row &row, const exchange_answer &answer)
{
    if (row.how == MATCH_STATUS)
        return answer.status == row.status;
    // A 404 page that happens to contain a DONE row's text must not count as done, so outside 2xx
    // only STATUS rows can match. A status beyond 100 to 599 counts as no number and leaves the
    // decision to the body.
    bool numbered = answer.status >= LOWEST_STATUS && answer.status <= HIGHEST_STATUS;
    if (numbered && answer.status / 100 != 2)
        return false;
    switch (row.how) {
    case MATCH_FIRST_WORD:
        return ascii_equal_ignoring_case(answer.first_word, row.text);
    case MATCH_PREFIX:
        return body_begins_with(answer, row.text);
    default:
        return body_contains(answer, row.text);
    }
}

} // namespace

const char *parse_answer_row(const char *value, answer_row *row)
{
    memset(row, 0, sizeof *row);
    int meaning = 0;
    int how = 0;
    const char *rest = take_word(value, meaning_words, 4, &meaning);
    if (rest == nullptr)
        return "it must begin with DONE, UNCHANGED, REFUSED or TRY-LATER";
    rest = take_word(rest, match_words, 4, &how);
    if (rest == nullptr)
        return "its second word must be FIRST, PREFIX, CONTAINS or STATUS";
    if (rest[0] == '\0')
        return "it has no text to match";
    if (strlen(rest) >= ANSWER_TEXT_SIZE)
        return "its text is longer than 127 characters";
    row->meaning = static_cast<table_meaning>(meaning);
    row->how = static_cast<answer_match>(how);
    if (row->how == MATCH_STATUS) {
        int32_t status = 0;
        for (const char *c = rest; *c != '\0'; c++) {
            // The fourth character is refused before it is added, so the sum cannot overflow:
            // "204" runs 2, 20, 204.
            if (*c < '0' || *c > '9' || c - rest >= 3)
                return "a STATUS row takes a number from 100 to 599";
            status = status * 10 + (*c - '0');
        }
        if (status < LOWEST_STATUS || status > HIGHEST_STATUS)
            return "a STATUS row takes a number from 100 to 599";
        row->status = status;
    }
    if (row->how == MATCH_FIRST_WORD && strchr(rest, ' ') != nullptr)
        return "a FIRST row takes one word";
    memcpy(row->text, rest, strlen(rest) + 1);
    return nullptr;
}

table_meaning meaning_by_table(const answer_table &table, const exchange_answer &answer, int *row)
{
    *row = -1;
    for (int i = 0; i < table.count; i++) {
        if (row_matches(table.rows[i], answer)) {
            *row = i;
            return table.rows[i].meaning;
        }
    }
    return TABLE_NO_MATCH;
}

int32_t spaced_period_hours(int32_t period_hours, int32_t not_done_in_row)
{
    if (not_done_in_row < UNSPACED_NOT_DONE || period_hours >= HOURS_PER_DAY)
        return period_hours;
    // With a PERIOD of 6, a count of 2 gives 6 hours, 3 gives 12, 4 gives 18, and 5 or more stays
    // at 24. The product is 64 bits wide because the count has no upper bound here.
    int64_t hours = static_cast<int64_t>(period_hours) * (not_done_in_row - UNSPACED_NOT_DONE + 2);
    return hours > HOURS_PER_DAY ? HOURS_PER_DAY : static_cast<int32_t>(hours);
}
