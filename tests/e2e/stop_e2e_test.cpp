// Real stop signals sent to the agent in each state it can wait in.
#include "agent_run.h"

#include "tests/common/log_lines.h"

#include <csignal>
#include <cstdio>
#include <ostream>

namespace
{

using namespace e2e;

// KELVRA_VERSION must be a string literal, since the compiler pastes it onto the text before it.
// Every log expected below starts with this line, except the one begun after a rotation.
const char BANNER[] = "Vantorel 12 Dynamic DNS Agent, version " KELVRA_VERSION;
const char STOP_TYPED[] = "CTRL/C typed.";
const char SHUTDOWN[] = "Program Shutdown";
const char NEW_IP[] = "203.0.113.45";

// One row of the table below. The moment picks both the settings and the expected log. A negative
// verbose means a silenced agent, which is expected to log the banner and nothing more.
struct stop_case {
    const char *signal_name;
    int signal_number;
    stop_moment moment;
    int verbose;
};

// The switch has no default, so a compiler that checks enum switches can point out a moment added
// later. The moment none leaves the switch and gets the name after it.
const char *moment_name(stop_moment moment)
{
    switch (moment) {
    case stop_moment::sleeping:
        return "Sleeping";
    case stop_moment::opening_settings:
        return "OpeningSettings";
    case stop_moment::waiting_for_reply:
        return "WaitingForReply";
    case stop_moment::update_silent:
        return "UpdateSilent";
    case stop_moment::opening_file:
        return "OpeningFile";
    case stop_moment::connect_unanswered:
        return "ConnectUnanswered";
    case stop_moment::none:
        break;
    }
    return "AnyTime";
}

// GoogleTest wants parameter names to be unique and free of spaces and punctuation. The last table
// row gives "SigtermWhileSleepingSilenced"; without the suffix it would clash with the second row,
// "SigtermWhileSleeping".
std::string case_name(const stop_case &c)
{
    std::string name = std::string(c.signal_name) + "While" + moment_name(c.moment);
    return c.verbose < 0 ? name + "Silenced" : name;
}

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// stop_case. Without it a failure would show the row as raw bytes.
void PrintTo(const stop_case &c, std::ostream *os)
{
    *os << case_name(c);
}

const stop_case stop_cases[] = {
    {"Sigint", SIGINT, stop_moment::sleeping, 0},
    {"Sigterm", SIGTERM, stop_moment::sleeping, 0},
    {"Sigquit", SIGQUIT, stop_moment::sleeping, 0},
    {"Sigabrt", SIGABRT, stop_moment::sleeping, 0},
    {"Sigint", SIGINT, stop_moment::opening_settings, 0},
    {"Sigterm", SIGTERM, stop_moment::opening_settings, 0},
    {"Sigquit", SIGQUIT, stop_moment::opening_settings, 0},
    {"Sigabrt", SIGABRT, stop_moment::opening_settings, 0},
    {"Sigint", SIGINT, stop_moment::waiting_for_reply, 0},
    {"Sigterm", SIGTERM, stop_moment::waiting_for_reply, 0},
    {"Sigterm", SIGTERM, stop_moment::sleeping, -1},
};

class stop_signal : public ::testing::TestWithParam<stop_case>
{
};

TEST_P(stop_signal, logs_two_lines_and_exits_8)
{
    E2E_REQUIRE_NAMESPACES();
    const stop_case &c = GetParam();
    scenario s;
    run_plan plan;
    plan.checkip = checkip_sim(NEW_IP);
    plan.update = update_sim();
    plan.stop_signal = c.signal_number;
    plan.moment = c.moment;
    // The banner is expected even when silenced, and even when the settings have not been read
    // yet.
    std::vector<std::string> log = {BANNER};
    switch (c.moment) {
    case stop_moment::sleeping:
        // The 1 keeps the agent running after its cycle, so that it goes to sleep. With 0, as in
        // the tests of a normal end, it makes one check and ends.
        s.ini = settings_text(1, c.verbose);
        if (c.verbose >= 0)
            log.insert(log.end(),
                       {std::string("IP Address = ") + NEW_IP, std::string("good ") + NEW_IP});
        break;
    case stop_moment::opening_settings:
        // Opening a FIFO to read blocks until a writer opens it, which holds the agent in the open
        // of its settings for as long as the test needs.
        s.ini_is_fifo = true;
        break;
    case stop_moment::waiting_for_reply:
        s.ini = settings_text(0, c.verbose);
        // This replaces the answering simulator set above. No address comes back, so the expected
        // log stays at the banner.
        plan.checkip = checkip_sim(NEW_IP, {"--misbehave", "stall"});
        break;
    // No row of stop_cases uses these moments. A new row that does needs its own settings and
    // expected lines here, or it runs with the scenario's defaults and expects the banner alone
    // before the signal.
    case stop_moment::update_silent:
    case stop_moment::opening_file:
    case stop_moment::connect_unanswered:
    case stop_moment::none:
        break;
    }
    // Lines reach the file as they are logged, not when the log is closed.
    std::vector<std::string> before_signal = log;
    if (c.verbose >= 0)
        log.insert(log.end(), {STOP_TYPED, SHUTDOWN});
    s.runs.push_back(plan);

    scenario_dir dir;
    std::vector<run_result> results;
    // An empty string means the scenario ran. The check must be an ASSERT, because results[0] is
    // read straight after it.
    ASSERT_EQ(run_scenario(s, dir, results), "");
    const run_result &r = results[0];
    EXPECT_TRUE(exited_with(r, 8));
    EXPECT_TRUE(log_is(r, log));
    EXPECT_EQ(r.log_at_signal, before_signal);
    EXPECT_TRUE(console_mirrors_log(r));

    // Only an agent that reached its sleep has finished a cycle. One waiting for the reply has
    // sent the check but no update, and one still opening its settings has sent neither.
    bool cycled = c.moment == stop_moment::sleeping;
    EXPECT_EQ(r.checkip_bytes, c.moment == stop_moment::opening_settings ? "" : checkip_request());
    EXPECT_EQ(r.update_bytes, cycled ? update_request(update_path(NEW_IP)) : "");
    EXPECT_TRUE(lastip_is(r, cycled ? "203.0.113.45\n" : nullptr));
}

INSTANTIATE_TEST_SUITE_P(e2e, stop_signal, ::testing::ValuesIn(stop_cases),
                         [](const ::testing::TestParamInfo<stop_case> &param) {
                             return case_name(param.param);
                         });

const std::string IP_LINE = std::string("IP Address = ") + NEW_IP;
const std::string GOOD_LINE = std::string("good ") + NEW_IP;

// Runs the agent behind the fault shim with the fault named.
std::vector<std::string> with_fault(const char *fault)
{
    // env sets both variables and then executes the command after them, so the shim is loaded into
    // the agent but not into env itself.
    return {"/usr/bin/env", std::string("KELVRA_FAULT=") + fault,
            std::string("LD_PRELOAD=") + KELVRA_FAULT_SHIM};
}

// A sanitizer puts its own pthread_create and _exit in front of libc, where the shim must be.
#define REQUIRE_PLAIN_BUILD()                                                                      \
    do {                                                                                           \
        if (SANITIZED_BUILD)                                                                       \
            GTEST_SKIP() << "the fault shim and a sanitizer cannot both stand in front of libc";   \
    } while (0)

// Without the Monitor Thread no stalled call would ever be cancelled, and no stop signal taken:
// the start is refused before the settings are read, with its reason, and no traffic.
TEST(monitor_thread_that_cannot_start, refuses_the_start_with_8)
{
    E2E_REQUIRE_NAMESPACES();
    // GTEST_SKIP returns from the function it stands in, so this macro has to be used in the test
    // body, not in a helper.
    REQUIRE_PLAIN_BUILD();
    scenario s;
    s.ini = settings_text(1, 0);
    run_plan plan;
    plan.checkip = checkip_sim(NEW_IP);
    plan.update = update_sim();
    plan.wrapper = with_fault("no-thread");
    s.runs.push_back(plan);

    scenario_dir dir;
    std::vector<run_result> results;
    ASSERT_EQ(run_scenario(s, dir, results), "");
    const run_result &r = results[0];
    EXPECT_TRUE(exited_with(r, 8));
    // 11 is EAGAIN on Linux, and the text in brackets is its standard message.
    EXPECT_TRUE(log_is(r, {BANNER, "*** ERROR 11 in main() starting the Monitor Thread "
                                   "(Resource temporarily unavailable)."}));
    // The simulator is set up all the same, so empty bytes show that no request was sent, not that
    // nobody was listening.
    EXPECT_EQ(r.checkip_bytes, "");
}

// A stop just after the normal end closed the log: the two lines on the console, exit code 8.
TEST(stop_signal_during_the_normal_end, gives_its_lines_on_the_console_and_exit_8)
{
    E2E_REQUIRE_NAMESPACES();
    REQUIRE_PLAIN_BUILD();
    scenario s;
    s.ini = settings_text(0, 0);
    run_plan plan;
    plan.checkip = checkip_sim(NEW_IP);
    plan.update = update_sim();
    // The plan names no stop signal of its own; the signal comes from the shim, at a point too
    // brief to hit from outside.
    plan.wrapper = with_fault("stop-at-log-close");
    s.runs.push_back(plan);

    scenario_dir dir;
    std::vector<run_result> results;
    ASSERT_EQ(run_scenario(s, dir, results), "");
    const run_result &r = results[0];
    EXPECT_TRUE(exited_with(r, 8));
    EXPECT_TRUE(log_is(r, {BANNER, IP_LINE, GOOD_LINE, "Normal Program Termination"}));
    // The console holds two lines more than the log, so console_mirrors_log cannot be used here.
    EXPECT_EQ(r.console,
              (std::vector<std::string>{BANNER, IP_LINE, GOOD_LINE, "Normal Program Termination",
                                        STOP_TYPED, SHUTDOWN}));
}

// The main thread runs on while the stop ends the process; whatever it does then, it writes
// nothing after the closing lines.
TEST(stop_signal_while_the_main_thread_logs, leaves_the_closing_lines_last)
{
    E2E_REQUIRE_NAMESPACES();
    REQUIRE_PLAIN_BUILD();
    scenario s;
    s.ini = settings_text(0, 1);
    run_plan plan;
    // 4 << 20 is 4,194,304 bytes of body, enough to keep the main thread logging when the signal
    // arrives.
    plan.checkip =
        checkip_sim(NEW_IP, {"--framing", "close", "--body-bytes", std::to_string(4 << 20)});
    plan.update = update_sim();
    plan.stop_signal = SIGTERM;
    // The signal waits for a body line in the log, not for a named moment. Such lines are absent
    // from the logs expected at verbose 0, hence the 1 in the settings.
    plan.signal_when_logged = "SBDY> xxxxxxxx";
    plan.wrapper = with_fault("slow-exit");
    s.runs.push_back(plan);

    scenario_dir dir;
    std::vector<run_result> results;
    ASSERT_EQ(run_scenario(s, dir, results), "");
    const run_result &r = results[0];
    EXPECT_TRUE(exited_with(r, 8));
    const std::vector<std::string> closing = {STOP_TYPED, SHUTDOWN};
    // How many body lines come before the stop depends on timing, so only the last two are
    // compared. The size is asserted first because end() - 2 is undefined on a shorter vector.
    ASSERT_GE(r.log.size(), 2u);
    EXPECT_EQ(std::vector<std::string>(r.log.end() - 2, r.log.end()), closing);
    ASSERT_GE(r.console.size(), 2u);
    EXPECT_EQ(std::vector<std::string>(r.console.end() - 2, r.console.end()), closing);
    EXPECT_TRUE(console_mirrors_log(r));
}

// The closing lines go to the file that now bears the log's name, as every other line does.
TEST(stop_signal_after_a_rotation, writes_its_lines_to_the_new_log)
{
    E2E_REQUIRE_NAMESPACES();
    scenario s;
    s.ini = settings_text(1, 0);
    run_plan plan;
    plan.checkip = checkip_sim(NEW_IP);
    plan.update = update_sim();
    plan.stop_signal = SIGTERM;
    plan.moment = stop_moment::sleeping;
    plan.rotate_log_to = "KELVRA.LOG.1";
    s.runs.push_back(plan);

    scenario_dir dir;
    std::vector<run_result> results;
    ASSERT_EQ(run_scenario(s, dir, results), "");
    const run_result &r = results[0];
    EXPECT_TRUE(exited_with(r, 8));
    // The new file holds the closing lines alone: the banner is not written again after a
    // rotation.
    EXPECT_TRUE(log_is(r, {STOP_TYPED, SHUTDOWN}));
    std::string rotated;
    FILE *file = fopen((dir.path() + "/KELVRA.LOG.1").c_str(), "r");
    ASSERT_NE(file, nullptr);
    char piece[4096];
    size_t n;
    while ((n = fread(piece, 1, sizeof piece, file)) > 0)
        rotated.append(piece, n);
    fclose(file);
    // An exact match also proves that the closing lines did not go to the renamed file as well.
    EXPECT_EQ(testcommon::split_log(rotated).stamped,
              (std::vector<std::string>{BANNER, IP_LINE, GOOD_LINE}));
}

} // namespace
