// The Basic credentials on the wire and their absence from the log and the console.
#include "agent_run.h"

#include "endpoints.h"

namespace
{

using namespace e2e;

const char NEW_IP[] = "203.0.113.45";

// The longest values a setting keeps: 127 characters each.
const char LONG_USERID[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"
                           "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789ABC";
const char LONG_PASSWORD[] = "!*29]z(07@}%.5>{#+3<^Z)18[~&/6?|$-4=_!*29]z(07@}%.5>{#+3<^Z)18[~&/"
                             "6?|$-4=_!*29]z(07@}%.5>{#+3<^Z)18[~&/6?|$-4=_!*29]z(07@}%.5>{";
// Base64 of LONG_USERID ":" LONG_PASSWORD, 340 characters.
const char LONG_BASE64[] =
    "QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVphYmNkZWZnaGlqa2xtbm9wcXJzdHV2d3h5ejAxMjM0NTY3ODlBQkNERUZH"
    "SElKS0xNTk9QUVJTVFVWV1hZWmFiY2RlZmdoaWprbG1ub3BxcnN0dXZ3eHl6MDEyMzQ1Njc4OUFCQzohKjI5XXooMDdA"
    "fSUuNT57IyszPF5aKTE4W34mLzY/fCQtND1fISoyOV16KDA3QH0lLjU+eyMrMzxeWikxOFt+Ji82P3wkLTQ9XyEqMjld"
    "eigwN0B9JS41PnsjKzM8XlopMThbfiYvNj98JC00PV8hKjI5XXooMDdAfSUuNT57";

class credentials : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        E2E_REQUIRE_NAMESPACES();
    }

    run_result first_start(const std::string &ini, const sim_plan &update)
    {
        scenario s;
        s.ini = ini;
        run_plan plan;
        plan.checkip = checkip_sim(NEW_IP);
        plan.update = update;
        s.runs.push_back(plan);
        std::vector<run_result> results;
        std::string why = run_scenario(s, dir, results);
        EXPECT_EQ(why, "");
        return results.empty() ? run_result() : results[0];
    }

    scenario_dir dir;
};

bool has_raw_line(const run_result &r, const std::string &text)
{
    for (const std::string &line : r.log_raw)
        if (line.find(text) != std::string::npos)
            return true;
    return false;
}

TEST_F(credentials, masked_in_log_and_never_dumped)
{
    run_result r = first_start(settings_text(0, 2), update_sim());
    std::string path = update_path(NEW_IP);
    EXPECT_TRUE(exited_with(r, 0));
    // Excerpts keep the first 70 characters of a line.
    EXPECT_TRUE(
        log_has_in_order(r, {"CREQ> " + ("GET " + path + " HTTP/1.0").substr(0, 70),
                             "CHDR> Host: " UPDATE_HOST, "CHDR> Authorization: Basic ********",
                             "CHDR> User-Agent: Orvane Computer Systems - Device Vantorel - 12.0",
                             std::string("good ") + NEW_IP, "Normal Program Termination"}));
    EXPECT_EQ(r.update_bytes, update_request(path));

    // The other request lines are dumped, so the dump would show the real one too.
    std::string host_cells = ("Host: " UPDATE_HOST "                ");
    EXPECT_TRUE(has_raw_line(r, "  " + host_cells.substr(0, 16) + "  |"));
    EXPECT_FALSE(has_raw_line(r, "Authorizatio"));
    EXPECT_TRUE(has_raw_line(r, "   Password: ********"));

    std::string pair = std::string(USERID) + ":" + PASSWORD;
    EXPECT_TRUE(nowhere_in_output(r, PASSWORD));
    EXPECT_TRUE(nowhere_in_output(r, pair));
    EXPECT_TRUE(nowhere_in_output(r, CREDENTIALS_BASE64));
    // A dump row holds 16 characters, so a dumped line would show its Base64 in pieces.
    EXPECT_TRUE(nowhere_in_output(r, std::string(CREDENTIALS_BASE64).substr(0, 8)));
    EXPECT_TRUE(nowhere_in_output(r, "41 75 74 68 6F 72 69 7A"));
}

TEST_F(credentials, longest_accepted_go_out_whole)
{
    std::string ini = settings_text(
        0, 0, std::string("USERID: ") + LONG_USERID + "\nPASSWORD: " + LONG_PASSWORD + "\n");
    run_result r =
        first_start(ini, update_sim({"--user", LONG_USERID, "--password", LONG_PASSWORD}));
    EXPECT_TRUE(exited_with(r, 0));
    // The simulator answers "good" only to exactly these credentials.
    EXPECT_TRUE(log_is(r, {"Vantorel 12 Dynamic DNS Agent, version " KELVRA_VERSION,
                           std::string("IP Address = ") + NEW_IP, std::string("good ") + NEW_IP,
                           "Normal Program Termination"}));
    EXPECT_EQ(r.update_bytes, update_request(update_path(NEW_IP), LONG_BASE64));
    EXPECT_TRUE(nowhere_in_output(r, LONG_PASSWORD));
}

} // namespace
