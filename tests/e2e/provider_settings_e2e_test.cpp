// The provider keys at start-up: a warning for a password sent in the clear, a refusal for a
// value that cannot be used, and the TLS library loaded only when TLS is on.
#include "agent_run.h"
#include "endpoints.h"

#include <memory>

namespace
{

using namespace e2e;

// The address the checkip simulator is set up to report. The expected log and LASTIP texts spell
// it out again as literals, so a new value has to be changed there as well.
const char NEW_IP[] = "203.0.113.45";
const char BANNER[] = "Vantorel 12 Dynamic DNS Agent, version 1.3";
const char PROVIDER_UPDATE[] = "members.provider.test";
const char PROVIDER_CHECKIP[] = "CheckIP.provider.test";

class provider_settings : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        E2E_REQUIRE_NAMESPACES();
    }

    // Each case of a table in a directory of its own.
    run_result run_once(scenario &s, run_plan plan)
    {
        // The plan is appended to the caller's own scenario, and only the first result is
        // returned. Each call therefore needs a fresh scenario: a second call with the same one
        // would add a second run and still return results[0].
        s.runs.push_back(plan);
        dirs.emplace_back(new scenario_dir);
        std::vector<run_result> results;
        std::string why = run_scenario(s, *dirs.back(), results);
        // EXPECT rather than ASSERT, because a fatal assertion can only be used in a function
        // returning void. The run goes on after a failure, so the next line must cope with an
        // empty vector.
        EXPECT_EQ(why, "");
        return results.empty() ? run_result() : results[0];
    }

    // Held by the fixture, so the directories last until the test ends, after the checks on the
    // results. The pointers keep each scenario_dir at its address when the vector grows.
    std::vector<std::unique_ptr<scenario_dir>> dirs;
};

// Derives the expected request for another host from the default one by changing the Host line
// alone. Without a matching line the request comes back unchanged.
std::string with_host(std::string request, const std::string &from, const std::string &to)
{
    // The closing CRLF makes the whole value match: a Host line that goes on after the name, as
    // with a port, is not touched. The 6 below is the length of "Host: ", so the replacement
    // starts at the name itself.
    size_t at = request.find("Host: " + from + "\r\n");
    if (at != std::string::npos)
        request.replace(at + 6, from.size(), to);
    return request;
}

// Plain HTTP to a SERVER only where TLS: NO is written out.
TEST_F(provider_settings, server_over_plain_http_is_used_after_one_warning)
{
    scenario s;
    s.ini = settings_text(0, 0,
                          std::string("SERVER: ") + PROVIDER_UPDATE +
                              "\nCHECKIP: " + PROVIDER_CHECKIP + "\nTLS: NO\n");
    // Each name has a loopback address of its own.
    s.more_hosts = {{"127.0.0.2", PROVIDER_CHECKIP}, {"127.0.0.3", PROVIDER_UPDATE}};
    run_plan plan;
    plan.checkip = checkip_sim(NEW_IP);
    plan.update = update_sim();
    // Only the names from KELVRA.INI lead to the simulators.
    plan.map_update_host = false;
    run_result r = run_once(s, plan);
    EXPECT_TRUE(exited_with(r, 0));
    EXPECT_TRUE(log_is(r, {BANNER,
                           "*** WARNING - TLS is NO: the password will cross the network "
                           "unencrypted to \"members.provider.test\"; TLS: YES avoids it.",
                           "IP Address = 203.0.113.45", "good 203.0.113.45",
                           "Normal Program Termination"}));
    EXPECT_EQ(r.checkip_bytes, with_host(checkip_request(), CHECKIP_HOST, PROVIDER_CHECKIP));
    EXPECT_EQ(r.update_bytes,
              with_host(update_request(update_path(NEW_IP)), UPDATE_HOST, PROVIDER_UPDATE));
    EXPECT_TRUE(lastip_is(r, "203.0.113.45\n"));
}

TEST_F(provider_settings, unusable_values_end_the_start_with_8_and_send_nothing)
{
    struct refusal_case {
        std::string lines;
        std::string message;
    };
    // 0 and 65536 lie just outside the range on either side, while +8245 would be in range as a
    // number and is refused for its sign.
    const refusal_case cases[] = {
        {"SERVER: update..provider.test\n",
         "*** ERROR - \"SERVER\" in \"KELVRA.INI\" is not a host name."},
        {"CHECKIP: ip.provider.test/\n",
         "*** ERROR - \"CHECKIP\" in \"KELVRA.INI\" is not a host name."},
        {"TLS: always\n", "*** ERROR - \"TLS\" in \"KELVRA.INI\" must be NO, YES or ALL."},
        {"PORT: 0\n",
         "*** ERROR - \"PORT\" in \"KELVRA.INI\" must be a port number from 1 to 65535."},
        {"PORT: 65536\n",
         "*** ERROR - \"PORT\" in \"KELVRA.INI\" must be a port number from 1 to 65535."},
        {"PORT: +8245\n",
         "*** ERROR - \"PORT\" in \"KELVRA.INI\" must be a port number from 1 to 65535."},
        {"TLS: YES\nCAFILE: nowhere.pem\n", "*** ERROR - \"CAFILE\" in \"KELVRA.INI\" cannot be "
                                            "read: \"nowhere.pem\" (No such file or directory)."},
        // Readable, but found to hold no certificate when TLS starts.
        {"TLS: YES\nCAFILE: not-a-certificate.pem\n",
         "*** ERROR - \"CAFILE\" in \"KELVRA.INI\": \"not-a-certificate.pem\" holds no usable "
         "certificate."},
    };
    for (const refusal_case &c : cases) {
        SCOPED_TRACE(c.lines);
        scenario s;
        s.ini = settings_text(0, 0, c.lines);
        // Written for every case, though only the last one names it. nowhere.pem is left out on
        // purpose, so that opening it fails.
        s.files = {{"not-a-certificate.pem", "-----BEGIN NOTHING-----\n"}};
        // The stored address differs from NEW_IP, so a start that was not refused would have a
        // change to send. The same text must still be there afterwards.
        s.has_lastip = true;
        s.lastip = "198.51.100.7\n";
        run_plan plan;
        plan.checkip = checkip_sim(NEW_IP);
        plan.update = update_sim();
        run_result r = run_once(s, plan);
        EXPECT_TRUE(exited_with(r, 8));
        EXPECT_TRUE(log_is(r, {BANNER, c.message}));
        EXPECT_TRUE(console_mirrors_log(r));
        EXPECT_EQ(r.checkip_bytes, "");
        EXPECT_EQ(r.update_bytes, "");
        EXPECT_TRUE(lastip_is(r, "198.51.100.7\n"));
    }
}

