// LASTFOR.TXT: what the last address was confirmed for. A start with other settings sends them
// at its first check even while the address is unchanged; the same settings written otherwise,
// or a first start after an upgrade, send nothing.
#include "agent_run.h"

namespace
{

using namespace e2e;

const char NEW_IP[] = "203.0.113.45";
const char NEW_LINE[] = "203.0.113.45\n";
const char SENT[] = "GET /nic/update?";
const std::string TWO_NAMES = std::string(HOSTNAME) + ",www.kelvra.test";

std::string changed_line(const std::string &keys)
{
    return "Settings changed since the address was last confirmed (" + keys +
           "): the update is sent.";
}

bool logged_with_start(const run_result &r, const std::string &start)
{
    for (const std::string &line : r.log)
        if (line.compare(0, start.size(), start) == 0)
            return true;
    return false;
}

class confirmed_for : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        E2E_REQUIRE_NAMESPACES();
    }

    // Each run with its own settings, against simulators that answer every name as done.
    // A run whose settings begin with "--check" is that check of the settings after it.
    std::vector<run_result> runs(scenario &s, const std::vector<std::string> &inis,
                                 const std::vector<std::string> &update_args = {})
    {
        s.ini = inis[0].compare(0, 7, "--check") == 0 ? inis[0].substr(7) : inis[0];
        s.files.push_back(
            {"answer.txt", std::string("good ") + NEW_IP + "\ngood " + NEW_IP + "\n"});
        s.more_hosts = {{"127.0.0.3", "members.one.test"}, {"127.0.0.3", "members.two.test"}};
        for (const std::string &ini : inis) {
            run_plan plan;
            bool check = ini.compare(0, 7, "--check") == 0;
            plan.ini = check ? ini.substr(7) : ini;
            if (check)
                plan.args = {"--check"};
            plan.checkip = checkip_sim(NEW_IP);
            std::vector<std::string> args = {"--body-file", "answer.txt"};
            args.insert(args.end(), update_args.begin(), update_args.end());
            plan.update = update_sim(args);
            s.runs.push_back(plan);
        }
        dirs.emplace_back(new scenario_dir);
        std::vector<run_result> results;
        EXPECT_EQ(run_scenario(s, *dirs.back(), results), "");
        results.resize(inis.size());
        return results;
    }

    std::vector<std::unique_ptr<scenario_dir>> dirs;
};

TEST_F(confirmed_for, other_settings_are_sent_once_with_the_unchanged_address)
{
    struct change_case {
        const char *name;
        std::string before; // lines after the test account's
        std::string after;
        std::string keys; // the keys named as changed; empty: nothing is sent
    };
    const change_case cases[] = {
        {"a host name added", "", "HOSTNAME: " + TWO_NAMES + "\n", "HOSTNAME"},
        {"another update host", "SERVER: members.one.test\nTLS: NO\n",
         "SERVER: members.two.test\nTLS: NO\n", "SERVER"},
        {"the request's other parameters", "", "OFFLINE: YES\nMX: mx.kelvra.test\nSYSTEM: dyndns\n",
         "SYSTEM, MX, OFFLINE"},
        {"the wildcard and backup MX words", "WILDCARD: OFF\n", "wildcard: ON\nBACKMX: YES\n",
         "WILDCARD, BACKMX"},
        {"the IPv6 parameter", "", "IPV6PARAM: myipv6\n", "IPV6PARAM"},
        // Only what the update tells the provider counts, not how the file says it.
        {"the same settings written otherwise", "SYSTEM: kelvra\n",
         "; the same account\nperiod: -1\nVERBOSE: 1\nIPV6: no\nsystem: kelvra ; as before\n", ""},
    };
    for (const change_case &c : cases) {
        SCOPED_TRACE(c.name);
        scenario s;
        std::vector<run_result> r =
            runs(s, {settings_text(0, 0, c.before), settings_text(0, 0, c.after),
                     settings_text(0, 0, c.after)});
        ASSERT_EQ(r.size(), 3u);
        EXPECT_TRUE(exited_with(r[0], 0));
        EXPECT_NE(r[0].update_bytes.find(SENT), std::string::npos) << "the first update";
        EXPECT_TRUE(r[0].lastfor_exists);
        EXPECT_TRUE(exited_with(r[1], 0));
        if (c.keys.empty()) {
            EXPECT_EQ(r[1].update_bytes, "");
            EXPECT_FALSE(logged_with_start(r[1], "Settings changed"));
        } else {
            EXPECT_TRUE(log_has_in_order(
                r[1], {std::string("IP Address = ") + NEW_IP, changed_line(c.keys)}));
            EXPECT_NE(r[1].update_bytes.find(SENT), std::string::npos);
        }
        EXPECT_TRUE(lastip_is(r[1], NEW_LINE));
        // Once confirmed, the new settings are the ones on record: the next start sends nothing.
        EXPECT_TRUE(exited_with(r[2], 0));
        EXPECT_EQ(r[2].update_bytes, "");
        EXPECT_FALSE(logged_with_start(r[2], "Settings changed"));
    }
}

