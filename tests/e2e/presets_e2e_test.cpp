// Each shipped preset but the classic one, over TLS, against the simulator answering as that
// provider's documentation says: updated, unchanged, refused and try later.
#include "agent_run.h"

#include "endpoints.h"

namespace
{

using namespace e2e;

const char NEW_IP[] = "203.0.113.45";
const char OLD_LINE[] = "198.51.100.7\n";
const char NEW_LINE[] = "203.0.113.45\n";
// The domain HOSTNAME is under.
const char DOMAIN[] = "kelvra.test";
// Base64 of "HOSTNAME:PASSWORD", worked out by hand, for a provider whose user is the domain.
const char DOMAIN_CREDENTIALS_BASE64[] = "aG9tZS5rZWx2cmEudGVzdDpQdy03cSFaeCM5";

const char OPERATOR_CONTACT[] = "ops@kelvra.test";

struct preset {
    const char *name;
    const char *host; // the update host its URL names
    std::string path; // the request's path for NEW_IP
    // The answer's line that tells updated from unchanged, as the provider writes it.
    const char *updated;
    const char *unchanged;
    // The simulator as that provider: its own protocol, or by default the classic one.
    std::vector<std::string> sim;
    bool basic; // Basic credentials go with the request
    // USERID as the provider wants it written, and so the Basic credentials, when not the
    // account's.
    const char *userid = nullptr;
    const char *credentials = CREDENTIALS_BASE64;
    // The User-Agent the provider asks for; empty: the agent's own.
    std::string user_agent = std::string();
};

const preset presets[] = {
    {"duckdns",
     "www.duckdns.org",
     std::string("/update?domains=") + HOSTNAME + "&token=" + ENCODED_PASSWORD + "&ip=" + NEW_IP +
         "&ipv6=&verbose=true",
     "UPDATED",
     "NOCHANGE",
     {"--provider", "duckdns"},
     false},
    {"dynv6",
     "dynv6.com",
     std::string("/api/update?zone=") + HOSTNAME + "&token=" + ENCODED_PASSWORD +
         "&ipv4=" + NEW_IP + "&ipv6=",
     "addresses updated",
     "addresses unchanged",
     {"--provider", "dynv6"},
     false},
    {"ipv64",
     "ipv64.net",
     std::string("/nic/update?hostname=") + HOSTNAME + "&myip=" + NEW_IP + "&myipv6=",
     "good 203.0.113.45",
     "nochg 203.0.113.45",
     {},
     true},
    {"desec",
     "update.dedyn.io",
     std::string("/?hostname=") + HOSTNAME + "&myipv4=" + NEW_IP + "&myipv6=preserve",
     "good",
     "good",
     {"--provider", "desec"},
     true,
     HOSTNAME,
     DOMAIN_CREDENTIALS_BASE64},
    {"noip",
     "dynupdate.no-ip.com",
     std::string("/nic/update?hostname=") + HOSTNAME + "&myip=" + NEW_IP,
     "good 203.0.113.45",
     "nochg 203.0.113.45",
     {},
     true,
     nullptr,
     CREDENTIALS_BASE64,
     // Its release must follow the project's, or the provider sees a client it does not know,
     // and the contact is the operator's.
     std::string("KELVRA kelvra/Linux-") + KELVRA_VERSION + " " + OPERATOR_CONTACT},
    {"dynu",
     "api.dynu.com",
     std::string("/nic/update?hostname=") + HOSTNAME + "&myip=" + NEW_IP + "&myipv6=no",
     "good 203.0.113.45",
     "nochg 203.0.113.45",
     {},
     true},
    // The token in the path, where it must be masked as in a query.
    {"freedns",
     "sync.afraid.org",
     std::string("/u/") + ENCODED_PASSWORD + "/?address=" + NEW_IP,
     "Updated 1 host(s) home.kelvra.test to 203.0.113.45 in 0.113 seconds",
     "No IP change detected for home.kelvra.test with IP 203.0.113.45, skipping update",
     {"--provider", "freedns"},
     false},
    {"cloudns",
     "ipv4.cloudns.net",
     std::string("/api/dynamicURL/?q=") + ENCODED_PASSWORD + "&ip=" + NEW_IP,
     "OK",
     "OK",
     {"--provider", "cloudns"},
     false},
    // The user is the host name, the password that name's key.
    {"he",
     "dyn.dns.he.net",
     std::string("/nic/update?hostname=") + HOSTNAME + "&myip=" + NEW_IP,
     "good 203.0.113.45",
     "nochg 203.0.113.45",
     {"--provider", "he"},
     true,
     nullptr,
     DOMAIN_CREDENTIALS_BASE64},
    // USERID is the domain; the host goes as the part of the name before it. The answer is the
    // same whether or not the record changed.
    {"namecheap",
     "dynamicdns.park-your-domain.com",
     std::string("/update?host=home&domain=") + DOMAIN + "&password=" + ENCODED_PASSWORD +
         "&ip=" + NEW_IP,
     "  <ErrCount>0</ErrCount>",
     "  <ErrCount>0</ErrCount>",
     {"--provider", "namecheap"},
     false,
     DOMAIN},
};

enum class provider_state { fresh, has_address, other_token, in_trouble };

struct state_case {
    const char *name;
    provider_state state;
    int exit_code;
    const char *lastip;
    // At 2 every line and hex dump of the traffic is logged, where a token in the URL would show.
    int verbose;
};

const state_case states[] = {
    {"updated", provider_state::fresh, 0, NEW_LINE, 2},
    {"unchanged", provider_state::has_address, 0, NEW_LINE, 0},
    {"refused", provider_state::other_token, 2, OLD_LINE, 0},
    {"try later", provider_state::in_trouble, 1, OLD_LINE, 0},
};

// A start with PROVIDER name and its update host, at address, on TLS, USERID as that provider
// wants it.
scenario preset_scenario(const char *name, const char *host, const char *userid,
                         const std::string &extra, int verbose = 0,
                         const char *address = "127.0.0.3")
{
    scenario s;
    s.make_pki = true;
    s.system_trust = "ca.pem";
    s.more_hosts = {{address, host}};
    // The operator's contact, for a profile whose User-Agent names it.
    s.ini = settings_text(0, verbose,
                          std::string("PROVIDER: ") + name + "\nCONTACT: " + OPERATOR_CONTACT +
                              "\n" + extra);
    if (userid != nullptr)
        s.ini.replace(s.ini.find(USERID), strlen(USERID), userid);
    return s;
}

// The simulator as that provider, with the test's names and certificate.
std::vector<std::string> provider_sim_args(const std::vector<std::string> &role)
{
    std::vector<std::string> args = role;
    args.insert(args.end(),
                {"--hosts-allowed", HOSTNAME, "--tls-cert", std::string(PKI_DIR) + "/good.pem",
                 "--tls-key", std::string(PKI_DIR) + "/good.key"});
    return args;
}

TEST(presets, each_preset_updates_and_reads_its_provider_s_answers_over_tls)
{
    E2E_REQUIRE_NAMESPACES();
    for (const preset &p : presets) {
        for (const state_case &c : states) {
            SCOPED_TRACE(std::string(p.name) + ", " + c.name);
            scenario_dir dir;
            scenario s = preset_scenario(p.name, p.host, p.userid, "", c.verbose);
            s.has_lastip = true;
            s.lastip = OLD_LINE;
            s.files = {{"record.txt", std::string(HOSTNAME) + " " + NEW_IP + "\n"}};
            std::vector<std::string> args = provider_sim_args(p.sim);
            if (c.state == provider_state::has_address)
                args.insert(args.end(), {"--record", "record.txt"});
            if (c.state == provider_state::other_token)
                args.insert(args.end(), {"--password", "another-token"});
            if (c.state == provider_state::in_trouble)
                args.insert(args.end(), {"--status", "503"});
            run_plan plan;
            plan.checkip = checkip_sim(NEW_IP);
            plan.update = update_sim(args);
            plan.update.port = 443;
            s.runs.push_back(plan);
            std::vector<run_result> results;
            ASSERT_EQ(run_scenario(s, dir, results), "");
            const run_result &r = results[0];
            EXPECT_TRUE(exited_with(r, c.exit_code)) << r.log_text << r.update_sim_log;
            EXPECT_TRUE(lastip_is(r, c.lastip));
            EXPECT_EQ(r.update_bytes.substr(0, r.update_bytes.find("\r\n")),
                      "GET " + p.path + " HTTP/1.0");
            EXPECT_NE(r.update_bytes.find(std::string("\r\nHost: ") + p.host + "\r\n"),
                      std::string::npos);
            std::string authorization =
                std::string("\r\nAuthorization: Basic ") + p.credentials + "\r\n";
            EXPECT_EQ(r.update_bytes.find(authorization) != std::string::npos, p.basic);
            EXPECT_EQ(r.update_bytes.find("Authorization") != std::string::npos, p.basic);
            if (!p.user_agent.empty()) {
                EXPECT_NE(r.update_bytes.find("\r\nUser-Agent: " + p.user_agent + "\r\n"),
                          std::string::npos);
            }
            EXPECT_NE(r.update_sim_log.find("TLS handshake done"), std::string::npos);
            EXPECT_TRUE(credentials_nowhere(r));
            EXPECT_EQ(r.log_text.find(p.credentials), std::string::npos);
            if (c.state == provider_state::fresh) {
                EXPECT_TRUE(log_has_in_order(r, {p.updated, "Normal Program Termination"}));
            } else if (c.state == provider_state::has_address) {
                EXPECT_TRUE(log_has_in_order(r, {p.unchanged, "Normal Program Termination"}));
            }
        }
    }
}

// IPv6 in the parameter each provider reads it from; with IPV6 ONLY, the IPv4 family said the way
// that provider leaves it alone, never empty where it would fill it in from the connection.
TEST(presets, each_preset_sends_ipv6_as_its_provider_reads_it)
{
    E2E_REQUIRE_NAMESPACES();
    const char new_ip6[] = "2001:db8:45::7";
    const char checkip6_host[] = "checkip6.kelvra.test";
    struct ipv6_case {
        const char *preset;
        const char *host; // the update host its URL names
        const char *ipv6; // the IPV6 setting
        std::string path;
        std::vector<std::string> sim;
        const char *userid;
        // The provider reads the address from the connection: its update host has an IPv6
        // address alone, and the request must come in over IPv6.
        bool over_ipv6 = false;
    };
    const std::string host = std::string("hostname=") + HOSTNAME;
    const ipv6_case cases[] = {
        {"duckdns",
         "www.duckdns.org",
         "YES",
         std::string("/update?domains=") + HOSTNAME + "&token=" + ENCODED_PASSWORD +
             "&ip=" + NEW_IP + "&ipv6=2001%3Adb8%3A45%3A%3A7&verbose=true",
         {"--provider", "duckdns"},
         nullptr},
        // The server would take an IPv4 address from the connection, were ipv6 not given.
        {"duckdns",
         "www.duckdns.org",
         "ONLY",
         std::string("/update?domains=") + HOSTNAME + "&token=" + ENCODED_PASSWORD +
             "&ip=&ipv6=2001%3Adb8%3A45%3A%3A7&verbose=true",
         {"--provider", "duckdns"},
         nullptr},
        {"dynv6",
         "dynv6.com",
         "ONLY",
         std::string("/api/update?zone=") + HOSTNAME + "&token=" + ENCODED_PASSWORD +
             "&ipv4=&ipv6=2001%3Adb8%3A45%3A%3A7",
         {"--provider", "dynv6"},
         nullptr},
        {"ipv64",
         "ipv64.net",
         "YES",
         "/nic/update?" + host + "&myip=" + NEW_IP + "&myipv6=2001%3Adb8%3A45%3A%3A7",
         {},
         nullptr},
        {"desec",
         "update.dedyn.io",
         "YES",
         "/?" + host + "&myipv4=" + NEW_IP + "&myipv6=2001%3Adb8%3A45%3A%3A7",
         {"--provider", "desec"},
         HOSTNAME},
        {"desec",
         "update.dedyn.io",
         "ONLY",
         "/?" + host + "&myipv4=preserve&myipv6=2001%3Adb8%3A45%3A%3A7",
         {"--provider", "desec"},
         HOSTNAME},
        {"dynu",
         "api.dynu.com",
         "YES",
         "/nic/update?" + host + "&myip=" + NEW_IP + "&myipv6=2001%3Adb8%3A45%3A%3A7",
         {},
         nullptr},
        {"freedns6",
         "v6.sync.afraid.org",
         "ONLY",
         std::string("/u/") + ENCODED_PASSWORD + "/?address=2001%3Adb8%3A45%3A%3A7",
         {"--provider", "freedns"},
         nullptr,
         true},
        {"cloudns6",
         "ipv6.cloudns.net",
         "ONLY",
         std::string("/api/dynamicURL/?q=") + ENCODED_PASSWORD + "&ip=2001%3Adb8%3A45%3A%3A7",
         {"--provider", "cloudns"},
         nullptr,
         true},
        // The IPv4 family said to be left alone, so the provider never takes the connection's.
        {"dynu",
         "api.dynu.com",
         "ONLY",
         "/nic/update?" + host + "&myip=no&myipv6=2001%3Adb8%3A45%3A%3A7",
         {},
         nullptr},
        // Both families in myip, the IPv4 address first.
        {"noip",
         "dynupdate.no-ip.com",
         "YES",
         "/nic/update?" + host + "&myip=" + NEW_IP + ",2001%3Adb8%3A45%3A%3A7",
         {},
         nullptr},
        {"noip",
         "dynupdate.no-ip.com",
         "ONLY",
         "/nic/update?" + host + "&myip=2001%3Adb8%3A45%3A%3A7",
         {},
         nullptr},
        // The IPv6 address in the parameter that otherwise holds the IPv4 one.
        {"he",
         "dyn.dns.he.net",
         "ONLY",
         "/nic/update?" + host + "&myip=2001%3Adb8%3A45%3A%3A7",
         {"--provider", "he"},
         nullptr},
    };
    for (const ipv6_case &c : cases) {
        SCOPED_TRACE(std::string(c.preset) + ", IPV6 " + c.ipv6);
        scenario_dir dir;
        scenario s =
            preset_scenario(c.preset, c.host, c.userid,
                            std::string("IPV6: ") + c.ipv6 + "\nCHECKIP6: " + checkip6_host + "\n",
                            0, c.over_ipv6 ? UPDATE6_ADDRESS : "127.0.0.3");
        s.ipv6 = true;
        s.more_hosts.push_back({CHECKIP6_ADDRESS, checkip6_host});
        run_plan plan;
        if (c.ipv6 == std::string("YES"))
            plan.checkip = checkip_sim(NEW_IP);
        plan.checkip6 = checkip_sim(new_ip6);
        plan.update = update_sim(provider_sim_args(c.sim));
        plan.update_over_ipv6 = c.over_ipv6;
        plan.update.port = 443;
        s.runs.push_back(plan);
        std::vector<run_result> results;
        ASSERT_EQ(run_scenario(s, dir, results), "");
        const run_result &r = results[0];
        EXPECT_TRUE(exited_with(r, 0)) << r.log_text << r.update_sim_log;
        EXPECT_EQ(r.update_bytes.substr(0, r.update_bytes.find("\r\n")),
                  "GET " + c.path + " HTTP/1.0");
        EXPECT_NE(r.update_bytes.find(std::string("\r\nHost: ") + c.host + "\r\n"),
                  std::string::npos);
        EXPECT_EQ(r.lastip6, std::string(new_ip6) + "\n");
        EXPECT_EQ(r.update_sim_log.find("request over IPv6") != std::string::npos, c.over_ipv6)
            << r.update_sim_log;
        EXPECT_TRUE(credentials_nowhere(r));
    }
}

// The request lines the update host received, in order.
std::vector<std::string> request_lines(const std::string &bytes)
{
    std::vector<std::string> lines;
    for (size_t at = bytes.find("GET "); at != std::string::npos; at = bytes.find("GET ", at + 1))
        lines.push_back(bytes.substr(at, bytes.find("\r\n", at) - at));
    return lines;
}

// A provider that takes one name, or one family, a request gets a request for each, every one
// with its own credentials; the update is done only once each of them is.
TEST(presets, each_name_and_family_the_provider_takes_apart_goes_in_a_request_of_its_own)
{
    E2E_REQUIRE_NAMESPACES();
    const char names[] = "a.kelvra.test,b.kelvra.test";
    const char new_ip6[] = "2001:db8:45::7";
    const char checkip6_host[] = "checkip6.kelvra.test";
    // Base64 of each name and PASSWORD, worked out by hand.
    const std::string basic_a = "Authorization: Basic YS5rZWx2cmEudGVzdDpQdy03cSFaeCM5";
    const std::string basic_b = "Authorization: Basic Yi5rZWx2cmEudGVzdDpQdy03cSFaeCM5";
    struct apart_case {
        const char *name;
        const char *preset;
        const char *host;
        const char *hostname;
        const char *allowed; // the names the provider knows
        const char *ipv6;
        std::vector<std::string> requests;
        // The Authorization line of each request, in order; none for a token in the URL.
        std::vector<std::string> authorization;
        int exit_code;
        const char *lastip;
        std::string lastip6;
        std::vector<std::string> log;
    };
    const std::string he_path = "GET /nic/update?hostname=";
    const std::string nc_path = "GET /update?host=";
    const std::string nc_rest =
        std::string("&domain=") + DOMAIN + "&password=" + ENCODED_PASSWORD + "&ip=" + NEW_IP;
    const apart_case cases[] = {
        {"he, two names",
         "he",
         "dyn.dns.he.net",
         names,
         names,
         "NO",
         {he_path + "a.kelvra.test&myip=" + NEW_IP + " HTTP/1.0",
          he_path + "b.kelvra.test&myip=" + NEW_IP + " HTTP/1.0"},
         {basic_a, basic_b},
         0,
         NEW_LINE,
         "",
         {"good 203.0.113.45", "good 203.0.113.45", "Normal Program Termination"}},
        // One name's key refused: the other name's request still goes, the refusal names it.
        {"he, the second name unknown",
         "he",
         "dyn.dns.he.net",
         names,
         "a.kelvra.test",
         "NO",
         {he_path + "a.kelvra.test&myip=" + NEW_IP + " HTTP/1.0",
          he_path + "b.kelvra.test&myip=" + NEW_IP + " HTTP/1.0"},
         {basic_a, basic_b},
         2,
         OLD_LINE,
         "",
         {"good 203.0.113.45", "nohost",
          "*** ERROR in update_cycle() - the provider refused the update for \"b.kelvra.test\"; "
          "the agent will try again after a restart.",
          "*** ERROR - the update to \"dyn.dns.he.net\" was refused with the answer \"nohost\"; "
          "this address is not sent again until the agent restarts."}},
        {"he, both families",
         "he",
         "dyn.dns.he.net",
         HOSTNAME,
         HOSTNAME,
         "YES",
         {he_path + HOSTNAME + "&myip=" + NEW_IP + " HTTP/1.0",
          he_path + HOSTNAME + "&myip=2001%3Adb8%3A45%3A%3A7 HTTP/1.0"},
         {std::string("Authorization: Basic ") + DOMAIN_CREDENTIALS_BASE64,
          std::string("Authorization: Basic ") + DOMAIN_CREDENTIALS_BASE64},
         0,
         NEW_LINE,
         std::string(new_ip6) + "\n",
         {"good 203.0.113.45", "good 2001:db8:45::7", "Normal Program Termination"}},
        // The domain itself is its "@" record.
        {"namecheap, the domain and a name under it",
         "namecheap",
         "dynamicdns.park-your-domain.com",
         "kelvra.test,www.kelvra.test",
         "kelvra.test,www.kelvra.test",
         "NO",
         {nc_path + "%40" + nc_rest + " HTTP/1.0", nc_path + "www" + nc_rest + " HTTP/1.0"},
         {},
         0,
         NEW_LINE,
         "",
         {"  <ErrCount>0</ErrCount>", "  <ErrCount>0</ErrCount>", "Normal Program Termination"}},
    };
    for (const apart_case &c : cases) {
        SCOPED_TRACE(c.name);
        scenario_dir dir;
        std::string extra = std::string("HOSTNAME: ") + c.hostname + "\nIPV6: " + c.ipv6 + "\n";
        if (c.ipv6 != std::string("NO"))
            extra += std::string("CHECKIP6: ") + checkip6_host + "\n";
        scenario s = preset_scenario(
            c.preset, c.host, c.preset == std::string("namecheap") ? DOMAIN : nullptr, extra);
        s.has_lastip = true;
        s.lastip = OLD_LINE;
        run_plan plan;
        plan.checkip = checkip_sim(NEW_IP);
        if (c.ipv6 != std::string("NO")) {
            s.ipv6 = true;
            s.more_hosts.push_back({CHECKIP6_ADDRESS, checkip6_host});
            plan.checkip6 = checkip_sim(new_ip6);
        }
        plan.update = update_sim({"--provider", c.preset, "--hosts-allowed", c.allowed,
                                  "--tls-cert", std::string(PKI_DIR) + "/good.pem", "--tls-key",
                                  std::string(PKI_DIR) + "/good.key"});
        plan.update.port = 443;
        s.runs.push_back(plan);
        std::vector<run_result> results;
        ASSERT_EQ(run_scenario(s, dir, results), "");
        const run_result &r = results[0];
        EXPECT_TRUE(exited_with(r, c.exit_code)) << r.log_text << r.update_sim_log;
        EXPECT_EQ(request_lines(r.update_bytes), c.requests);
        std::vector<std::string> authorization;
        for (size_t at = r.update_bytes.find("Authorization"); at != std::string::npos;
             at = r.update_bytes.find("Authorization", at + 1))
            authorization.push_back(
                r.update_bytes.substr(at, r.update_bytes.find("\r\n", at) - at));
        EXPECT_EQ(authorization, c.authorization);
        EXPECT_TRUE(lastip_is(r, c.lastip));
        EXPECT_EQ(r.lastip6, c.lastip6);
        EXPECT_TRUE(log_has_in_order(r, c.log));
        EXPECT_TRUE(credentials_nowhere(r));
        EXPECT_EQ(r.log_text.find("YS5rZWx2cmEudGVzdDpQdy03cSFaeCM5"), std::string::npos);
        EXPECT_EQ(r.log_text.find(ENCODED_PASSWORD), std::string::npos);
    }
}

// No-IP answers a line for each name of the request: a refusal on any one of them is a refusal,
// never taken as done because the first line was good.
TEST(presets, a_refusal_on_any_name_s_line_refuses_the_update)
{
    E2E_REQUIRE_NAMESPACES();
    struct line_case {
        const char *answer;
        int exit_code;
        const char *lastip;
        const char *logged;
    };
    const line_case cases[] = {
        {"good 203.0.113.45\nnohost\n", 2, OLD_LINE,
         "*** ERROR in update_cycle() - the provider refused the update for \"b.kelvra.test\" "
         "(nohost); the agent will try again after a restart."},
        {"good 203.0.113.45\nnochg 203.0.113.45\n", 0, NEW_LINE, "Normal Program Termination"},
        // The second name's line never came.
        {"good 203.0.113.45\n", 1, OLD_LINE, "Normal Program Termination"},
    };
    for (const line_case &c : cases) {
        SCOPED_TRACE(c.answer);
        scenario_dir dir;
        scenario s = preset_scenario("noip", "dynupdate.no-ip.com", nullptr,
                                     "HOSTNAME: a.kelvra.test,b.kelvra.test\n");
        s.has_lastip = true;
        s.lastip = OLD_LINE;
        s.files = {{"answer.txt", c.answer}};
        run_plan plan;
        plan.checkip = checkip_sim(NEW_IP);
        plan.update = update_sim(provider_sim_args({"--body-file", "answer.txt"}));
        plan.update.port = 443;
        s.runs.push_back(plan);
        std::vector<run_result> results;
        ASSERT_EQ(run_scenario(s, dir, results), "");
        const run_result &r = results[0];
        EXPECT_TRUE(exited_with(r, c.exit_code)) << r.log_text;
        EXPECT_TRUE(lastip_is(r, c.lastip));
        EXPECT_EQ(request_lines(r.update_bytes).size(), 1u);
        EXPECT_TRUE(log_has_in_order(r, {c.logged}));
    }
}

} // namespace
