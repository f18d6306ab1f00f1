// What the operator is told: settings the agent ignores, and the console as the journal.
#include "agent_run.h"

#include <ostream>
#include <string>
#include <vector>

namespace
{

using namespace e2e;

const char BANNER[] = "Vantorel 12 Dynamic DNS Agent, version " KELVRA_VERSION;
const char NORMAL_END[] = "Normal Program Termination";
const char NEW_IP[] = "203.0.113.45";
const std::string IP_NEW = std::string("IP Address = ") + NEW_IP;
const std::string GOOD_NEW = std::string("good ") + NEW_IP;

class operator_view : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        E2E_REQUIRE_NAMESPACES();
    }

    run_result run_once(scenario &s, run_plan plan)
    {
        s.runs.push_back(plan);
        std::vector<run_result> results;
        std::string why = run_scenario(s, dir, results);
        EXPECT_EQ(why, "");
        return results.empty() ? run_result() : results[0];
    }

    run_result run_once(scenario &s)
    {
        run_plan plan;
        plan.checkip = checkip_sim(NEW_IP);
        plan.update = update_sim();
        return run_once(s, plan);
    }

    scenario_dir dir;
};

std::string unknown(const std::string &key, const std::string &meant = "")
{
    std::string line =
        "*** WARNING - \"" + key + "\" in \"KELVRA.INI\" is not a setting and is ignored";
    if (!meant.empty())
        line += " (did you mean \"" + meant + "\"?)";
    return line + ".";
}

struct unknown_key_case {
    const char *name;
    std::string lines;
    std::vector<std::string> warnings;
};

void PrintTo(const unknown_key_case &c, std::ostream *os)
{
    *os << c.name;
}

const unknown_key_case unknown_key_cases[] = {
    {"SwappedLetters", "TSL: YES\n", {unknown("TSL", "TLS")}},
    {"OneLetterMissing", "PERIO: 3\n", {unknown("PERIO", "PERIOD")}},
    {"OneLetterTooMany", "CHECKIPP: checkip.example.net\n", {unknown("CHECKIPP", "CHECKIP")}},
    {"TwoLettersOff",
     "WILDCRD: ON\nSERVR: members.example.net\n",
     {unknown("WILDCRD", "WILDCARD"), unknown("SERVR", "SERVER")}},
    {"LowerCaseTypo", "pasword: x\n", {unknown("PASWORD", "PASSWORD")}},
    {"TwoWordKey", "Back MX: YES\n", {unknown("BACK MX", "BACKMX")}},
    {"NothingNear", "COLOUR: blue\n", {unknown("COLOUR")}},
    {"EmptyValueStillNamed", "VERBOSEE:\n", {unknown("VERBOSEE", "VERBOSE")}},
    {"ShortKeyNotTakenForAnother", "QZ: 1\n", {unknown("QZ")}},
    {"TextWithoutColon", "hello there\n", {unknown("HELLO THERE")}},
};

class unknown_keys : public operator_view, public ::testing::WithParamInterface<unknown_key_case>
{
};

// A mistyped key is ignored as it always was (the run goes on, and works), but said once, at
// level 0, before the first cycle.
TEST_P(unknown_keys, are_named_once_at_start_up_and_ignored)
{
    const unknown_key_case &c = GetParam();
    scenario s;
    s.ini = settings_text(0, 0, c.lines);
    run_result r = run_once(s);
    EXPECT_TRUE(exited_with(r, 0));
    std::vector<std::string> log = {BANNER};
    log.insert(log.end(), c.warnings.begin(), c.warnings.end());
    log.insert(log.end(), {IP_NEW, GOOD_NEW, NORMAL_END});
    EXPECT_TRUE(log_is(r, log));
    EXPECT_TRUE(console_mirrors_log(r));
    EXPECT_EQ(r.checkip_bytes, checkip_request());
    EXPECT_EQ(r.update_bytes, update_request(update_path(NEW_IP)));
}

INSTANTIATE_TEST_SUITE_P(e2e, unknown_keys, ::testing::ValuesIn(unknown_key_cases),
                         [](const ::testing::TestParamInfo<unknown_key_case> &param) {
                             return std::string(param.param.name);
                         });