TEST_F(confirmed_for, a_change_of_account_is_named_and_the_file_holds_no_secret)
{
    scenario s;
    const std::string other = "USERID: other-account\n";
    std::vector<run_result> r = runs(s, {settings_text(0, 0), settings_text(0, 0, other)});
    ASSERT_EQ(r.size(), 2u);
    EXPECT_TRUE(exited_with(r[0], 0));
    for (const char *text : {USERID, PASSWORD, CREDENTIALS_BASE64})
        EXPECT_EQ(r[0].lastfor.find(text), std::string::npos) << text << " in " << r[0].lastfor;
    // The refused update leaves the record as it was, so the next start sends it again.
    EXPECT_TRUE(exited_with(r[1], 2));
    EXPECT_TRUE(log_has_in_order(r[1], {changed_line("USERID")}));
    EXPECT_EQ(r[1].lastfor, r[0].lastfor);
}

// The first start after an upgrade has no record: nothing is taken as changed, and the settings
// it runs with become the record; --check then names a change, and the next start sends it.
TEST_F(confirmed_for, a_first_start_without_the_file_sends_nothing_and_keeps_the_settings)
{
    scenario s;
    s.has_lastip = true;
    s.lastip = NEW_LINE;
    const std::string added = "HOSTNAME: " + TWO_NAMES + "\n";
    std::vector<run_result> r =
        runs(s, {settings_text(0, 0), "--check" + settings_text(0, 0, added),
                 settings_text(0, 0, added)});
    ASSERT_EQ(r.size(), 3u);
    EXPECT_TRUE(exited_with(r[0], 0));
    EXPECT_EQ(r[0].update_bytes, "");
    EXPECT_FALSE(logged_with_start(r[0], "Settings changed"));
    EXPECT_TRUE(r[0].lastfor_exists);
    EXPECT_NE(r[0].lastfor.find(std::string("HOSTNAME: ") + HOSTNAME + "\n"), std::string::npos)
        << r[0].lastfor;

    EXPECT_TRUE(exited_with(r[1], 0));
    EXPECT_NE(r[1].console_text.find("- send it at the first check even with the address "
                                     "unchanged: HOSTNAME changed since the address was last "
                                     "confirmed (LASTFOR.TXT)\n"),
              std::string::npos)
        << r[1].console_text;
    EXPECT_EQ(r[1].update_bytes, "");
    EXPECT_TRUE(r[1].files_changed.empty());

    EXPECT_TRUE(exited_with(r[2], 0));
    EXPECT_TRUE(log_has_in_order(r[2], {changed_line("HOSTNAME")}));
    EXPECT_NE(r[2].update_bytes.find("hostname=" + TWO_NAMES + "&"), std::string::npos)
        << r[2].update_bytes;
    EXPECT_NE(r[2].lastfor.find("HOSTNAME: " + TWO_NAMES + "\n"), std::string::npos)
        << r[2].lastfor;
}

} // namespace
