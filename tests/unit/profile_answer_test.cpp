// A profile's answer table read line by line, one line for each host name of the request, as
// No-IP answers several names: every name's line must say done.
#include "agent/answer_class.h"
#include "provider/profile.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace
{

// The answer as the reader leaves it: each line's first word, the body's bytes, whole or cut
// before the last line's end.
exchange_answer answer_of(int32_t status, const std::vector<std::string> &lines, bool complete)
{
    exchange_answer a = {};
    a.answered = true;
    a.complete = complete;
    a.status = status;
    std::string body;
    for (size_t i = 0; i < lines.size(); i++) {
        body += lines[i] + (complete || i + 1 < lines.size() ? "\n" : "");
        std::string word = lines[i].substr(0, lines[i].find(' '));
        snprintf(a.line_words[i], sizeof a.line_words[i], "%s", word.c_str());
    }
    a.line_count = static_cast<int32_t>(lines.size());
    a.whole_lines = complete || lines.empty() ? a.line_count : a.line_count - 1;
    memcpy(a.first_word, a.line_words[0], sizeof a.first_word);
    a.body_length = static_cast<int32_t>(body.size());
    memcpy(a.body, body.data(), body.size());
    return a;
}

TEST(lines_by_profile, every_name_s_line_is_read_by_the_table_in_order)
{
    memset(&active_profile, 0, sizeof active_profile);
    const char *const rows[] = {"DONE FIRST good",      "UNCHANGED FIRST nochg",
                                "REFUSED FIRST nohost", "TRY-LATER FIRST 911",
                                "REFUSED STATUS 401",   "REFUSED PREFIX badauth for"};
    for (const char *row : rows)
        ASSERT_EQ(
            parse_answer_row(row, &active_profile.answers.rows[active_profile.answers.count++]),
            nullptr);
    struct lines_case {
        int32_t status;
        std::vector<std::string> lines;
        bool complete;
        answer_class expected;
        int refused_line;
        int deciding_line;
    };
    const lines_case cases[] = {
        {200, {"good 198.51.100.7", "nochg 198.51.100.7"}, true, ANSWER_DONE, -1, -1},
        // A good first line does not speak for the second name.
        {200, {"good 198.51.100.7", "nohost"}, true, ANSWER_REFUSED, 1, 1},
        {200, {"911", "nohost"}, true, ANSWER_REFUSED, 1, 1},
        {200, {"good 198.51.100.7", "911"}, true, ANSWER_TRY_LATER, -1, 1},
        // A line the table does not know is not done.
        {200, {"good 198.51.100.7", "whatever"}, true, ANSWER_TRY_LATER, -1, 1},
        // A row that reads more than the first word reads that name's line alone.
        {200, {"good 198.51.100.7", "badauth for b"}, true, ANSWER_REFUSED, 1, 1},
        {200, {"good 198.51.100.7"}, true, ANSWER_TRY_LATER, -1, 1},
        {200, {"good 198.51.100.7", "good 198.51."}, false, ANSWER_UNANSWERED, -1, 1},
        // The status speaks for the whole request first.
        {401, {"good 198.51.100.7", "good 198.51.100.7"}, true, ANSWER_REFUSED, -1, -1},
        {503, {"good 198.51.100.7", "good 198.51.100.7"}, true, ANSWER_TRY_LATER, -1, -1},
    };
    for (const lines_case &c : cases) {
        SCOPED_TRACE(c.lines.back() + " / " + std::to_string(c.status));
        exchange_answer a = answer_of(c.status, c.lines, c.complete);
        int refused_line = -2;
        int deciding_line = -2;
        EXPECT_EQ(class_of_lines_by_profile(a, 2, "u.example", &refused_line, &deciding_line),
                  c.expected);
        EXPECT_EQ(refused_line, c.refused_line);
        EXPECT_EQ(deciding_line, c.deciding_line);
    }
    memset(&active_profile, 0, sizeof active_profile);
}

} // namespace
