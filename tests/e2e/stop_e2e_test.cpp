// Real stop signals sent to the agent in each state it can wait in.
#include "agent_run.h"

#include <csignal>
#include <ostream>

namespace
{

using namespace e2e;

const char BANNER[] = "Vantorel 12 Dynamic DNS Agent, version " KELVRA_VERSION;
const char STOP_TYPED[] = "CTRL/C typed.";
const char SHUTDOWN[] = "Program Shutdown";
const char NEW_IP[] = "203.0.113.45";

struct stop_case {
    const char *signal_name;
    int signal_number;
    stop_moment moment;
    int verbose;
};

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
    case stop_moment::none:
        break;
    }
    return "AnyTime";
}

std::string case_name(const stop_case &c)
{
    std::string name = std::string(c.signal_name) + "While" + moment_name(c.moment);
    return c.verbose < 0 ? name + "Silenced" : name;
}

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
    std::vector<std::string> log = {BANNER};
    switch (c.moment) {
    case stop_moment::sleeping:
        s.ini = settings_text(1, c.verbose);
        if (c.verbose >= 0)
            log.insert(log.end(),
                       {std::string("IP Address = ") + NEW_IP, std::string("good ") + NEW_IP});
        break;
    case stop_moment::opening_settings:
        s.ini_is_fifo = true;
        break;
    case stop_moment::waiting_for_reply:
        s.ini = settings_text(0, c.verbose);
        plan.checkip = checkip_sim(NEW_IP, {"--misbehave", "stall"});
        break;
    case stop_moment::update_silent:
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
    ASSERT_EQ(run_scenario(s, dir, results), "");
    const run_result &r = results[0];
    EXPECT_TRUE(exited_with(r, 8));
    EXPECT_TRUE(log_is(r, log));
    EXPECT_EQ(r.log_at_signal, before_signal);
    EXPECT_TRUE(console_mirrors_log(r));

    bool cycled = c.moment == stop_moment::sleeping;
    EXPECT_EQ(r.checkip_bytes, c.moment == stop_moment::opening_settings ? "" : checkip_request());
    EXPECT_EQ(r.update_bytes, cycled ? update_request(update_path(NEW_IP)) : "");
    EXPECT_TRUE(lastip_is(r, cycled ? "203.0.113.45\n" : nullptr));
}

INSTANTIATE_TEST_SUITE_P(e2e, stop_signal, ::testing::ValuesIn(stop_cases),
                         [](const ::testing::TestParamInfo<stop_case> &param) {
                             return case_name(param.param);
                         });

} // namespace
