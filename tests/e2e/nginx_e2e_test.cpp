// A real HTTPS server that nobody here wrote as the update host: Debian's nginx, with basic
// authentication and a certificate from the scenario's test authority, in the private namespace.
#include "agent_run.h"

#include "endpoints.h"
#include "testbed/process.h"

#include <fstream>
#include <ostream>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{

using namespace e2e;

// Runs the real agent once per table case against an nginx server that demands basic
// authentication over TLS. The helpers first build the server's password line and configuration as
// text; the scenario places both in its own directory, where nginx also leaves its logs and pid
// file. After the run, the agent's exit status, log and stored address are compared with the case,
// and so is the server's access log, which gives the exchange from the other side.
const char NGINX[] = "/usr/sbin/nginx";
const char OPENSSL[] = "openssl";
const char BANNER[] = "Vantorel 12 Dynamic DNS Agent, version 1.3";
const char NORMAL_END[] = "Normal Program Termination";
const char NEW_IP[] = "203.0.113.45";
const char OLD_LINE[] = "203.0.113.9\n";
const char NEW_LINE[] = "203.0.113.45\n";
const char PROVIDER_HOST[] = "members.provider.test";
const char PROVIDER_ADDRESS[] = "127.0.0.4";
constexpr int HELPER_TIMEOUT_MS = 10000;
constexpr size_t WHY_SIZE = 512;

