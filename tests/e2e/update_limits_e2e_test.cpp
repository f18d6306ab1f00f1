// A profile's limits on updates, with the real agent and a check asked for by SIGUSR1 inside
// them: the check runs, the update waits, the log says until when, and it goes out then.
#include "agent_run.h"

#include "endpoints.h"
#include "tests/common/log_lines.h"

#include <csignal>
#include <ctime>

namespace
{

using namespace e2e;

const char ADDRESS_A[] = "203.0.113.45";
const char ADDRESS_B[] = "198.51.100.7";
const char OLD_LINE[] = "192.0.2.1\n";
const char HELD[] = "The update to \"" UPDATE_HOST "\" waits for the provider's limit on updates: "
                    "it is sent at ";
const char CHECK_ASKED[] = "SIGUSR1 asked for a check: the next cycle runs now.";

struct limit_case {
    const char *name;
    const char *limit; // the profile's line; each here holds updates for 2 seconds
    const char *first_answer;
    // The address the check finds once the first update is answered, and what the provider
    // answers then.
    const char *later_address;
    std::string later_answer;
};

const limit_case limit_cases[] = {
    // Put off: the next update waits out TRYLATERWAIT however soon a check comes.
    {"after try later", "TRYLATERWAIT: 2", "911", ADDRESS_A, std::string("good ") + ADDRESS_A},
    // A change inside the daily spacing is held, then sent: not lost.
    {"a change within the daily limit", "DAILYLIMIT: 43200", "good 203.0.113.45", ADDRESS_B,
     std::string("good ") + ADDRESS_B},
};

// Seconds since 1970 of a local time written in the given form, -1 when it does not read so.
long long seconds_of(const std::string &text, const char *form)
{
    struct tm local = {};
    local.tm_isdst = -1;
    const char *end = strptime(text.c_str(), form, &local);
    return end == nullptr ? -1 : static_cast<long long>(mktime(&local));
}

// The stamp of the first whole log line that begins with text, -1 without one.
long long stamp_of(const run_result &r, const std::string &text)
{
    size_t at = 0;
    for (size_t line_end = r.log_text.find('\n'); line_end != std::string::npos;
         at = line_end + 1, line_end = r.log_text.find('\n', at)) {
        std::string line = r.log_text.substr(at, line_end - at);
        if (line.compare(testcommon::STAMP_PREFIX_LENGTH, text.size(), text) == 0)
            return seconds_of(line.substr(0, testcommon::STAMP_LENGTH), "%a %b %d %H:%M:%S %Y");
    }
    return -1;
}

size_t update_count(const std::string &capture)
{
    size_t count = 0;
    for (size_t at = capture.find("GET /nic/update?"); at != std::string::npos;
         at = capture.find("GET /nic/update?", at + 1))
        count++;
    return count;
}

// The test's provider: the classic path over plain HTTP, with the limit line given.
std::string limits_profile(const std::string &limit)
{
    return std::string("REQUEST: http://") + UPDATE_HOST +
           "/nic/update?hostname=<domain>&myip=<ipaddr>\nANSWER: DONE FIRST good\n"
           "ANSWER: TRY-LATER FIRST 911\n" +
           limit + "\n";
}

TEST(update_limits, a_check_inside_the_limit_holds_the_update_until_it_ends)
{
    E2E_REQUIRE_NAMESPACES();
    for (const limit_case &c : limit_cases) {
        SCOPED_TRACE(c.name);
        scenario_dir dir;
        scenario s;
        s.files = {{"limits.ini", limits_profile(c.limit)},
                   {"address.txt", ADDRESS_A},
                   {"answer.txt", c.first_answer}};
        s.namespace_commands = {install_profile_command(dir, "limits.ini")};
        s.ini = settings_text(1, 1, "PROVIDER: limits\n");
        s.has_lastip = true;
        s.lastip = OLD_LINE;
        run_plan plan;
        plan.checkip.args = {"--address-file", "address.txt"};
        plan.update = update_sim({"--body-file", "answer.txt"});
        plan.moment = stop_moment::sleeping;
        plan.commands_before_signals = {"cd " + dir.path() + " && printf %s " + c.later_address +
                                        " > address.txt && " + "printf '" + c.later_answer +
                                        "' > answer.txt"};
        plan.signals_at_moment = {SIGUSR1};
        plan.signal_when_logged = c.later_answer;
        plan.moment_after_logged = stop_moment::sleeping;
        plan.stop_signal = SIGTERM;
        s.runs.push_back(plan);
        std::vector<run_result> results;
        ASSERT_EQ(run_scenario(s, dir, results), "");
        const run_result &r = results[0];

        EXPECT_TRUE(exited_with(r, 8)) << r.log_text;
        // The check SIGUSR1 asked for sent nothing; the one the hold's end brought sent the update.
        EXPECT_EQ(update_count(r.update_bytes), 2u) << r.update_bytes;
        EXPECT_NE(r.update_bytes.find(std::string("&myip=") + c.later_address + " HTTP/1.0"),
                  std::string::npos);
        EXPECT_TRUE(lastip_is(r, (std::string(c.later_address) + "\n").c_str()));
        EXPECT_TRUE(log_has_in_order(r, {c.first_answer, CHECK_ASKED, c.later_answer}));
        // Said once, between the check and the update it held.
        size_t held = r.log_text.find(HELD);
        ASSERT_NE(held, std::string::npos) << r.log_text;
        EXPECT_EQ(r.log_text.find(HELD, held + 1), std::string::npos) << r.log_text;
        EXPECT_LT(r.log_text.find(CHECK_ASKED), held);
        EXPECT_GT(r.log_text.find(c.later_answer), held);
        // The time it names is the limit's end, and the update went out no sooner.
        size_t at = held + strlen(HELD);
        long long until =
            seconds_of(r.log_text.substr(at, r.log_text.find('\n', at) - at), "%Y-%m-%d %H:%M:%S");
        long long first = stamp_of(r, c.first_answer);
        ASSERT_GE(first, 0) << r.log_text;
        EXPECT_GE(until - first, 1) << r.log_text;
        EXPECT_LE(until - first, 3) << r.log_text;
        EXPECT_GE(stamp_of(r, c.later_answer), until) << r.log_text;
        EXPECT_NE(file_text(dir.path() + "/NEXTUPDATE.TXT"), "");
    }
}

// The time kept in NEXTUPDATE.TXT holds a later start, a single check from cron too; one further
// ahead than the profile's longest hold came from a clock set back since and holds nothing.
TEST(update_limits, a_single_check_after_a_restart_keeps_the_stored_hold)
{
    E2E_REQUIRE_NAMESPACES();
    struct restart_case {
        const char *name;
        long long ahead; // seconds from now to the stored time
        bool held;
    };
    const restart_case cases[] = {
        {"inside the wait", 60, true},
        {"beyond the longest hold", 100000, false},
    };
    for (const restart_case &c : cases) {
        SCOPED_TRACE(c.name);
        scenario_dir dir;
        scenario s;
        long long until = static_cast<long long>(time(nullptr)) + c.ahead;
        s.files = {{"limits.ini", limits_profile("TRYLATERWAIT: 600")},
                   {"NEXTUPDATE.TXT", std::to_string(until) + "\n"}};
        s.namespace_commands = {install_profile_command(dir, "limits.ini")};
        s.ini = settings_text(0, 0, "PROVIDER: limits\n");
        s.has_lastip = true;
        s.lastip = OLD_LINE;
        run_plan plan;
        plan.checkip = checkip_sim(ADDRESS_A);
        plan.update = update_sim();
        s.runs.push_back(plan);
        std::vector<run_result> results;
        ASSERT_EQ(run_scenario(s, dir, results), "");
        const run_result &r = results[0];

        EXPECT_NE(r.checkip_bytes, "");
        EXPECT_TRUE(exited_with(r, c.held ? 1 : 0)) << r.log_text;
        EXPECT_EQ(update_count(r.update_bytes), c.held ? 0u : 1u);
        EXPECT_EQ(r.log_text.find(HELD) != std::string::npos, c.held) << r.log_text;
        EXPECT_TRUE(lastip_is(r, c.held ? OLD_LINE : (std::string(ADDRESS_A) + "\n").c_str()));
    }
}

} // namespace
