/*
 * Two tables drive two tests of the log line reader. The first hands single strings to
 * is_timestamp and compares the verdict; the second hands whole log contents to split_log and
 * compares the texts after the stamps, the unstamped lines and whether the content ended in a
 * newline. A new case is one more table row.
 */
#include "tests/common/log_lines.h"

#include <gtest/gtest.h>

// The one reader of log lines that every test layer relies on: a stamp it takes wrongly would
// hide a badly stamped line from every test, one it refuses would make them all fail.
namespace
{

struct stamp_case {
    const char *stamp;
    bool valid;
};

// Names, ranges and layout decide, not whether the weekday fits the date: 31 March 2026 is a
// Tuesday, yet "Mon Mar 31" counts as valid.
const stamp_case stamp_cases[] = {
    {"Tue Dec 22 10:23:48 2026", true},
    {"Sun Jan  1 00:00:00 1970", true},
    {"Sat Feb 29 23:59:59 2028", true},
    {"Mon Mar 31 12:00:00 2026", true},
    {"Tue Dec 22 10:23:48 2026 ", false}, // 25 characters
    {"Tue Dec 22 10:23:48 202", false},
    {"Tue Dec 01 10:23:48 2026", false}, // the day is padded with a blank
    {"Tue Dec  0 10:23:48 2026", false},
    {"Tue Dec 32 10:23:48 2026", false},
    {"Tue Dec 22 24:00:00 2026", false},
    {"Tue Dec 22 10:60:00 2026", false},
    {"Tue Dec 22 10:23:60 2026", false},
    {"Tue Dec 22  9:23:48 2026", false},
    {"Tue Dec 22 10-23-48 2026", false},
    {"Tue Dec 22 10:23:48 20x6", false},
    {"Tus Dec 22 10:23:48 2026", false},
    {"Tue Dek 22 10:23:48 2026", false},
    {"tue dec 22 10:23:48 2026", false},
    {"Tue,Dec 22 10:23:48 2026", false},
};

TEST(LogLines, TellsAStampFromWhatMerelyLooksLikeOne)
{
    for (const stamp_case &c : stamp_cases)
        EXPECT_EQ(testcommon::is_timestamp(c.stamp), c.valid) << '"' << c.stamp << '"';
}

struct split_case {
    const char *name;
    std::string content;
    // Texts without the stamp and the one blank after it; plain keeps its lines whole. Neither
    // includes the LF.
    std::vector<std::string> stamped;
    std::vector<std::string> plain;
    bool ends_with_newline;
};

// A final LF ends the last line and starts no further one, while an empty line in the middle shows
// up in plain as "". Empty content counts as ending with a newline.
const split_case split_cases[] = {
    {"empty", "", {}, {}, true},
    {"two lines",
     "Tue Dec 22 10:23:48 2026 one\nTue Dec 22 10:23:49 2026 two words\n",
     {"one", "two words"},
     {},
     true},
    {"an empty text", "Tue Dec 22 10:23:48 2026 \n", {""}, {}, true},
    {"a hex dump between stamped lines",
     "Tue Dec 22 10:23:48 2026 HTTP\n0000 48 54 54 50  HTTP\n\nTue Dec 22 10:23:48 2026 end\n",
     {"HTTP", "end"},
     {"0000 48 54 54 50  HTTP", ""},
     true},
    {"a stamp with no blank after it",
     "Tue Dec 22 10:23:48 2026\nTue Dec 22 10:23:48 2026x\n",
     {},
     {"Tue Dec 22 10:23:48 2026", "Tue Dec 22 10:23:48 2026x"},
     true},
    {"a last line without LF", "Tue Dec 22 10:23:48 2026 cut", {"cut"}, {}, false},
    {"a CR stays in the text", "Tue Dec 22 10:23:48 2026 crlf\r\n", {"crlf\r"}, {}, true},
};

TEST(LogLines, SplitsStampedLinesFromTheRest)
{
    for (const split_case &c : split_cases) {
        SCOPED_TRACE(c.name);
        testcommon::log_lines lines = testcommon::split_log(c.content);
        EXPECT_EQ(lines.stamped, c.stamped);
        EXPECT_EQ(lines.plain, c.plain);
        EXPECT_EQ(lines.ends_with_newline, c.ends_with_newline);
    }
}

} // namespace
