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

std::string joined_dumps(const run_result &r)
{
    std::string all;
    for (const std::string &block : dumped_blocks(r.log_text))
        all += block;
    return all;
}

// The log shows a long line in pieces of 2047 bytes, an answer line in its first 255 characters
// and a chunked body chunk by chunk: a token a peer echoes across any of those edges is starred
// on both sides of it, in the excerpts, the answer lines and the hex dumps.
TEST(request_form, a_token_echoed_across_a_piece_edge_is_masked_at_every_verbose)
{
    E2E_REQUIRE_NAMESPACES();
    const std::string token = ENCODED_PASSWORD;
    const int length = static_cast<int>(token.size());
    auto stars = [](int n) { return std::string(static_cast<size_t>(n), '*'); };
    auto text = [](int n, char c) { return std::string(static_cast<size_t>(n), c); };
    const std::string header_name = "X-Echo: ";
    // How many of the token's bytes come before the edge, in the order of the header lines: only
    // the first line's edge is within the 4096 bytes the dumps show.
    struct edge_case {
        int verbose;
        bool chunked;
        std::vector<int> heads;
    };
    const edge_case cases[] = {
        {0, false, {1, 7, 13}}, {1, false, {1, 7, 13}}, {2, false, {1, 7, 13}},
        {2, false, {7, 13, 1}}, {2, false, {13, 1, 7}}, {2, true, {7}},
    };
    for (const edge_case &c : cases) {
        SCOPED_TRACE("VERBOSE " + std::to_string(c.verbose) + (c.chunked ? " chunked" : "") +
                     " first edge after " + std::to_string(c.heads[0]));
        std::string headers;
        std::string body;
        std::vector<std::string> header_lines;
        std::vector<std::string> expected;
        const int chunk_bytes = 100;
        for (int head : c.heads) {
            if (c.chunked) {
                body += text(chunk_bytes - head, 'g') + token + text(50, 'h') + "\n";
                expected.push_back(text(chunk_bytes - head, 'g') + stars(length) + text(50, 'h'));
                continue;
            }
            int tail = length - head;
            headers += header_name + text(2047 - static_cast<int>(header_name.size()) - head, 'a') +
                       token + text(100, 'b') + "\r\n";
            body += text(2047 - head, 'c') + token + text(100, 'd') + "\n";
            if (c.verbose >= 1) {
                header_lines.push_back("SHDR> " + stars(tail) + text(70 - tail, 'b'));
                expected.push_back("SBDY> " + stars(tail) + text(70 - tail, 'd'));
            }
        }
        expected.insert(expected.begin(), header_lines.begin(), header_lines.end());
        for (int head : c.heads) {
            if (!c.chunked) {
                body += text(255 - head, 'e') + token + "f\n";
                expected.push_back(text(255 - head, 'e') + stars(head));
            }
        }
        scenario_dir dir;
        scenario s;
        s.files = {
            {"token.ini", std::string("REQUEST: http://") + UPDATE_HOST +
                              "/update?domains=<domain>&token=<pass>&ip=<ipaddr>\n"
                              "CREDENTIALS: NONE\n"},
            {"answer.txt", body},
            {"headers.txt", headers},
        };
        s.namespace_commands = {install_profile_command(dir, "token.ini")};
        s.ini = settings_text(0, c.verbose, "PROVIDER: token\n");
        run_plan plan;
        plan.checkip = checkip_sim(NEW_IP);
        std::vector<std::string> update_args = {"--status", "200", "--body-file", "answer.txt"};
        std::vector<std::string> framing = {"--framing", "close", "--headers-file", "headers.txt"};
        if (c.chunked)
            framing = {"--framing", "chunked", "--chunk-bytes", std::to_string(chunk_bytes)};
        update_args.insert(update_args.end(), framing.begin(), framing.end());
        plan.update = update_sim(update_args);
        s.runs.push_back(plan);
        std::vector<run_result> results;
        ASSERT_EQ(run_scenario(s, dir, results), "");
        const run_result &r = results[0];

        EXPECT_TRUE(exited_with(r, 0));
        EXPECT_TRUE(log_has_in_order(r, expected));
        EXPECT_TRUE(nowhere_in_output(r, token));
        EXPECT_TRUE(credentials_nowhere(r));
        if (c.verbose < 2)
            continue;
        // The dumped bytes read back in order: the token's bytes starred on both sides of the edge.
        std::string dumped = joined_dumps(r);
        int head = c.heads[0];
        if (c.chunked) {
            EXPECT_NE(dumped.find(text(4, 'g') + stars(head)), std::string::npos) << dumped;
            EXPECT_NE(dumped.find(stars(length - head) + text(4, 'h')), std::string::npos)
                << dumped;
        } else {
            EXPECT_NE(dumped.find(text(4, 'a') + stars(length) + text(4, 'b')), std::string::npos)
                << dumped;
        }
    }
}

// The program ONCHANGE runs hears the answer's first line as the log shows it, the token
// starred, also where the line's first 127 characters end inside it.
TEST(request_form, onchange_hears_the_answer_with_the_token_starred)
{
    E2E_REQUIRE_NAMESPACES();
    const std::string token = ENCODED_PASSWORD;
    const std::string raw = PASSWORD;
    struct answer_case {
        std::string first_line;
        std::string heard;
    };
    const answer_case cases[] = {
        {"good " + token + " for " + raw,
         "good " + std::string(token.size(), '*') + " for " + std::string(raw.size(), '*')},
        {"good " + std::string(115, 'e') + token, "good " + std::string(115, 'e') + "*******"},
    };
    for (const answer_case &c : cases) {
        SCOPED_TRACE(c.first_line);
        scenario_dir dir;
        scenario s;
        s.files = {
            {"token.ini", std::string("REQUEST: http://") + UPDATE_HOST +
                              "/update?domains=<domain>&token=<pass>&ip=<ipaddr>\n"
                              "CREDENTIALS: NONE\n"},
            {"answer.txt", c.first_line + "\nsecond line\n"},
        };
        std::string hook = dir.path() + "/hook.sh";
        s.files.push_back(
            {"hook.sh", "#!/bin/sh\nprintf '%s\\n' \"$KELVRA_ANSWER\" > " + hook + ".answer\n"});
        s.namespace_commands = {install_profile_command(dir, "token.ini"), "chmod 755 " + hook};
        s.ini = settings_text(0, 0, "PROVIDER: token\nONCHANGE: " + hook + "\n");
        run_plan plan;
        plan.checkip = checkip_sim(NEW_IP);
        plan.update = update_sim({"--status", "200", "--body-file", "answer.txt"});
        s.runs.push_back(plan);
        std::vector<run_result> results;
        ASSERT_EQ(run_scenario(s, dir, results), "");
        EXPECT_TRUE(exited_with(results[0], 0));
        EXPECT_EQ(file_text(hook + ".answer"), c.heard + "\n");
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
