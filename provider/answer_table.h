#pragma once

#include "http/transact.h"

#include <cstdint>

// A profile's answer table: "ANSWER: MEANING HOW TEXT" lines, tried in their order.
constexpr int ANSWER_ROW_LIMIT = 24;
constexpr int ANSWER_TEXT_SIZE = 128;

enum table_meaning {
    TABLE_DONE,      // the provider took the address
    TABLE_UNCHANGED, // the provider had it already: done as well
    TABLE_REFUSED,   // only the operator can mend it
    TABLE_TRY_LATER, // the provider is in trouble or asks to wait
    TABLE_NO_MATCH,  // no row matched: the caller decides, and a 2xx answer is not done
};

enum answer_match {
    MATCH_FIRST_WORD, // the body's first word equals the text, letters in either case
    MATCH_PREFIX,     // the body begins with the text, after blanks and line ends
    MATCH_CONTAINS,   // the text is anywhere in the body's first bytes
    MATCH_STATUS,     // the status is the number, whatever the body says
};

struct answer_row {
    table_meaning meaning;
    answer_match how;
    int32_t status;
    char text[ANSWER_TEXT_SIZE];
};

struct answer_table {
    int32_t count;
    answer_row rows[ANSWER_ROW_LIMIT];
};

// Why "MEANING HOW TEXT" is no row, or null when it is one, then put in row.
const char *parse_answer_row(const char *value, answer_row *row);
// What the table says of the answer, and which row said it (from 0; -1 without a match). Rows
// that read the body match only a 2xx status or a status line without a number.
table_meaning meaning_by_table(const answer_table &table, const exchange_answer &answer, int *row);
// Each not-done answer in a row after the third waits one PERIOD more than the last, up to a day
// (or PERIOD itself, when that is longer): the hours before the next cycle.
int32_t spaced_period_hours(int32_t period_hours, int32_t not_done_in_row);
