// REFRESH with the real agent: the time of the last done update is set back by the test, so
// days pass without waiting for them.
#include "agent_run.h"

#include <cstdlib>
#include <ctime>

namespace
{

using namespace e2e;

const char IP[] = "203.0.113.45";
const char BANNER[] = "Vantorel 12 Dynamic DNS Agent, version 1.3";
constexpr long long DAY = 24 * 60 * 60;

// Whole seconds since the epoch, the same unit LASTDONE.TXT holds, so ages can be made by
// subtracting multiples of DAY.
long long now()
{
    return static_cast<long long>(time(nullptr));
}

struct refresh_case {
    const char *name;
    std::string settings;
    std::string lastip;
    // LASTDONE.TXT before the run; "absent" for none.
    std::string last_done;
    std::string update_answer; // the body the update host answers with, when not empty
    std::vector<std::string> log;
    // Whether exactly one update request is expected; when false the update host must have
    // received no bytes.
    bool sent;
    // LASTDONE.TXT after the run: rewritten with the time of the run, as it was, or absent.
    enum { REWRITTEN, KEPT, ABSENT } after;
    int exit_code = 0; // 1 when the provider put the refresh off
};

TEST(refresh, the_unchanged_address_is_sent_again_once_the_days_have_passed)
{
    E2E_REQUIRE_NAMESPACES();
    const std::string same = std::string(IP) + "\n";
    // The age is 691200 seconds, past the 7 days of the rows that are due. The few seconds until
    // the agent runs still leave it at 8 whole days, as the expected log line says.
    const std::string eight_days_ago = std::to_string(now() - 8 * DAY) + "\n";
    // Six and a half days, 561600 seconds against the 604800 of REFRESH 7. The half day keeps the
    // age clear of both neighbouring day counts, however slowly the run starts.
    const std::string six_days_ago = std::to_string(now() - 6 * DAY - DAY / 2) + "\n";
    const std::string ahead = std::to_string(now() + 30 * DAY) + "\n";
    const std::string checked = "IP Address = 203.0.113.45";
    const std::string done = "good 203.0.113.45";
    const std::string end = "Normal Program Termination";
    const refresh_case cases[] = {
        {"due",
         "REFRESH: 7\n",
         same,
         eight_days_ago,
         "",
         {BANNER, checked, "Refresh: last update 8 days ago.", done, end},
         true,
         refresh_case::REWRITTEN},
        {"not yet due",
         "REFRESH: 7\n",
         same,
         six_days_ago,
         "",
         {BANNER, checked, end},
         false,
         refresh_case::KEPT},
        {"no time known",
         "REFRESH: 7\n",
         same,
         "absent",
         "",
         {BANNER, checked, "Refresh: no time of a last update is known.", done, end},
         true,
         refresh_case::REWRITTEN},
        {"unreadable time",
         "REFRESH: 7\n",
         same,
         "yesterday\n",
         "",
         {BANNER, checked, "Refresh: no time of a last update is known.", done, end},
         true,
         refresh_case::REWRITTEN},
        {"time ahead of the clock",
         "REFRESH: 7\n",
         same,
         ahead,
         "",
         {BANNER, checked, "Refresh: no time of a last update is known.", done, end},
         true,
         refresh_case::REWRITTEN},
        // A refresh the provider does not take leaves the time as it was.
        {"due, try later",
         "REFRESH: 7\n",
         same,
         eight_days_ago,
         "911",
         {BANNER, checked, "Refresh: last update 8 days ago.", "911",
          "*** ERROR - the update to \"update.kelvra.test\" was put off by the provider with the "
          "answer \"911\"; it is sent again at the next check.",
          end},
         true,
         refresh_case::KEPT,
         1},
        {"0 is never",
         "REFRESH: 0\n",
         same,
         eight_days_ago,
         "",
         {BANNER, checked, end},
         false,
         refresh_case::KEPT},
        {"without the key",
         "",
         same,
         eight_days_ago,
         "",
         {BANNER, checked, end},
         false,
         refresh_case::KEPT},
        // A changed address is an update as ever; the time is kept only with the key.
        {"changed, kept",
         "REFRESH: 30\n",
         "198.51.100.7\n",
         six_days_ago,
         "",
         {BANNER, checked, done, end},
         true,
         refresh_case::REWRITTEN},
        {"changed, without the key",
         "",
         "198.51.100.7\n",
         "absent",
         "",
         {BANNER, checked, done, end},
         true,
         refresh_case::ABSENT},
    };
    for (const refresh_case &c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh directory for each case, so that a LASTDONE.TXT rewritten by one run cannot
        // decide the next.
        scenario_dir dir;
        ASSERT_NE(dir.path(), "");
        scenario s;
        s.ini = settings_text(0, 0, c.settings);
        s.has_lastip = true;
        s.lastip = c.lastip;
        // The word "absent" is a marker of the table and is not written out; the agent then starts
        // without the file.
        if (c.last_done != "absent")
            s.files.push_back({"LASTDONE.TXT", c.last_done});
        std::vector<std::string> update_args;
        // With an empty answer the simulator gets no extra arguments and replies in its usual way,
        // which the rows expect to be "good" and the address.
        if (!c.update_answer.empty()) {
            s.files.push_back({"answer.txt", c.update_answer});
            update_args = {"--body-file", "answer.txt"};
        }
        run_plan plan;
        plan.checkip = checkip_sim(IP);
        plan.update = update_sim(update_args);
        s.runs.push_back(plan);
        std::vector<run_result> results;
        // The two readings bracket the run: a rewritten time must lie between them, both ends
        // included, because the clock counts whole seconds.
        long long before = now();
        // A scenario that cannot be run ends the whole test here, so the rows after it are not
        // tried.
        ASSERT_EQ(run_scenario(s, dir, results), "");
        long long after = now();
        const run_result &r = results[0];
        EXPECT_TRUE(exited_with(r, c.exit_code));
        EXPECT_TRUE(log_is(r, c.log));
        EXPECT_EQ(r.update_bytes, c.sent ? update_request(update_path(IP)) : "");
        std::string last_done = file_text(dir.path() + "/LASTDONE.TXT");
        if (c.after == refresh_case::REWRITTEN) {
            // Text that does not start with a number gives 0, which is below the first reading and
            // so fails the range check.
            long long written = atoll(last_done.c_str());
            EXPECT_TRUE(written >= before && written <= after) << last_done;
            // Turning the number back into text shows that the file holds the digits and one
            // newline and nothing else, which atoll alone would let pass.
            EXPECT_EQ(last_done, std::to_string(written) + "\n");
        } else if (c.after == refresh_case::KEPT) {
            // The comparison is of the whole text, so even the same time written in another form
            // would count as a change.
            EXPECT_EQ(last_done, c.last_done == "absent" ? "" : c.last_done);
        } else {
            EXPECT_EQ(last_done, "");
        }
    }
}

// The dump names the key only when it is given.
TEST(refresh, the_settings_dump_shows_the_days_when_given)
{
    E2E_REQUIRE_NAMESPACES();
    scenario_dir dir;
    scenario s;
    s.ini = settings_text(0, 2, "REFRESH: 25\n");
    s.has_lastip = true;
    s.lastip = std::string(IP) + "\n";
    // The time is that of the test itself, so with 25 days to go no refresh is due and the update
    // host must stay without a request.
    s.files.push_back({"LASTDONE.TXT", std::to_string(now()) + "\n"});
    run_plan plan;
    plan.checkip = checkip_sim(IP);
    plan.update = update_sim();
    s.runs.push_back(plan);
    std::vector<run_result> results;
    ASSERT_EQ(run_scenario(s, dir, results), "");
    const run_result &r = results[0];
    EXPECT_TRUE(exited_with(r, 0));
    // The two lines are searched for as one piece: the refresh line has to follow the verbosity
    // directly and end after "days".
    EXPECT_NE(r.log_text.find("   Verbose: 2\n   Refresh: 25 days\n"), std::string::npos);
    EXPECT_EQ(r.update_bytes, "");
}

} // namespace
