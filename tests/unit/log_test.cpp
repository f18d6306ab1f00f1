#include "log/excerpt.h"
#include "log/log.h"
#include "unit_fixture.h"

#include <clocale>
#include <ctime>
#include <locale.h>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

namespace
{

using unit::console_capture;
using unit::is_timestamp;
using unit::read_file;
using unit::stamped_texts;

// Renders the stamp the log should show for each second from first to last, in the C locale.
std::set<std::string> stamps_between(time_t first, time_t last)
{
    // A set, because the clock may tick during the logging call: with first 100 and last 101 both
    // stamps are acceptable.
    std::set<std::string> stamps;
    // An explicit locale object keeps these names English while the process locale is a foreign
    // one.
    locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    for (time_t t = first; t <= last; t++) {
        struct tm local;
        char text[64];
        // A failed step adds no stamp, so the caller's lookup fails instead of comparing an unset
        // buffer. %e pads the day with a blank, as the log does.
        if (c_locale != static_cast<locale_t>(nullptr) && localtime_r(&t, &local) != nullptr &&
            strftime_l(text, sizeof text, "%a %b %e %H:%M:%S %Y", &local, c_locale) > 0)
            stamps.insert(text);
    }
    // freelocale must not be given a null locale.
    if (c_locale != static_cast<locale_t>(nullptr))
        freelocale(c_locale);
    return stamps;
}

// Tries a few locales whose day and month names are not English; none may be installed.
void set_foreign_locale()
{
    const char *const names[] = {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "fr_FR.utf8",
                                 "es_ES.UTF-8", "de_DE",      "fr_FR"};
    // The first installed locale wins. A failed setlocale changes nothing, so with none installed
    // the caller still runs, but under the locale it already had.
    for (const char *name : names) {
        if (setlocale(LC_ALL, name) != nullptr)
            return;
    }
}

class event_log : public unit::temp_dir_test
{
  protected:
    // Logs one message into a fresh log and returns what reached the file and the console.
    void log_once(int32_t level, const char *text, std::string &file, std::string &console)
    {
        // Closing comes before the unlink, since a descriptor left open would go on pointing at
        // the removed file. The fresh log then holds this one message.
        close_log();
        unlink("KELVRA.LOG");
        open_test_log();
        console_capture capture("console.out");
        log_message(level, text);
        console = capture.finish();
        file = log_content();
    }
};

TEST_F(event_log, TimestampIsLocalTimeWithEnglishNamesInAnyLocale)
{
    const char *old_tz = getenv("TZ");
    // Copied because setenv may invalidate the pointer from getenv; afterwards old_tz serves just
    // to tell whether TZ was set.
    std::string saved_tz = old_tz != nullptr ? old_tz : "";
    // Fourteen hours east of UTC, so a stamp taken from UTC shows another hour.
    setenv("TZ", "KLV-14", 1);
    // localtime_r need not read TZ itself, so the change is applied explicitly here and again
    // after the restore.
    tzset();
    set_foreign_locale();
    open_test_log();

    // Taken before and after the call, so the logged second must lie between the two.
    time_t before = time(nullptr);
    std::string console;
    {
        console_capture capture("console.out");
        log_message(0, "stamp check");
        console = capture.finish();
    }
    time_t after = time(nullptr);
    std::string file = log_content();
    // Has to run before TZ is restored, as the expected stamps are rendered in the same zone as
    // the logged one.
    std::set<std::string> expected = stamps_between(before, after);

    // Locale and zone are put back ahead of the assertions, because a failing ASSERT leaves the
    // function and would pass them on to later tests.
    setlocale(LC_ALL, "C");
    if (old_tz != nullptr)
        setenv("TZ", saved_tz.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();

    // Stamp, blank, the 11 characters of "stamp check" and LF make 37 bytes. ASSERT, since
    // substr(24) throws on a file shorter than that.
    ASSERT_EQ(file.size(), 24u + 1u + 11u + 1u) << file;
    std::string stamp = file.substr(0, 24);
    EXPECT_TRUE(is_timestamp(stamp)) << stamp;
    EXPECT_EQ(expected.count(stamp), 1u) << "stamp \"" << stamp << "\" is not the local time";
    EXPECT_EQ(file.substr(24), " stamp check\n");
    EXPECT_EQ(console, file);
}

// Lines stamped within one minute share its conversion, until another zone is made current:
// each line after a change of zone shows that zone's time.
TEST_F(event_log, EachLineFollowsTheZoneMadeCurrentBeforeIt)
{
    const char *old_tz = getenv("TZ");
    std::string saved_tz = old_tz != nullptr ? old_tz : "";
    open_test_log();
    const char *const zones[] = {"UTC0", "KLV-14", "KLW+9:30", "UTC0"};
    std::vector<std::set<std::string>> expected;
    for (const char *zone : zones) {
        setenv("TZ", zone, 1);
        tzset();
        time_t before = time(nullptr);
        log_message(0, zone);
        expected.push_back(stamps_between(before, time(nullptr)));
    }
    if (old_tz != nullptr)
        setenv("TZ", saved_tz.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
    std::string file = log_content();
    std::istringstream lines(file);
    std::string line;
    size_t i = 0;
    for (; std::getline(lines, line) && i < expected.size(); i++) {
        SCOPED_TRACE(zones[i]);
        ASSERT_GE(line.size(), 25u) << line;
        EXPECT_EQ(line.substr(25), zones[i]);
        EXPECT_EQ(expected[i].count(line.substr(0, 24)), 1u)
            << "stamp \"" << line.substr(0, 24) << "\" is not the zone's local time";
    }
    EXPECT_EQ(i, expected.size()) << file;
}

// The file gets the text untouched plus one LF. The console gets it without trailing control
// bytes, then cut to 53 characters, so the 55 bytes of b53 with CR LF are shown as b53 in full.
TEST_F(event_log, FileKeepsTheTextWholeAndConsoleShowsTrimmedFirst53)
{
    struct message_case {
        std::string text;
        std::string console;
    };
    const std::string a52(52, 'a');
    const std::string b53(53, 'b');
    const std::string c60 = std::string(53, 'c') + "DDDDDDD";
    const std::string e300(300, 'e');
    const message_case cases[] = {
        {"hello", "hello"},
        {"", ""},
        {c60, std::string(53, 'c')},
        {e300, std::string(53, 'e')},
        {b53, b53},
        {b53 + "\r\n", b53},
        {"abc\r\n", "abc"},
        {"abc\r\n\r\n\t", "abc"},
        {"ab\ncd", "ab\ncd"},
        // Trimmed before the cut: the tab inside the text survives as character 53.
        {a52 + "\tbc", a52 + "\t"},
        {"end blank \x7F\xA0 ", "end blank \x7F\xA0 "},
        {"\r\n", ""},
    };
    for (const message_case &c : cases) {
        SCOPED_TRACE("text \"" + c.text + "\"");
        std::string file;
        std::string console;
        log_once(0, c.text.c_str(), file, console);
        // Guards the substr calls below: a stamp and its blank take 25 bytes even when the text is
        // empty.
        ASSERT_GE(file.size(), 25u);
        ASSERT_GE(console.size(), 25u);
        EXPECT_TRUE(is_timestamp(file.substr(0, 24))) << file;
        // Both outputs must carry the same stamp, even if the second changes while the message is
        // being logged.
        EXPECT_EQ(console.substr(0, 24), file.substr(0, 24));
        EXPECT_EQ(file.substr(24), " " + c.text + "\n");
        EXPECT_EQ(console.substr(24), " " + c.console + "\n");
    }
}

TEST_F(event_log, CrLfTextLeavesAnEmptyLineInTheFile)
{
    open_test_log();
    log_message(0, "first\r\n");
    log_message(0, "second");
    std::string file = log_content();
    size_t end_of_first = file.find("first\r\n\n");
    ASSERT_NE(end_of_first, std::string::npos) << file;
    // Skips the 8 bytes of "first", CR, LF and the LF added by the log, which leaves the second
    // line.
    std::string rest = file.substr(end_of_first + 8);
    EXPECT_TRUE(is_timestamp(rest.substr(0, 24))) << rest;
    EXPECT_EQ(rest.substr(24), " second\n");
}

// A message passes when its level is not above verbose_level. So -1 silences level 0, yet level -1
// still passes there, and -3 passes at 0. log_message and log_format must agree on this.
TEST_F(event_log, LevelAgainstVerbose)
{
    struct level_case {
        int32_t verbose;
        int32_t level;
        bool written;
    };
    const level_case cases[] = {
        {-1, 0, false}, {-1, 1, false}, {-5, 0, false}, {0, 0, true},   {0, 1, false},
        {0, 2, false},  {1, 0, true},   {1, 1, true},   {1, 2, false},  {2, 0, true},
        {2, 1, true},   {2, 2, true},   {7, 1, true},   {-1, -1, true}, {0, -3, true},
    };
    for (const level_case &c : cases) {
        SCOPED_TRACE("VERBOSE " + std::to_string(c.verbose) + ", level " + std::to_string(c.level));
        verbose_level = c.verbose;
        std::string file;
        std::string console;
        log_once(c.level, "level test", file, console);
        if (c.written) {
            EXPECT_EQ(stamped_texts(file), std::vector<std::string>{"level test"});
            EXPECT_EQ(stamped_texts(console), std::vector<std::string>{"level test"});
        } else {
            // A suppressed message leaves no trace at all, not even a stamp.
            EXPECT_EQ(file, "");
            EXPECT_EQ(console, "");
        }

        // Starts over with an empty file, so the log_message line from above is not counted among
        // the output of log_format.
        close_log();
        unlink("KELVRA.LOG");
        open_test_log();
        console_capture capture("console.out");
        log_format(c.level, "formatted %d", c.level);
        console = capture.finish();
        std::string expected = "formatted " + std::to_string(c.level);
        if (c.written) {
            EXPECT_EQ(stamped_texts(log_content()), std::vector<std::string>{expected});
            EXPECT_EQ(stamped_texts(console), std::vector<std::string>{expected});
        } else {
            EXPECT_EQ(log_content(), "");
            EXPECT_EQ(console, "");
        }
    }
}

// close_log ends the file output alone: log_file becomes -1 and later messages still appear on the
// console, through log_message and log_format alike.
TEST_F(event_log, ClosedLogStillReachesTheConsole)
{
    open_test_log();
    console_capture capture("console.out");
    log_message(0, "while open");
    close_log();
    log_message(0, "after close");
    log_format(0, "after close %d", 2);
    std::string console = capture.finish();
    EXPECT_EQ(log_file.load(), -1);
    EXPECT_EQ(stamped_texts(log_content()), std::vector<std::string>{"while open"});
    EXPECT_EQ(stamped_texts(console),
              (std::vector<std::string>{"while open", "after close", "after close 2"}));
}

// Unlike close_log, log_closing_lines silences the console as well. Whatever is logged afterwards,
// raw bytes included, must reach neither output.
TEST_F(event_log, NothingIsWrittenAfterTheClosingLines)
{
    open_test_log();
    console_capture capture("console.out");
    log_message(0, "before");
    log_closing_lines("first closing", "second closing");
    log_message(0, "after");
    log_format(0, "after %d", 2);
    log_raw("raw after\n", 10);
    std::string console = capture.finish();
    const std::vector<std::string> expected = {"before", "first closing", "second closing"};
    EXPECT_EQ(log_file.load(), -1);
    EXPECT_EQ(stamped_texts(log_content()), expected);
    EXPECT_EQ(stamped_texts(console), expected);
}

// An open descriptor follows its file through a rename, so writing to it would put the closing
// lines into KELVRA.LOG.1. They are expected in a new KELVRA.LOG, which means the log is reached
// by name again.
TEST_F(event_log, ClosingLinesFollowARenamedLog)
{
    open_test_log();
    log_message(0, "before the rename");
    ASSERT_EQ(rename("KELVRA.LOG", "KELVRA.LOG.1"), 0);
    console_capture capture("console.out");
    log_closing_lines("first closing", "second closing");
    capture.finish();
    EXPECT_EQ(stamped_texts(read_file("KELVRA.LOG.1")),
              std::vector<std::string>{"before the rename"});
    EXPECT_EQ(stamped_texts(log_content()),
              (std::vector<std::string>{"first closing", "second closing"}));
}

TEST_F(event_log, LinesAreAppendedAndInTheFileWhenTheCallReturns)
{
    unit::write_file("KELVRA.LOG", "earlier run\n");
    open_test_log();
    log_message(0, "one");
    // Read while the log is still open, so the line must have reached the file without waiting for
    // a close. The 12 bytes are "earlier run" and its LF, which opening must not truncate.
    EXPECT_EQ(log_content().substr(0, 12), "earlier run\n");
    EXPECT_EQ(stamped_texts(log_content().substr(12)), std::vector<std::string>{"one"});

    // Another writer in between: the next line still goes to the end of the file.
    int other = open("KELVRA.LOG", O_WRONLY | O_APPEND);
    ASSERT_GE(other, 0);
    ASSERT_EQ(write(other, "other\n", 6), 6);
    close(other);
    log_message(0, "two");
    std::string file = log_content();
    EXPECT_EQ(file.substr(0, 12), "earlier run\n");
    // A line with "one" takes 24 + 1 + 3 + 1 = 29 bytes, so it fills 12 to 40, "other" follows at
    // 41 and the line with "two" starts at 47.
    EXPECT_EQ(stamped_texts(file.substr(12, 29)), std::vector<std::string>{"one"});
    EXPECT_EQ(file.substr(12 + 29, 6), "other\n");
    EXPECT_EQ(stamped_texts(file.substr(12 + 29 + 6)), std::vector<std::string>{"two"});
}

TEST_F(event_log, OpenLogFailsOnAnUnwritablePath)
{
    // A directory cannot be opened for writing by any user, whereas permission bits would not stop
    // root. open_log reports the failure with 0.
    ASSERT_EQ(mkdir("sub", 0755), 0);
    EXPECT_EQ(open_log("sub"), 0);
    EXPECT_EQ(log_file.load(), -1);
}

// Each thread logs 300 lines of a single letter, so a line torn by the other thread would hold
// both letters or have the wrong length.
TEST_F(event_log, LinesOfTwoThreadsNeverMix)
{
    open_test_log();
    const std::string first(200, 'A');
    const std::string second(200, 'B');
    const int lines = 300;
    console_capture capture("console.out");
    std::thread other([&] {
        for (int i = 0; i < lines; i++)
            log_message(0, second.c_str());
    });
    for (int i = 0; i < lines; i++)
        log_message(0, first.c_str());
    // The lambda refers to locals of this function, and both outputs are complete only once the
    // thread has ended, so the join precedes any reading.
    other.join();
    std::string console = capture.finish();

    std::vector<std::string> texts = stamped_texts(log_content());
    // The count of 600 catches lost lines, which the comparison of the texts alone would let
    // through.
    ASSERT_EQ(texts.size(), 2u * lines);
    for (const std::string &text : texts)
        ASSERT_TRUE(text == first || text == second) << text;
    std::vector<std::string> shown = stamped_texts(console);
    ASSERT_EQ(shown.size(), 2u * lines);
    for (const std::string &text : shown)
        ASSERT_TRUE(text == first.substr(0, 53) || text == second.substr(0, 53)) << text;
}

// Trimming stops at the first byte from the end that is 0x20 or above, so leading and inner
// control bytes stay. Bytes from 0x80 up must count as high, although a signed char holds them as
// negative numbers.
TEST(trim_control_tail, RemovesOnlyTrailingBytesBelowBlank)
{
    struct trim_case {
        const char *text;
        const char *trimmed;
    };
    const trim_case cases[] = {
        {"", ""},
        {"plain", "plain"},
        {"line\r\n", "line"},
        {"line\n", "line"},
        {"tabs\t\t", "tabs"},
        {"\r\n\t\x01\x1F", ""},
        {"blank ", "blank "},
        {"blank \r\n", "blank "},
        {"nbsp\xA0", "nbsp\xA0"},
        {"del\x7F", "del\x7F"},
        {"high\x80\xFF", "high\x80\xFF"},
        {"\r\ninside\tkept", "\r\ninside\tkept"},
        {"unit\x1F", "unit"},
    };
    for (const trim_case &c : cases) {
        // trim_control_tail shortens the text in place, so it needs a writable copy of the
        // literal.
        char text[64];
        memset(text, 'Z', sizeof text);
        strcpy(text, c.text);
        trim_control_tail(text);
        EXPECT_STREQ(text, c.trimmed) << "from \"" << c.text << "\"";
    }
}

// The size counts the terminator: "abc" into 3 bytes gives "ab" and a zero, into 1 byte just the
// zero.
TEST(copy_text, FillsWithZerosAndCopiesAtMostSizeLessOne)
{
    struct copy_case {
        size_t size;
        const char *from;
        const char *copied;
    };
    const copy_case cases[] = {
        {1, "abc", ""}, {2, "abc", "a"}, {4, "abc", "abc"}, {3, "abc", "ab"}, {16, "", ""},
    };
    for (const copy_case &c : cases) {
        char to[32];
        memset(to, 'Z', sizeof to);
        copy_text(to, c.size, c.from);
        EXPECT_STREQ(to, c.copied) << "size " << c.size;
        // The whole rest of the field must be zero, not merely the first byte after the text.
        for (size_t i = strlen(c.copied); i < c.size; i++)
            EXPECT_EQ(to[i], '\0') << "byte " << i << " of size " << c.size;
        // The byte just past the field must keep its fill. This index stays inside the buffer as
        // long as the sizes in the table are below 32.
        EXPECT_EQ(to[c.size], 'Z') << "written past size " << c.size;
    }
}

TEST_F(event_log, LogFormatReportsACutMessage)
{
    struct cut_case {
        size_t length;
        bool cut;
    };
    // 511 characters still fit and 512 do not, so these cases presume a MESSAGE_SIZE of 512 and
    // have to move along with it.
    const cut_case cases[] = {{0, false}, {510, false}, {511, false}, {512, true}, {2000, true}};
    for (const cut_case &c : cases) {
        SCOPED_TRACE("message of " + std::to_string(c.length) + " characters");
        close_log();
        unlink("KELVRA.LOG");
        open_test_log();
        std::string message(c.length, 'm');
        log_format(0, "%s", message.c_str());
        std::vector<std::string> texts = stamped_texts(log_content());
        if (!c.cut) {
            EXPECT_EQ(texts, std::vector<std::string>{message});
            continue;
        }
        // A cut message is logged as far as it fits, followed by a second line that reports the
        // error and names the full length, such as 2000.
        ASSERT_EQ(texts.size(), 2u);
        EXPECT_EQ(texts[0], message.substr(0, MESSAGE_SIZE - 1));
        EXPECT_EQ(texts[1].rfind("*** ERROR", 0), 0u) << texts[1];
        EXPECT_NE(texts[1].find(std::to_string(c.length)), std::string::npos) << texts[1];
    }
}

// 900 characters would be cut at a level that passes; here the error line must stay away together
// with the message. The test does not set verbose_level and relies on it being below 1.
TEST_F(event_log, LogFormatOfASuppressedLevelWritesNothingEvenWhenTooLong)
{
    open_test_log();
    std::string message(900, 'q');
    console_capture capture("console.out");
    log_format(1, "%s", message.c_str());
    EXPECT_EQ(capture.finish(), "");
    EXPECT_EQ(log_content(), "");
}

TEST_F(event_log, ExcerptIsTrimmedThenCutTo70AfterThePrefix)
{
    struct excerpt_case {
        int32_t verbose;
        std::string text;
        std::string logged;
    };
    const std::string long_line = std::string(70, 'x') + "TAIL\r\n";
    // The z shields both tabs from the trim, and the cut after 69 + 1 characters then keeps the
    // first one. Tabs are not escaped.
    const std::string tabbed = std::string(69, 'y') + "\t\tz";
    // The prefix does not count towards the 70. An escape such as \x1B takes four characters:
    // after 68 it would reach 72, so it is dropped whole, along with the text behind it. Excerpts
    // appear from VERBOSE 1 upwards.
    const excerpt_case cases[] = {
        {1, "HTTP/1.0 200 OK\r\n", "SRSP> HTTP/1.0 200 OK"},
        {2, long_line, "SRSP> " + std::string(70, 'x')},
        {1, tabbed, "SRSP> " + std::string(69, 'y') + "\t"},
        {1, "\r\n", "SRSP> "},
        // Received text cannot begin a line of its own or reach the terminal raw.
        {1, "a\nThu Dec 24 10:00:00 2026 *** ERROR forged\x1b[2J\r\n",
         "SRSP> a\\x0AThu Dec 24 10:00:00 2026 *** ERROR forged\\x1B[2J"},
        // Cut at 70 characters, never inside an escape.
        {1, std::string(68, 'e') + "\x1b" + "tail", "SRSP> " + std::string(68, 'e')},
        {0, "HTTP/1.0 200 OK\r\n", ""},
        {-1, "HTTP/1.0 200 OK\r\n", ""},
    };
    for (const excerpt_case &c : cases) {
        SCOPED_TRACE("VERBOSE " + std::to_string(c.verbose) + ", text \"" + c.text + "\"");
        close_log();
        unlink("KELVRA.LOG");
        open_test_log();
        verbose_level = c.verbose;
        log_excerpt("SRSP> ", c.text.c_str());
        // An empty expectation means no line at all, whereas a text of CR LF alone still logs the
        // bare prefix.
        if (c.logged.empty())
            EXPECT_EQ(log_content(), "");
        else
            EXPECT_EQ(stamped_texts(log_content()), std::vector<std::string>{c.logged});
    }
}

} // namespace
