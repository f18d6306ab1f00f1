// A profile's answer table: rows refused at start-up, answers read the way providers write
// them, and the spacing of retries after answers that were not done.
#include "provider/answer_table.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace
{

// Parses the rows in the given order, since the order ranks them when an answer fits two. A row
// that does not parse fails the test but still counts, so the rows after it keep the index the
// cases name.
answer_table table_of(const std::vector<std::string> &lines)
{
    answer_table table = {};
    for (const std::string &line : lines) {
        const char *problem = parse_answer_row(line.c_str(), &table.rows[table.count]);
        EXPECT_EQ(problem, nullptr) << line << ": " << problem;
        table.count++;
    }
    return table;
}

// Stands for an answer that came with this status and body. It sets first_word as well as body, so
// there is text for rows that look at either; the body must fit a.body, as it is copied whole.
exchange_answer answer_of(int32_t status, const std::string &body)
{
    exchange_answer a = {};
    a.answered = true;
    a.status = status;
    size_t at = body.find_first_not_of(" \t\r\n");
    // For "\r\n  Updated h.example" the word runs from 4 up to 11 and gives Updated. When a word
    // reaches the body's end, end is npos, and npos minus at is still long enough for substr() to
    // take the rest. A blank body gives an empty word.
    size_t end = at == std::string::npos ? at : body.find_first_of(" \t\r\n", at);
    std::string word = at == std::string::npos ? "" : body.substr(at, end - at);
    snprintf(a.first_word, sizeof a.first_word, "%s", word.c_str());
    a.body_length = static_cast<int32_t>(body.size());
    // Copied by length and not as a C string, so a zero byte inside the body does not end it;
    // body_length tells how far it goes.
    memcpy(a.body, body.data(), body.size());
    return a;
}

TEST(answer_table, rows_that_cannot_be_read_are_refused)
{
    struct row_case {
        const char *line;
        const char *problem;
    };
    // A null problem marks a row that must be accepted; done first OK shows that the keywords may
    // be in lower case. For STATUS, 99 and 4010 lie outside the range, and 4o1 has a letter among
    // its digits.
    const row_case cases[] = {
        {"GOOD FIRST ok", "it must begin with DONE, UNCHANGED, REFUSED or TRY-LATER"},
        {"DONE", "its second word must be FIRST, PREFIX, CONTAINS or STATUS"},
        {"DONE LIKE ok", "its second word must be FIRST, PREFIX, CONTAINS or STATUS"},
        {"DONE FIRST", "it has no text to match"},
        {"DONE FIRST two words", "a FIRST row takes one word"},
        {"REFUSED STATUS 4o1", "a STATUS row takes a number from 100 to 599"},
        {"REFUSED STATUS 4010", "a STATUS row takes a number from 100 to 599"},
        {"REFUSED STATUS 99", "a STATUS row takes a number from 100 to 599"},
        {"done first OK", nullptr},
        {"TRY-LATER STATUS 503", nullptr},
    };
    for (const row_case &c : cases) {
        SCOPED_TRACE(c.line);
        answer_row row;
        const char *problem = parse_answer_row(c.line, &row);
        if (c.problem == nullptr)
            EXPECT_EQ(problem, nullptr) << problem;
        else
            EXPECT_STREQ(problem, c.problem);
    }
}

TEST(answer_table, reads_each_provider_s_answers_its_own_way)
{
    // FreeDNS reports errors with status 200; Namecheap's <Done>true</Done> comes on failures too;
    // dynv6's bad token is a 401 whatever the text.
    answer_table freedns = table_of(
        {"DONE PREFIX Updated", "UNCHANGED PREFIX No IP change detected", "REFUSED PREFIX ERROR"});
    // The order of the two rows carries the rule: <ErrCount> also occurs in
    // <ErrCount>0</ErrCount>, so with REFUSED first a success would read as refused. As it stands,
    // the second row is reached by counts other than 0.
    answer_table namecheap =
        table_of({"DONE CONTAINS <ErrCount>0</ErrCount>", "REFUSED CONTAINS <ErrCount>"});
    // A STATUS row needs no text: a 401 that says "addresses updated" is refused by row 0, though
    // row 1 has the same words.
    answer_table dynv6 = table_of({"REFUSED STATUS 401", "DONE PREFIX addresses updated",
                                   "UNCHANGED PREFIX addresses unchanged"});
    struct answer_case {
        const answer_table *table;
        int32_t status;
        std::string body;
        table_meaning meaning;
        // Index of the row that must have matched, -1 for none. It catches a right meaning reached
        // through the wrong row.
        int row;
    };
    const answer_case cases[] = {
        {&freedns, 200, "Updated 1 host(s) h.example to 198.51.100.7 in 0.2 seconds", TABLE_DONE,
         0},
        {&freedns, 200, "ERROR: Address 198.51.100.7 has not changed.", TABLE_REFUSED, 2},
        {&freedns, 200, "No IP change detected for h.example", TABLE_UNCHANGED, 1},
        {&freedns, 200, "\r\n  Updated h.example", TABLE_DONE, 0},
        // A body row never reads an error status's page.
        {&freedns, 500, "Updated, or so the error page says", TABLE_NO_MATCH, -1},
        {&freedns, 200, "updated in lower case", TABLE_NO_MATCH, -1},
        {&namecheap, 200,
         "<?xml version=\"1.0\"?><interface-response><ErrCount>0</ErrCount><Done>true</Done>",
         TABLE_DONE, 0},
        {&namecheap, 200,
         "<interface-response><ErrCount>1</ErrCount><errors><Err1>Passwords do not match</Err1>"
         "</errors><Done>true</Done>",
         TABLE_REFUSED, 1},
        {&dynv6, 401, "addresses updated", TABLE_REFUSED, 0},
        {&dynv6, 200, "addresses unchanged", TABLE_UNCHANGED, 2},
        {&dynv6, 200, "", TABLE_NO_MATCH, -1},
    };
    for (const answer_case &c : cases) {
        SCOPED_TRACE(c.body);
        // -2 is neither an index nor the -1 of no match, so a row left unwritten shows.
        int row = -2;
        EXPECT_EQ(meaning_by_table(*c.table, answer_of(c.status, c.body), &row), c.meaning);
        EXPECT_EQ(row, c.row);
    }
    // A CONTAINS row finds its text past a zero byte in the body.
    exchange_answer a = answer_of(200, std::string("junk\0<ErrCount>0</ErrCount>", 27));
    int row = -2;
    // The length 27 is given because the string would otherwise end at the zero byte: 4 bytes of
    // junk, the zero, and the 22 that row 0 looks for.
    EXPECT_EQ(meaning_by_table(namecheap, a, &row), TABLE_DONE);
}

TEST(answer_table, retries_after_three_not_done_answers_come_a_period_later_each_up_to_a_day)
{
    struct spacing_case {
        int32_t period;
        int32_t in_row;
        int32_t hours;
    };
    // From the third answer on, the wait is the period times one less than the count: 6 hours
    // become 12 at 3, 18 at 4 and 24 at 5, and stay at 24 from there. A period of a day or longer
    // is not shortened, so 30 stays 30. With 2147483647 the product would leave the range of
    // int32_t, and the period itself must come back.
    const spacing_case cases[] = {
        {6, 0, 6},
        {6, 2, 6},
        {6, 3, 12},
        {6, 4, 18},
        {6, 5, 24},
        {6, 40, 24},
        {1, 3, 2},
        {1, 30, 24},
        {30, 9, 30},
        {24, 3, 24},
        {2147483647, 9, 2147483647},
        {1000, 1000000, 1000},
    };
    for (const spacing_case &c : cases) {
        SCOPED_TRACE(std::to_string(c.period) + " hours, " + std::to_string(c.in_row) +
                     " in a row");
        EXPECT_EQ(spaced_period_hours(c.period, c.in_row), c.hours);
    }
}

} // namespace
