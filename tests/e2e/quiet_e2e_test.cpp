// What the real agent costs the machine: no thread wakes while it sleeps between cycles, and a
// cycle crosses loopback in few packets, each request in one segment.
#include "agent_run.h"

#include <csignal>
#include <ostream>

namespace
{

using namespace e2e;

const char NEW_IP[] = "203.0.113.45";
const int REST_WATCH_US = 3000000;

int line_count(const std::string &text)
{
    int lines = 0;
    for (char c : text)
        lines += c == '\n' ? 1 : 0;
    return lines;
}

TEST(resting_agent, NoThreadWakesWhileItSleepsBetweenCycles)
{
    E2E_REQUIRE_NAMESPACES();
    if (THREAD_SANITIZED)
        GTEST_SKIP() << "the thread sanitizer's runtime keeps a thread of its own that wakes";
    scenario s;
    s.ini = settings_text(1, 1);
    run_plan plan;
    plan.checkip = checkip_sim(NEW_IP);
    plan.update = update_sim();
    plan.stop_signal = SIGTERM;
    plan.moment = stop_moment::sleeping;
    plan.at_rest = true;
    plan.signal_delay_us = REST_WATCH_US;
    s.runs.push_back(plan);

    scenario_dir dir;
    std::vector<run_result> results;
    ASSERT_EQ(run_scenario(s, dir, results), "");
    const run_result &r = results[0];
    EXPECT_TRUE(exited_with(r, 8));
    // The main thread and the Monitor Thread, which takes the stop signals too; neither switched.
    EXPECT_EQ(line_count(r.threads_at_moment), 2) << r.threads_at_moment;
    EXPECT_EQ(r.threads_at_signal, r.threads_at_moment);
    EXPECT_TRUE(
        log_has_in_order(r, {std::string("good ") + NEW_IP, "CTRL/C typed.", "Program Shutdown"}));
    // Nothing was logged in the rest: no tick of a countdown, no line of any kind.
    ASSERT_FALSE(r.log_at_signal.empty());
    EXPECT_EQ(r.log_at_signal.back(), std::string("good ") + NEW_IP);
    EXPECT_EQ(r.update_bytes, update_request(update_path(NEW_IP)));
}

struct packet_case {
    const char *name;
    bool has_lastip;
    // Both endpoints' packets: per exchange the handshake, the request in one segment, the
    // simulator's two writes of the reply, their acknowledgements and the closing handshake.
    long most_packets;
    bool sends_update;
};

const packet_case packet_cases[] = {
    {"CheckAndUpdate", false, 25, true},
    {"CheckOnly", true, 13, false},
};

void PrintTo(const packet_case &c, std::ostream *os)
{
    *os << c.name;
}

class cycle_packets : public ::testing::TestWithParam<packet_case>
{
};

TEST_P(cycle_packets, EachRequestLeavesInOneSegment)
{
    E2E_REQUIRE_NAMESPACES();
    const packet_case &c = GetParam();
    scenario s;
    s.ini = settings_text(0, 0);
    s.has_lastip = c.has_lastip;
    s.lastip = std::string(NEW_IP) + "\n";
    run_plan plan;
    plan.checkip = checkip_sim(NEW_IP);
    plan.update = update_sim();
    s.runs.push_back(plan);

    scenario_dir dir;
    std::vector<run_result> results;
    ASSERT_EQ(run_scenario(s, dir, results), "");
    const run_result &r = results[0];
    EXPECT_TRUE(exited_with(r, 0));
    EXPECT_EQ(r.checkip_bytes, checkip_request());
    EXPECT_EQ(r.update_bytes, c.sends_update ? update_request(update_path(NEW_IP)) : "");
    EXPECT_GT(r.loopback_packets, 0);
    EXPECT_LE(r.loopback_packets, c.most_packets);
}

INSTANTIATE_TEST_SUITE_P(e2e, cycle_packets, ::testing::ValuesIn(packet_cases),
                         [](const ::testing::TestParamInfo<packet_case> &param) {
                             return std::string(param.param.name);
                         });

} // namespace
