// A profile's URL template end to end: the token in the request, no Authorization line, the
// provider's User-Agent, and the token masked in every line and dump the agent writes, also
// where the provider's answer and a Location header echo it.
#include "agent_run.h"

#include "endpoints.h"

#include <cstring>

namespace
{

using namespace e2e;

const char NEW_IP[] = "203.0.113.45";

// The token is masked wherever it comes from: KELVRA.INI, or a file read after the profile.
TEST(request_form, a_token_template_goes_out_encoded_and_is_masked_everywhere)
{
    E2E_REQUIRE_NAMESPACES();
    for (bool from_file : {false, true}) {
        SCOPED_TRACE(from_file ? "PASSWORDFILE" : "PASSWORD");
        scenario_dir dir;
        scenario s;
        s.make_pki = true;
        s.system_trust = "ca.pem";
        s.files = {
            {"token.ini", std::string("; a provider that takes a token in the URL\n"
                                      "REQUEST: https://") +
                              UPDATE_HOST +
                              "/update?domains=<domain>&token=<pass>&ip=<ipaddr>\n"
                              "CREDENTIALS: NONE\n"
                              "USERAGENT: kelvra-test/1.3 ops@kelvra.test\n"},
            {"answer.txt", std::string("OK, token ") + ENCODED_PASSWORD + " or " + PASSWORD + "\n"},
            {"headers.txt", std::string("Location: https://elsewhere.test/update?token=") +
                                ENCODED_PASSWORD + "\r\n"},
        };
        s.namespace_commands = {install_profile_command(dir, "token.ini")};
        s.ini = settings_text(0, 2, "PROVIDER: token\n");
        if (from_file) {
            s.files.push_back({"password.txt", std::string(PASSWORD) + "\n"});
            std::string line = std::string("PASSWORD: ") + PASSWORD + "\n";
            s.ini.replace(s.ini.find(line), line.size(),
                          "PASSWORDFILE: " + dir.path() + "/password.txt\n");
        }
        run_plan plan;
        plan.checkip = checkip_sim(NEW_IP);
        plan.update = update_sim({"--status", "200", "--body-file", "answer.txt", "--headers-file",
                                  "headers.txt", "--tls-cert", std::string(PKI_DIR) + "/good.pem",
                                  "--tls-key", std::string(PKI_DIR) + "/good.key"});
        plan.update.port = 443;
        s.runs.push_back(plan);
        std::vector<run_result> results;
        ASSERT_EQ(run_scenario(s, dir, results), "");
        const run_result &r = results[0];

        EXPECT_TRUE(exited_with(r, 0));
        std::string path = std::string("/update?domains=") + HOSTNAME +
                           "&token=" + ENCODED_PASSWORD + "&ip=" + NEW_IP;
        EXPECT_EQ(r.update_bytes.substr(0, r.update_bytes.find("\r\n")),
                  "GET " + path + " HTTP/1.0");
        EXPECT_EQ(r.update_bytes.find("Authorization"), std::string::npos) << r.update_bytes;
        EXPECT_NE(r.update_bytes.find("\r\nUser-Agent: kelvra-test/1.3 ops@kelvra.test\r\n"),
                  std::string::npos)
            << r.update_bytes;
        EXPECT_TRUE(lastip_is(r, "203.0.113.45\n"));
        std::string masked_path = std::string("/update?domains=") + HOSTNAME +
                                  "&token=" + std::string(strlen(ENCODED_PASSWORD), '*') +
                                  "&ip=" + NEW_IP;
        // The request line, the Location header and the echoing answer are all in the log, masked.
        EXPECT_TRUE(log_has_in_order(
            r, {"CREQ> " + ("GET " + masked_path + " HTTP/1.0").substr(0, 70),
                "SHDR> Location: https://elsewhere.test/update?token=**************",
                "OK, token ************** or **********"}));
        EXPECT_TRUE(credentials_nowhere(r));
        EXPECT_TRUE(nowhere_in_output(r, ENCODED_PASSWORD));
        // A hex dump row holds 16 bytes: a piece of the token in one row is masked there too.
        EXPECT_TRUE(nowhere_in_output(r, "%21Zx"));
        EXPECT_TRUE(nowhere_in_output(r, "q!Zx"));
    }
}

} // namespace

namespace
{

// The profile's answer table decides; an answer it does not know is never done.
TEST(answer_table_run, each_answer_is_read_by_the_profile_s_table)
{
    E2E_REQUIRE_NAMESPACES();
    struct answer_case {
        const char *status;
        const char *body;
        int exit_code;
        const char *lastip;
        std::string line; // a line the log must hold
    };
    const std::string outcome_head = std::string("*** ERROR - the update to \"") + UPDATE_HOST;
    const answer_case cases[] = {
        {"200", "OK\n", 0, "203.0.113.45\n", "OK"},
        {"200", "KO\n", 2, "198.51.100.7\n",
         outcome_head + "\" was refused with the answer \"KO\"; this address is not sent again "
                        "until the agent restarts."},
        {"200", "maybe later\n", 1, "198.51.100.7\n",
         std::string("*** ERROR - the answer of \"") + UPDATE_HOST +
             "\" matches no line of the profile's answer table: the update is not taken as done."},
        {"401", "OK\n", 2, "198.51.100.7\n",
         outcome_head + "\" was refused with HTTP status 401: USERID and PASSWORD were not "
                        "accepted; this address is not sent again until the agent restarts."},
        {"503", "OK\n", 1, "198.51.100.7\n",
         outcome_head + "\" was put off by the provider with HTTP status 503; it is sent again at "
                        "the next check."},
    };
    for (const answer_case &c : cases) {
        SCOPED_TRACE(std::string(c.status) + " " + c.body);
        scenario_dir dir;
        scenario s;
        s.files = {{"table.ini", "REQUEST: /update?domains=<domain>&token=<pass>&ip=<ipaddr>\n"
                                 "CREDENTIALS: NONE\nTLS: NO\n"
                                 "ANSWER: DONE FIRST OK\nANSWER: REFUSED FIRST KO\n"
                                 "ANSWER: REFUSED STATUS 401\n"},
                   {"answer.txt", c.body}};
        s.namespace_commands = {install_profile_command(dir, "table.ini")};
        s.ini = settings_text(0, 0, "PROVIDER: table\n");
        s.has_lastip = true;
        s.lastip = "198.51.100.7\n";
        run_plan plan;
        plan.checkip = checkip_sim(NEW_IP);
        plan.update = update_sim({"--status", c.status, "--body-file", "answer.txt"});
        s.runs.push_back(plan);
        std::vector<run_result> results;
        ASSERT_EQ(run_scenario(s, dir, results), "");
        const run_result &r = results[0];
        EXPECT_TRUE(exited_with(r, c.exit_code));
        EXPECT_TRUE(lastip_is(r, c.lastip));
        EXPECT_TRUE(log_has_in_order(r, {c.line, "Normal Program Termination"}));
    }
}

} // namespace