TEST_F(operator_view, known_keys_comments_and_blank_lines_bring_no_warning)
{
    scenario s;
    s.ini = settings_text(0, 0,
                          "\n; a comment\n   \nSYSTEM: kelvra\nwildcard: OFF\nMX:\n"
                          "BackMX: NO ; trailing\nOFFLINE: NO\n");
    run_result r = run_once(s);
    EXPECT_TRUE(exited_with(r, 0));
    EXPECT_TRUE(log_is(r, {BANNER, IP_NEW, GOOD_NEW, NORMAL_END}));
}

// Lines the journal reads: the priority systemd's stream parses, then the whole text.
std::vector<std::string> journal_lines(const std::vector<std::string> &texts)
{
    std::vector<std::string> lines;
    for (const std::string &text : texts) {
        const char *priority = "<6>";
        if (text.rfind("*** ERROR", 0) == 0)
            priority = "<3>";
        else if (text.rfind("*** WARNING", 0) == 0)
            priority = "<4>";
        lines.push_back(priority + text);
    }
    return lines;
}

// Runs the agent with JOURNAL_STREAM naming its standard output, as systemd does.
const std::vector<std::string> AS_JOURNAL = {
    "/bin/sh", "-c",
    "exec 3>&1; JOURNAL_STREAM=$(stat -L -c %d:%i /proc/self/fd/3); export JOURNAL_STREAM; exec "
    "\"$0\" 3>&-"};
// The same, naming another stream: standard output was redirected after systemd set it.
const std::vector<std::string> OTHER_STREAM = {
    "/bin/sh", "-c",
    "exec 3>&2; JOURNAL_STREAM=$(stat -L -c %d:%i /proc/self/fd/3); export JOURNAL_STREAM; exec "
    "\"$0\" 3>&-"};

TEST_F(operator_view, journal_gets_whole_lines_with_their_priority_and_no_stamp)
{
    scenario s;
    // A long error, a warning and plain lines; the unreachable update host gives the error.
    s.ini = settings_text(0, 0, "TSL: YES\n");
    run_plan plan;
    plan.checkip = checkip_sim(NEW_IP);
    plan.update = silent();
    plan.map_update_host = false;
    plan.wrapper = AS_JOURNAL;
    run_result r = run_once(s, plan);
    ASSERT_FALSE(r.log.empty());
    bool long_error = false;
    for (const std::string &line : r.log)
        long_error = long_error || (line.rfind("*** ERROR", 0) == 0 && line.size() > 53);
    EXPECT_TRUE(long_error) << "no error line longer than the console's 53 characters";
    EXPECT_TRUE(r.console.empty()) << "stamped lines reached the journal";
    EXPECT_EQ(r.console_raw, journal_lines(r.log));
}

TEST_F(operator_view, journal_named_for_another_stream_keeps_the_console_copy)
{
    scenario s;
    s.ini = settings_text(0, 0, "TSL: YES\n");
    run_plan plan;
    plan.checkip = checkip_sim(NEW_IP);
    plan.update = update_sim();
    plan.wrapper = OTHER_STREAM;
    run_result r = run_once(s, plan);
    EXPECT_TRUE(exited_with(r, 0));
    EXPECT_TRUE(console_mirrors_log(r));
}

TEST_F(operator_view, missing_settings_file_names_the_folder_looked_in)
{
    scenario s;
    s.ini = settings_text(0, 0);
    run_plan plan;
    plan.checkip = checkip_sim(NEW_IP);
    plan.update = update_sim();
    // The settings file is taken away before the agent starts.
    plan.wrapper = {"/bin/sh", "-c", "rm KELVRA.INI && exec \"$0\""};
    run_result r = run_once(s, plan);
    EXPECT_TRUE(exited_with(r, 8));
    EXPECT_TRUE(log_is(r, {BANNER, "*** ERROR - \"KELVRA.INI\" file not found.",
                           "*** ERROR - the agent looked for it in \"" + dir.path() + "\"."}));
    EXPECT_EQ(r.checkip_bytes, "");
}

// What the agent shows of what it received, in the log and on the console: each case's text,
// sent by the check host or the update host, and the lines it must show.
struct shown_case {
    const char *name;
    bool at_update;
    std::vector<std::string> framing;
    std::string body;
    std::string headers;
    int verbose;
    std::vector<std::string> lines; // in this order, with any others between them
};

