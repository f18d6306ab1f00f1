// Several host names in one request with the real agent: the provider's answer read line by
// line, one line for each name, scripted byte for byte.
#include "agent_run.h"

#include <algorithm>
#include <cstring>
#include <ostream>

namespace
{

using namespace e2e;

// Runs the real agent against simulated IP-check and update hosts and checks what it makes of an
// answer to a request for several host names. One table drives the first test: each row scripts
// the answer's bytes and states the outcome, from which the test derives the exit code, the stored
// address and the last log lines. The second test covers the host name list itself: four lists
// that end the agent at its start, then one with blanks beside the comma that is sent.
const char NEW_IP[] = "203.0.113.45";
const char OLD_LINE[] = "198.51.100.7\n";
const char NEW_LINE[] = "203.0.113.45\n";
const char BANNER[] = "Vantorel 12 Dynamic DNS Agent, version 1.3";

// Builds the comma-separated list without blanks, counting from 1: names(2) gives
// "h1.kv.test,h2.kv.test". The number in a name is thus the number of its answer line, which the
// refused_name values in the table rely on.
std::string names(int count)
{
    std::string list;
    for (int i = 1; i <= count; i++)
        list += (i > 1 ? "," : "") + std::string("h") + std::to_string(i) + ".kv.test";
    return list;
}

// Ends the last line with a line feed too, so a row can append a further line directly, as in
// lines(19, NOCHG) + "nohost\n" for twenty lines.
std::string lines(int count, const std::string &line)
{
    std::string text;
    for (int i = 0; i < count; i++)
        text += line + "\n";
    return text;
}

// The answer's lines as the log shows them, each on a line of its own, without its line end.
std::vector<std::string> answer_lines(const std::string &answer)
{
    std::vector<std::string> shown;
    for (size_t at = 0; at < answer.size();) {
        size_t end = answer.find('\n', at);
        std::string line = answer.substr(at, end == std::string::npos ? end : end - at);
        if (end != std::string::npos && !line.empty() && line.back() == '\r')
            line.pop_back();
        shown.push_back(line);
        at = end == std::string::npos ? answer.size() : end + 1;
    }
    return shown;
}

enum class result { done, not_done, refused, unanswered };

struct names_case {
    const char *name;
    int count;
    std::string answer;
    result outcome;
    // The host name the refusal line names (or, past the list, the answer's line), and the word
    // it quotes.
    std::string refused_name;
    std::string refused_word;
    // The answer as the cycle's outcome line names it, when the update was not done.
    std::string how = "";
    // The update host resets the connection three bytes before the answer's end.
    bool cut = false;
};

// The line that ends a cycle whose update was refused or put off.
std::string outcome_line(const names_case &c)
{
    if (c.outcome == result::unanswered)
        return "*** ERROR - the update to \"update.kelvra.test\" got no answer: the exchange was "
               "cut off before the answer was complete; it is sent again at the next check.";
    const std::string head = "*** ERROR - the update to \"update.kelvra.test\" was ";
    if (c.outcome == result::not_done)
        return head + "put off by the provider with " + c.how +
               "; it is sent again at the next check.";
    return head + "refused with " + c.how +
           (c.refused_word == "badauth" ? ": USERID and PASSWORD were not accepted" : "") +
           "; this address is not sent again until the agent restarts.";
}

// GoogleTest finds this by the argument's type, so it has to stay in the namespace of names_case.
// It shows a failing row by its name.
void PrintTo(const names_case &c, std::ostream *os)
{
    *os << c.name;
}

// These two must stay above the table: strings in one source file are constructed in order of
// definition, and the rows copy them.
const std::string GOOD = "good 203.0.113.45";
const std::string NOCHG = "nochg 203.0.113.45";

const names_case cases[] = {
    // One name keeps to the first word alone, as ever.
    {"OneGood", 1, "good 203.0.113.45", result::done, "", ""},
    {"OneGoodThenNohost", 1, GOOD + "\nnohost\n", result::done, "", ""},
    {"OneOtherWord", 1, "updated", result::done, "", ""},
    {"OneNohost", 1, "nohost", result::refused, "", "", "the answer \"nohost\""},
    {"OneTryLater", 1, "911", result::not_done, "", "", "the answer \"911\""},
    {"TwoGood", 2, lines(2, GOOD), result::done, "", ""},
    {"TwoGoodAndNochgCrlf", 2, GOOD + "\r\n" + NOCHG + "\r\n", result::done, "", ""},
    {"TwoLastLineWithoutLineFeed", 2, GOOD + "\n" + GOOD, result::done, "", ""},
    {"TwoGoodThenNohost", 2, GOOD + "\nnohost\n", result::refused, "h2.kv.test", "nohost",
     "the answer \"nohost\""},
    {"TwoAbuseThenGood", 2, "abuse\n" + GOOD + "\n", result::refused, "h1.kv.test", "abuse",
     "the answer \"abuse\""},
    {"TwoTryLaterThenRefusal", 2, "911\nbadauth\n", result::refused, "h2.kv.test", "badauth",
     "the answer \"badauth\""},
    // A line past the list answers no name of it: the refusal names the line.
    {"TwoGoodThenNohostPastTheList", 2, lines(2, GOOD) + "nohost\n", result::refused, "line 3",
     "nohost", "the answer \"nohost\""},
    {"TwoGoodThenTryLater", 2, GOOD + "\ndnserr\n", result::not_done, "", "",
     "the answer \"dnserr\""},
    {"TwoFewerLines", 2, GOOD + "\n", result::not_done, "", "",
     "an answer without a line for each host name"},
    {"TwoUnknownWord", 2, GOOD + "\nupdated\n", result::not_done, "", "", "the answer \"updated\""},
    {"TwoEmptyBody", 2, "\n", result::not_done, "", "",
     "an answer without a line for each host name"},
    {"TwentyGood", 20, lines(20, GOOD), result::done, "", ""},
    {"TwentyNohostLast", 20, lines(19, NOCHG) + "nohost\n", result::refused, "h20.kv.test",
     "nohost", "the answer \"nohost\""},
    {"TwentyNineteenLines", 20, lines(19, GOOD), result::not_done, "", "",
     "an answer without a line for each host name"},
    {"TwentyTryLaterFirst", 20, "911\n" + lines(19, GOOD), result::not_done, "", "",
     "the answer \"911\""},
    // A cut answer counts only the lines that ended before the cut.
    {"TwoSecondLineCut", 2, GOOD + "\n" + GOOD + " ok", result::unanswered, "", "", "", true},
    {"TwoLinesEndedBeforeTheCut", 2, lines(2, GOOD) + "end", result::done, "", "", "", true},
    {"TwoRefusalEndedBeforeTheCut", 2, "nohost\n" + GOOD + " ok", result::refused, "h1.kv.test",
     "nohost", "the answer \"nohost\"", true},
};

class several_host_names : public ::testing::TestWithParam<names_case>
{
};

TEST_P(several_host_names, done_only_when_every_line_says_so)
{
    E2E_REQUIRE_NAMESPACES();
    const names_case &c = GetParam();
    scenario_dir dir;
    scenario s;
    s.ini = settings_text(0, 0, "HOSTNAME: " + names(c.count) + "\n");
    s.has_lastip = true;
    s.lastip = OLD_LINE;
    s.files = {{"answer.txt", c.answer}};
    run_plan plan;
    plan.checkip = checkip_sim(NEW_IP);
    plan.update = update_sim({"--body-file", "answer.txt"});
    if (c.cut)
        plan.update.args.insert(plan.update.args.end(),
                                {"--framing", "close", "--misbehave", "reset-mid-line"});
    s.runs.push_back(plan);
    std::vector<run_result> results;
    ASSERT_EQ(run_scenario(s, dir, results), "");
    const run_result &r = results[0];
    EXPECT_TRUE(exited_with(r, c.outcome == result::done      ? 0
                               : c.outcome == result::refused ? 2
                                                              : 1));
    // One request carries every name.
    std::string path = update_path(NEW_IP);
    path.replace(path.find(HOSTNAME), strlen(HOSTNAME), names(c.count));
    EXPECT_EQ(r.update_bytes, update_request(path));
    EXPECT_TRUE(lastip_is(r, c.outcome == result::done ? NEW_LINE : OLD_LINE));
    std::string refusal;
    if (c.outcome == result::refused && c.count == 1)
        refusal = "*** ERROR in update_cycle() - the provider refused the update; the agent "
                  "will try again after a restart.";
    else if (c.outcome == result::refused && c.refused_name.rfind("line ", 0) == 0)
        refusal = "*** ERROR in update_cycle() - the provider refused the update on " +
                  c.refused_name + " of its answer, past the " + std::to_string(c.count) +
                  " host names (" + c.refused_word + "); the agent will try again after a restart.";
    else if (c.outcome == result::refused)
        refusal = "*** ERROR in update_cycle() - the provider refused the update for \"" +
                  c.refused_name + "\" (" + c.refused_word +
                  "); the agent will try again after a restart.";
    // The body is logged as it came, each of its lines on a line of its own; after it the
    // refusal, when there was one, and the cycle's outcome line when the update was not done.
    std::vector<std::string> log = {BANNER, std::string("IP Address = ") + NEW_IP};
    // A cut answer is logged as far as it came: all but its last three bytes.
    for (const std::string &line :
         answer_lines(c.cut ? c.answer.substr(0, c.answer.size() - 3) : c.answer))
        log.push_back(line);
    if (!refusal.empty())
        log.push_back(refusal);
    if (c.outcome != result::done)
        log.push_back(outcome_line(c));
    log.push_back("Normal Program Termination");
    EXPECT_TRUE(log_is(r, log));
    EXPECT_EQ(std::count_if(r.log.begin(), r.log.end(),
                            [](const std::string &line) { return line.rfind("***", 0) == 0; }),
              (refusal.empty() ? 0 : 1) + (c.outcome == result::done ? 0 : 1));
}

// The row's name becomes part of the test's name, so it must be unique and hold no blanks or
// punctuation.
INSTANTIATE_TEST_SUITE_P(e2e, several_host_names, ::testing::ValuesIn(cases),
                         [](const ::testing::TestParamInfo<names_case> &param) {
                             return std::string(param.param.name);
                         });

// A list is checked at the start: blanks beside the commas are dropped, the rest must be names.
TEST(several_host_names_start, a_list_that_cannot_be_sent_ends_the_start_with_8)
{
    E2E_REQUIRE_NAMESPACES();
    struct start_case {
        std::string list;
        std::string message;
    };
    // The list of 21 is one past the limit. The others hold an empty name between two commas, an
    // underscore, and a blank inside a name, which stays after the one behind the comma is
    // dropped.
    const start_case refusals[] = {
        {names(21), "*** ERROR - \"HOSTNAME\" in \"KELVRA.INI\" holds 21 host names; one request "
                    "takes at most 20."},
        {"a.kelvra.test,,b.kelvra.test",
         "*** ERROR - \"HOSTNAME\" in \"KELVRA.INI\": \"\" is not a host name."},
        {"a.kelvra.test,b_c.kelvra.test",
         "*** ERROR - \"HOSTNAME\" in \"KELVRA.INI\": \"b_c.kelvra.test\" is not a host name."},
        {"a.kelvra.test, my host",
         "*** ERROR - \"HOSTNAME\" in \"KELVRA.INI\": \"my host\" is not a host name."},
    };
    for (const start_case &c : refusals) {
        SCOPED_TRACE(c.list);
        scenario_dir dir;
        scenario s;
        s.ini = settings_text(0, 0, "HOSTNAME: " + c.list + "\n");
        run_plan plan;
        plan.checkip = checkip_sim(NEW_IP);
        plan.update = update_sim();
        s.runs.push_back(plan);
        std::vector<run_result> results;
        // A failure here ends the whole test, including the lists still to come and the accepted
        // one below.
        ASSERT_EQ(run_scenario(s, dir, results), "");
        EXPECT_TRUE(exited_with(results[0], 8));
        EXPECT_TRUE(log_is(results[0], {BANNER, c.message}));
        // The IP-check host got no bytes: the list is refused before any address is asked for.
        EXPECT_EQ(results[0].checkip_bytes, "");
    }

    scenario_dir dir;
    scenario s;
    // The blanks on both sides of the comma must be gone from the request, and the two names need
    // two good lines for exit code 0.
    s.ini = settings_text(0, 0, "HOSTNAME: a.kelvra.test , b.kelvra.test\n");
    s.files = {{"answer.txt", lines(2, GOOD)}};
    run_plan plan;
    plan.checkip = checkip_sim(NEW_IP);
    plan.update = update_sim({"--body-file", "answer.txt"});
    s.runs.push_back(plan);
    std::vector<run_result> results;
    ASSERT_EQ(run_scenario(s, dir, results), "");
    EXPECT_TRUE(exited_with(results[0], 0));
    std::string path = update_path(NEW_IP);
    path.replace(path.find(HOSTNAME), strlen(HOSTNAME), "a.kelvra.test,b.kelvra.test");
    EXPECT_EQ(results[0].update_bytes, update_request(path));
}

} // namespace