// A file that cannot be opened reads as "", so a log that was never written shows up as a failed
// comparison.
std::string read_whole(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// An htpasswd line for USERID with the password hashed by the openssl command; empty on failure.
std::string htpasswd_line(const std::string &dir, const std::string &password)
{
    std::string out = dir + "/openssl-passwd.out";
    std::string err = dir + "/openssl-passwd.err";
    const char *argv[] = {OPENSSL, "passwd", "-apr1", password.c_str(), nullptr};
    char why[WHY_SIZE] = "";
    pid_t pid = start_process(argv, dir.c_str(), out.c_str(), err.c_str(), why, sizeof why);
    int status = 0;
    // The order matters: a pid below zero must not reach wait_child, and status means something
    // only once the wait has succeeded.
    if (pid < 0 || !wait_child(pid, HELPER_TIMEOUT_MS, &status) || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0)
        return "";
    std::string hash = read_whole(out);
    // The salt is random, so only the scheme's prefix can be checked. compare clamps to the text's
    // length, so empty output is a mismatch and does not throw.
    if (hash.compare(0, 6, "$apr1$") != 0)
        return "";
    // The newline that openssl prints after the hash is kept and ends the htpasswd line.
    return std::string(USERID) + ":" + hash;
}

std::string nginx_conf(const std::string &dir)
{
    const std::pair<std::string, std::string> fills[] = {{"@DIR@", dir},
                                                         {"@PKI@", PKI_DIR},
                                                         {"@ADDRESS@", PROVIDER_ADDRESS},
                                                         {"@HOST@", PROVIDER_HOST}};
    std::string text = read_whole(KELVRA_TESTS_DIR "/common/nginx_update_host.conf");
    // The search resumes behind the inserted value, so a value holding its own placeholder cannot
    // loop forever. Fills run in order, though: a "@PKI@" inside dir would be replaced by the
    // second one.
    for (const auto &fill : fills)
        for (size_t at = text.find(fill.first); at != std::string::npos;
             at = text.find(fill.first, at + fill.second.size()))
            text.replace(at, fill.first.size(), fill.second);
    return text;
}

sim_plan nginx_plan(const std::string &dir)
{
    sim_plan plan;
    // With -e, errors met before the configuration is read also land in the file the test prints
    // on failure.
    plan.program = {NGINX, "-e", dir + "/nginx-error.log", "-p", dir, "-c", dir + "/nginx.conf"};
    // nginx opens its listening sockets before it writes its pid file, so the file's appearance
    // means connections are accepted.
    plan.ready_file = dir + "/nginx.pid";
    return plan;
}

struct nginx_case {
    const char *name;
    bool right_password; // the htpasswd file holds the agent's password, else another one
    std::vector<std::string> log;
    std::string access_log;
};

// googletest finds this by argument-dependent lookup and prints the case's name instead of its raw
// bytes.
void PrintTo(const nginx_case &c, std::ostream *os)
{
    *os << c.name;
}

// Must match the access log format of the configuration template to the byte. The closing newline
// lets lines be joined, as the refused case does for its two requests.
std::string access_line(int status)
{
    return std::string(USERID) + " \"GET " + update_path(NEW_IP) + " HTTP/1.0\" " +
           std::to_string(status) + " TLSv1.3\n";
}

// Initialized at run time, so it must stay above nginx_cases, which copies it: within one source
// file such objects are built from top to bottom.
const std::string SECURED = std::string("Secured connection to \"") + PROVIDER_HOST +
                            "\": TLSv1.3, cipher TLS_AES_256_GCM_SHA384, certificate subject "
                            "\"/O=KELVRA tests/CN=" UPDATE_HOST "\".";

const nginx_case nginx_cases[] = {
    {"AcceptsTheAgentsCredentials",
     true,
     {BANNER, std::string("IP Address = ") + NEW_IP, SECURED, std::string("good ") + NEW_IP,
      NORMAL_END},
     access_line(200)},
    // Refused twice, as any 401 is; the server itself checked the password it was sent.
    {"RefusesAnotherPassword",
     false,
     {BANNER, std::string("IP Address = ") + NEW_IP, SECURED, SECURED,
      "*** ERROR in update_cycle() - the provider refused the update; the agent will try again "
      "after a restart.",
      "*** ERROR - the update to \"" + std::string(PROVIDER_HOST) +
          "\" was refused with HTTP status 401: USERID and PASSWORD were not accepted; this "
          "address is not sent again until the agent restarts.",
      NORMAL_END},
     access_line(401) + access_line(401)},
};

class nginx_update_host : public ::testing::TestWithParam<nginx_case>
{
};

TEST_P(nginx_update_host, takes_the_update_over_https)
{
    E2E_REQUIRE_NAMESPACES();
    const nginx_case &c = GetParam();
    ASSERT_EQ(access(NGINX, X_OK), 0)
        << NGINX << " is missing: scripts/install-deps.sh installs it";
    scenario_dir dir;
    const std::string &d = dir.path();
    // Only the server's side varies; the agent's settings are the same in both cases.
    std::string line = htpasswd_line(d, c.right_password ? PASSWORD : "not-the-password");
    ASSERT_NE(line, "") << "openssl passwd -apr1 failed: " << read_whole(d + "/openssl-passwd.err");
    scenario s;
    s.make_pki = true;
    s.system_trust = "ca.pem";
    // The same two constants fill @ADDRESS@ and @HOST@ in the configuration, so the name resolves
    // to the address given to nginx.
    s.more_hosts = {{PROVIDER_ADDRESS, PROVIDER_HOST}};
    s.files = {{"htpasswd", line}, {"nginx.conf", nginx_conf(d)}};
    s.ini = settings_text(0, 1, std::string("SERVER: ") + PROVIDER_HOST + "\nTLS: YES\n");
    s.has_lastip = true;
    // Must differ from NEW_IP, or the agent would find its address unchanged and send nothing:
    // here .9 is stored and .45 is found.
    s.lastip = OLD_LINE;
    run_plan plan;
    plan.checkip = checkip_sim(NEW_IP);
    plan.update = nginx_plan(d);
    s.runs.push_back(plan);

    std::vector<run_result> results;
    // An assertion, not an expectation, because results[0] is read next.
    ASSERT_EQ(run_scenario(s, dir, results), "") << read_whole(d + "/nginx-error.log");
    const run_result &r = results[0];
    EXPECT_TRUE(exited_with(r, c.right_password ? 0 : 2));
    EXPECT_TRUE(log_has_in_order(r, c.log));
    // The whole file is compared, so one request too many fails as surely as a missing one.
    EXPECT_EQ(read_whole(d + "/nginx-access.log"), c.access_log)
        << read_whole(d + "/nginx-error.log");
    if (!c.right_password) {
        EXPECT_TRUE(nowhere_in_output(r, std::string("good ") + NEW_IP));
    }
    // A refused update is sent again at the next start.
    EXPECT_TRUE(lastip_is(r, c.right_password ? NEW_LINE : OLD_LINE));
    EXPECT_TRUE(credentials_nowhere(r));
}

INSTANTIATE_TEST_SUITE_P(e2e, nginx_update_host, ::testing::ValuesIn(nginx_cases),
                         [](const ::testing::TestParamInfo<nginx_case> &param) {
                             // googletest accepts only letters, digits and underscores here, and
                             // each name must be unique.
                             return std::string(param.param.name);
                         });

} // namespace