void PrintTo(const shown_case &c, std::ostream *os)
{
    *os << c.name;
}

// A C1 control (CSI), UTF-8 that turns a line around on screen, and a backslash that would
// pass for an escape of the agent's own.
const std::string HOSTILE = " \x9b"
                            "31m\xe2\x80\xae\\x1B[0m";
const std::string HOSTILE_SHOWN = " \\x9B31m\\xE2\\x80\\xAE\\x5Cx1B[0m";

const shown_case shown_cases[] = {
    {"AnswerReadToEnd",
     true,
     {"--framing", "close"},
     GOOD_NEW + HOSTILE + "\r\n",
     "",
     1,
     {"SBDY> " + GOOD_NEW + HOSTILE_SHOWN, GOOD_NEW + HOSTILE_SHOWN, NORMAL_END}},
    // Each line of the answer on a line of its own, whatever the framing; only its own line
    // end goes unshown.
    {"AnswerOfTwoLinesWithLength",
     true,
     {},
     GOOD_NEW + "\r\n\xff\xfe\x1b tail\\\r\r\n",
     "",
     0,
     {GOOD_NEW, "\\xFF\\xFE\\x1B tail\\x5C\\x0D", NORMAL_END}},
    {"AnswerOfTwoLinesChunked",
     true,
     {"--framing", "chunked"},
     GOOD_NEW + "\n" + HOSTILE + "\n",
     "",
     0,
     {GOOD_NEW, HOSTILE_SHOWN, NORMAL_END}},
    {"HeaderLine",
     true,
     {},
     GOOD_NEW,
     "X-Note: caf\xc3\xa9 \\o/\r\n",
     1,
     {"SHDR> X-Note: caf\\xC3\\xA9 \\x5Co/", GOOD_NEW, NORMAL_END}},
    // The page is read as it came: only what is shown of it is escaped.
    {"CheckPageAroundTheAddress",
     false,
     {"--framing", "close"},
     "\xe2\x80\x9c" + std::string(NEW_IP) + "\xe2\x80\x9d\\\n",
     "",
     1,
     {"SBDY> \\xE2\\x80\\x9C" + std::string(NEW_IP) + "\\xE2\\x80\\x9D\\x5C", IP_NEW, GOOD_NEW,
      NORMAL_END}},
};

class received_text : public operator_view, public ::testing::WithParamInterface<shown_case>
{
};

// Nothing but printable ASCII, the tab and the line feed, in the stamped lines and on the
// console; the hex dumps are not looked at, their character column stays as it is.
::testing::AssertionResult ascii_alone(const run_result &r)
{
    std::vector<const std::vector<std::string> *> texts = {&r.log, &r.console, &r.console_raw};
    for (const std::vector<std::string> *lines : texts)
        for (const std::string &line : *lines)
            for (char byte : line) {
                unsigned char c = static_cast<unsigned char>(byte);
                if ((c < 0x20 || c > 0x7E) && c != '\t')
                    return ::testing::AssertionFailure()
                           << "byte " << static_cast<int>(c) << " in [" << line << "]";
            }
    return ::testing::AssertionSuccess();
}

TEST_P(received_text, is_shown_as_ascii)
{
    const shown_case &c = GetParam();
    scenario s;
    s.ini = settings_text(0, c.verbose);
    s.files = {{"body.txt", c.body}, {"head.txt", c.headers}};
    std::vector<std::string> args = c.framing;
    args.insert(args.end(), {"--body-file", "body.txt"});
    if (!c.headers.empty())
        args.insert(args.end(), {"--headers-file", "head.txt"});
    run_plan plan;
    plan.checkip = c.at_update ? checkip_sim(NEW_IP) : checkip_sim(NEW_IP, args);
    plan.update = c.at_update ? update_sim(args) : update_sim();
    run_result r = run_once(s, plan);
    EXPECT_TRUE(exited_with(r, 0));
    EXPECT_TRUE(log_has_in_order(r, c.lines));
    EXPECT_TRUE(ascii_alone(r));
    EXPECT_TRUE(console_mirrors_log(r));
}

INSTANTIATE_TEST_SUITE_P(e2e, received_text, ::testing::ValuesIn(shown_cases),
                         [](const ::testing::TestParamInfo<shown_case> &param) {
                             return std::string(param.param.name);
                         });

} // namespace