// The classic profile from the source tree: the same request and answer rules as no PROVIDER;
// a name with no profile refuses the start and lists the names there are.
TEST_F(provider_settings, provider_reads_the_tree_s_profile_or_refuses_a_name_it_lacks)
{
    std::string tests_dir = KELVRA_TESTS_DIR;
    // Cuts the last path component: "/src/tests" gives "/src/dist/providers". A trailing slash in
    // KELVRA_TESTS_DIR would break this, as only the slash would be cut.
    std::string tree = tests_dir.substr(0, tests_dir.rfind('/')) + "/dist/providers";
    struct profile_case {
        std::string lines;
        int exit_code;
        std::string line;
    };
    const profile_case cases[] = {
        {"PROVIDER: classic\nVERBOSE: 1\n", 0,
         "Provider profile \"classic\" read from \"" + tree + "/classic.ini\"."},
        {"PROVIDER: nowhere\n", 8,
         "*** ERROR - \"PROVIDER\" in \"KELVRA.INI\" names no profile: \"nowhere\"; the "
         "profiles there are: classic"},
    };
    for (const profile_case &c : cases) {
        SCOPED_TRACE(c.lines);
        scenario s;
        s.ini = settings_text(0, 0, c.lines);
        run_plan plan;
        plan.checkip = checkip_sim(NEW_IP);
        plan.update = update_sim();
        run_result r = run_once(s, plan);
        EXPECT_TRUE(exited_with(r, c.exit_code));
        bool found = false;
        // Only the start of a log line is compared, so whatever follows the expected text, such as
        // more profile names after "classic", does not matter.
        for (const std::string &line : r.log)
            found = found || line.compare(0, c.line.size(), c.line) == 0;
        EXPECT_TRUE(found) << r.log_text;
        EXPECT_EQ(r.update_bytes, c.exit_code == 0 ? update_request(update_path(NEW_IP)) : "");
    }
}

// The dynamic loader's own account of what it loaded: libssl with TLS on, never without.
TEST_F(provider_settings, the_tls_library_is_loaded_only_when_tls_is_on)
{
    struct library_case {
        std::string lines;
        bool loads_libssl;
    };
    const library_case cases[] = {
        {"", false},
        {"TLS: no\n", false},
        {"TLS: yes\nCAFILE: pki/ca.pem\n", true},
    };
    for (const library_case &c : cases) {
        SCOPED_TRACE(c.lines);
        scenario s;
        s.ini = settings_text(0, 0, c.lines);
        // The keys are made for the cases without TLS too, so the setup differs only in the
        // settings and the update simulator.
        s.make_pki = true;
        run_plan plan;
        plan.checkip = checkip_sim(NEW_IP);
        plan.update = update_sim();
        if (c.loads_libssl) {
            plan.update = update_sim({"--tls-cert", "pki/good.pem", "--tls-key", "pki/good.key"});
            plan.update.port = 443;
        }
        // env sets the variable and then runs the agent in its place. With LD_DEBUG=libs the glibc
        // loader reports each library search on stderr, which the checks below read.
        plan.wrapper = {"/usr/bin/env", "LD_DEBUG=libs"};
        run_result r = run_once(s, plan);
        EXPECT_TRUE(exited_with(r, 0));
        EXPECT_TRUE(log_has_in_order(r, {"good 203.0.113.45", "Normal Program Termination"}));
        // Proves the loader's report was captured at all. With an empty stderr the checks that a
        // library is absent would pass without showing anything.
        EXPECT_NE(r.stderr_text.find("find library=libc.so.6"), std::string::npos);
        // Both directions in one check: the name must appear when loads_libssl is true and be
        // absent when it is false. The .so.3 suffix ties the test to OpenSSL 3.
        EXPECT_EQ(r.stderr_text.find("libssl.so.3") != std::string::npos, c.loads_libssl);
        EXPECT_EQ(r.stderr_text.find("libcrypto.so.3") != std::string::npos, c.loads_libssl);
        EXPECT_EQ(r.stderr_text.find("libjansson"), std::string::npos)
            << "the classic protocol reads no JSON";
    }
}

} // namespace
