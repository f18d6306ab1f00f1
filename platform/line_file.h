#pragma once

#include <cstddef>

namespace plat
{

// search_lines() met a line longer than its piece before search() had found what it looked
// for: only the C library, which reads such lines whole, can give the answer.
constexpr int LINE_TOO_LONG = -2;

// Reads the file in pieces and hands search() each run of whole lines, the last line also
// without its line feed, until it returns true. 1 when search() found what it looked for, 0 when
// it did not, -1 when the file cannot be read, LINE_TOO_LONG.
int search_lines(const char *file, bool (*search)(const char *text, size_t length, void *query),
                 void *query);

// Where the line that holds at ends within [at, end): its line feed, or end.
const char *end_of_line(const char *at, const char *end);

// The next word of [at, end) that white space separates, before any '#': its start, with
// its end in word_end (the two are equal when no word is left).
const char *next_word(const char *at, const char *end, const char **word_end);

} // namespace plat
