// The agent killed outright (SIGKILL, as the OOM killer or a power cut would end it) at each point
// of an update cycle, then started again: the update that was not answered is sent then.
#include "agent_run.h"

#include <csignal>
#include <ostream>

namespace
{

using namespace e2e;

const char BANNER[] = "Vantorel 12 Dynamic DNS Agent, version " KELVRA_VERSION;
const char NEW_IP[] = "203.0.113.45";
const char OLD_LINE[] = "203.0.113.9\n";
const char NEW_LINE[] = "203.0.113.45\n";
const std::string IP_LINE = std::string("IP Address = ") + NEW_IP;
const std::string GOOD_LINE = std::string("good ") + NEW_IP;

struct crash_case {
    const char *name;
    sim_plan checkip;
    sim_plan update;
    stop_moment moment;
    std::string when_logged;
    std::vector<std::string> fifos;
    bool update_read; // the update host had the request when the agent was killed
    bool answered;    // and its answer had been taken
    // Run behind the fault shim with this fault, when not empty.
    std::string fault = "";
};

void PrintTo(const crash_case &c, std::ostream *os)
{
    *os << c.name;
}

const crash_case crash_cases[] = {
    {"DuringTheCheck",
     checkip_sim(NEW_IP, {"--misbehave", "stall"}),
     update_sim(),
     stop_moment::waiting_for_reply,
     "",
     {},
     false,
     false},
    // The update host takes no connection, so the agent waits there with the address found.
    {"AfterTheAddressIsFound",
     checkip_sim(NEW_IP),
     update_sim({"--misbehave", "connect-hang"}),
     stop_moment::connect_unanswered,
     "",
     {},
     false,
     false},
    {"AwaitingTheAnswer",
     checkip_sim(NEW_IP),
     update_sim({"--misbehave", "stall"}),
     stop_moment::update_silent,
     "",
     {},
     true,
     false},
    // The file written aside is opened as a named pipe, which holds the agent in its open,
    // after the answer and before the record.
    {"AfterTheAnswer",
     checkip_sim(NEW_IP),
     update_sim(),
     stop_moment::opening_file,
     GOOD_LINE,
     {"HOLD.FIFO"},
     true,
     true,
     "hold-record"},
    {"AfterTheRecord",
     checkip_sim(NEW_IP),
     update_sim(),
     stop_moment::sleeping,
     "",
     {},
     true,
     true},
};

class killed_mid_cycle : public ::testing::TestWithParam<crash_case>
{
};

TEST_P(killed_mid_cycle, next_start_sends_what_was_not_recorded)
{
    E2E_REQUIRE_NAMESPACES();
    const crash_case &c = GetParam();
    // A sanitizer's runtime must come first in front of libc, where the shim would stand.
    if (!c.fault.empty() && SANITIZED_BUILD)
        GTEST_SKIP() << "the fault shim and a sanitizer cannot both stand in front of libc";
    scenario s;
    s.ini = settings_text(1, 0);
    s.has_lastip = true;
    s.lastip = OLD_LINE;
    run_plan killed;
    killed.checkip = c.checkip;
    killed.update = c.update;
    killed.stop_signal = SIGKILL;
    killed.moment = c.moment;
    killed.signal_when_logged = c.when_logged;
    killed.fifos = c.fifos;
    if (!c.fault.empty())
        killed.wrapper = {"/usr/bin/env", "KELVRA_FAULT=" + c.fault,
                          std::string("LD_PRELOAD=") + KELVRA_FAULT_SHIM};
    run_plan again;
    again.checkip = checkip_sim(NEW_IP);
    again.update = update_sim();
    again.stop_signal = SIGTERM;
    again.moment = stop_moment::sleeping;
    s.runs = {killed, again};

    scenario_dir dir;
    std::vector<run_result> results;
    ASSERT_EQ(run_scenario(s, dir, results), "");
    const run_result &first = results[0];
    EXPECT_EQ(first.term_signal, SIGKILL);
    const std::string request = update_request(update_path(NEW_IP));
    EXPECT_EQ(first.update_bytes, c.update_read ? request : "");
    bool recorded = c.moment == stop_moment::sleeping;
    EXPECT_TRUE(lastip_is(first, recorded ? NEW_LINE : OLD_LINE));
    if (c.answered) {
        EXPECT_TRUE(log_has_in_order(first, {BANNER, IP_LINE, GOOD_LINE}));
    }

    // Whatever was not recorded is sent again; what was recorded is not.
    const run_result &next = results[1];
    EXPECT_TRUE(exited_with(next, 8));
    std::vector<std::string> log = {BANNER, IP_LINE, "CTRL/C typed.", "Program Shutdown"};
    if (!recorded)
        log.insert(log.begin() + 2, GOOD_LINE);
    EXPECT_TRUE(log_is(next, log));
    EXPECT_EQ(next.update_bytes, recorded ? "" : request);
    EXPECT_TRUE(lastip_is(next, NEW_LINE));
}

INSTANTIATE_TEST_SUITE_P(e2e, killed_mid_cycle, ::testing::ValuesIn(crash_cases),
                         [](const ::testing::TestParamInfo<crash_case> &param) {
                             return std::string(param.param.name);
                         });

} // namespace
