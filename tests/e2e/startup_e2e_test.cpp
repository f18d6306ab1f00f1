// What the agent does before its first cycle decides what the run can leave behind.
#include "agent_run.h"

namespace
{

using namespace e2e;

const char NEW_IP[] = "203.0.113.45";

class start_up : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        E2E_REQUIRE_NAMESPACES();
    }

    // Runs one start of the agent against both simulators with their ordinary answers. It uses
    // EXPECT because ASSERT cannot be used in a function that returns a value. If the scenario
    // yields no results, the caller gets a default run_result, so its checks still have an object
    // to read.
    run_result run_once(scenario &s)
    {
        run_plan plan;
        plan.checkip = checkip_sim(NEW_IP);
        plan.update = update_sim();
        s.runs.push_back(plan);
        std::vector<run_result> results;
        std::string why = run_scenario(s, dir, results);
        EXPECT_EQ(why, "");
        return results.empty() ? run_result() : results[0];
    }

    scenario_dir dir;
};

TEST_F(start_up, negative_verbose_leaves_only_the_banner)
{
    scenario s;
    // The second argument is the verbosity. At -1 only the banner may reach the log and console,
    // while the exit code stays 0.
    s.ini = settings_text(0, -1);
    run_result r = run_once(s);
    EXPECT_TRUE(exited_with(r, 0));
    EXPECT_TRUE(log_is(r, {"Vantorel 12 Dynamic DNS Agent, version " KELVRA_VERSION}));
    EXPECT_TRUE(console_mirrors_log(r));
    // Silenced, the agent still does its work.
    EXPECT_EQ(r.update_bytes, update_request(update_path(NEW_IP)));
    EXPECT_TRUE(lastip_is(r, "203.0.113.45\n"));
}

TEST_F(start_up, log_that_cannot_be_opened_ends_before_anything_else)
{
    scenario s;
    s.ini = settings_text(0, 1);
    s.log_is_directory = true;
    run_result r = run_once(s);
    EXPECT_TRUE(exited_with(r, 8));
    // With no log to write to, the error can only be checked on the console.
    EXPECT_EQ(r.console_text, "*** ERROR 21 opening KELVRA.LOG.\n");
    EXPECT_EQ(r.checkip_bytes, "");
    EXPECT_EQ(r.update_bytes, "");
    EXPECT_TRUE(lastip_is(r, nullptr));
}

} // namespace
