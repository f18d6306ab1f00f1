// How the update host is reached: over the family a profile's CONNECTION names alone (the
// provider reading the address from the connection), and at the port PORT names.
#include "agent_run.h"

#include "endpoints.h"
#include "profile_folders.h"

namespace
{

using namespace e2e;

const char NEW_IP[] = "203.0.113.45";
const char NEW_IP6[] = "2001:db8:45::7";
const char CHECKIP6_HOST[] = "checkip6.kelvra.test";

// The update host's addresses in the namespace's /etc/hosts.
enum class update_records { both, ipv4_only, ipv6_only };

// A provider that takes the address from the connection: the request carries the token alone.
std::string family_profile(const char *connection)
{
    return std::string("REQUEST: /dyn/?q=<pass>\nCREDENTIALS: NONE\nTLS: NO\n"
                       "ANSWER: DONE FIRST OK\nCONNECTION: ") +
           connection + "\n";
}

TEST(connection, the_update_goes_over_the_family_the_profile_names_and_never_the_other)
{
    E2E_REQUIRE_NAMESPACES();
    struct family_case {
        const char *connection; // the CONNECTION line's value, and any lines after it
        const char *ipv6;       // the IPV6 setting
        update_records records;
        int exit_code;
        const char *families; // the family of each request the simulator saw, in order
        std::string line;     // a line the log must hold
    };
    const std::string refused_ipv4 =
        "*** ERROR - the profile \"family\" updates over IPv4 alone, the provider reading the "
        "address from the connection: \"IPV6\" in \"KELVRA.INI\" must be NO.";
    const std::string refused_ipv6 =
        "*** ERROR - the profile \"family\" updates over IPv6 alone, the provider reading the "
        "address from the connection: \"IPV6\" in \"KELVRA.INI\" must be ONLY.";
    const family_case cases[] = {
        {"EITHER", "NO", update_records::both, 0, "IPv4", "OK"},
        {"IPV4", "NO", update_records::both, 0, "IPv4", "OK"},
        {"IPV6", "ONLY", update_records::both, 0, "IPv6", "OK"},
        // Either family as before: with no AAAA record the update goes over IPv4, where the
        // provider would read a carrier's shared IPv4 address into the record.
        {"EITHER", "ONLY", update_records::ipv4_only, 0, "IPv4", "OK"},
        {"IPV6", "ONLY", update_records::ipv4_only, 1, "",
         std::string("*** ERROR in connect_socket() - no IPv6 (AAAA) record for \"") + UPDATE_HOST +
             "\"."},
        {"IPV4", "NO", update_records::ipv6_only, 1, "",
         std::string("*** ERROR in connect_socket() - no DNS record for \"") + UPDATE_HOST + "\"."},
        {"IPV4", "ONLY", update_records::both, 8, "", refused_ipv4},
        {"IPV6", "NO", update_records::both, 8, "", refused_ipv6},
        {"IPV6", "YES", update_records::both, 8, "", refused_ipv6},
        // A request per family, each over its own: never one over IPv4 for the IPv6 address.
        {"SAME\nIPV6FORM: APART", "YES", update_records::both, 0, "IPv4 IPv6", "OK"},
        {"SAME", "ONLY", update_records::both, 0, "IPv6", "OK"},
        {"SAME", "YES", update_records::both, 8, "",
         "*** ERROR - the profile \"family\" sends each request over the family of its address, "
         "the provider reading the address from the connection, and both families in one "
         "request: \"IPV6\" in \"KELVRA.INI\" must be NO or ONLY."},
        {"IPV5", "NO", update_records::both, 8, "",
         std::string("*** ERROR - line 5 of \"") + KELVRA_PACKAGE_PROFILES +
             "/family.ini\": \"CONNECTION\" must be EITHER, IPV4, IPV6 or SAME."},
    };
    for (const family_case &c : cases) {
        SCOPED_TRACE(std::string(c.connection) + ", IPV6 " + c.ipv6);
        scenario_dir dir;
        scenario s;
        s.ipv6 = true;
        s.files = {{"family.ini", family_profile(c.connection)}, {"answer.txt", "OK\n"}};
        s.namespace_commands = {install_profile_command(dir, "family.ini")};
        s.ini = settings_text(0, 0,
                              std::string("PROVIDER: family\nIPV6: ") + c.ipv6 +
                                  "\nCHECKIP6: " + CHECKIP6_HOST + "\n");
        s.more_hosts = {{CHECKIP6_ADDRESS, CHECKIP6_HOST}};
        if (c.records != update_records::ipv4_only)
            s.more_hosts.push_back({UPDATE6_ADDRESS, UPDATE_HOST});
        run_plan plan;
        plan.map_update_host = c.records != update_records::ipv6_only;
        if (c.ipv6 != std::string("ONLY"))
            plan.checkip = checkip_sim(NEW_IP);
        else
            plan.checkip = silent();
        if (c.ipv6 != std::string("NO"))
            plan.checkip6 = checkip_sim(NEW_IP6);
        plan.update = update_sim(
            {"--also-listen", UPDATE6_ADDRESS, "--status", "200", "--body-file", "answer.txt"});
        s.runs.push_back(plan);
        std::vector<run_result> results;
        ASSERT_EQ(run_scenario(s, dir, results), "");
        const run_result &r = results[0];
        EXPECT_TRUE(exited_with(r, c.exit_code)) << r.log_text << r.update_sim_log;
        std::string seen;
        const std::string head = "request over ";
        for (size_t at = r.update_sim_log.find(head); at != std::string::npos;
             at = r.update_sim_log.find(head, at + 1))
            seen += (seen.empty() ? "" : " ") + r.update_sim_log.substr(at + head.size(), 4);
        EXPECT_EQ(seen, c.families) << r.update_sim_log;
        EXPECT_TRUE(log_has_in_order(r, {c.line})) << r.log_text;
    }
}

// PORT moves the update host alone: the check host stays at its own port, and the Host line names
// a port other than the scheme's own.
TEST(connection, port_moves_the_update_host_from_kelvra_ini_or_the_profile)
{
    E2E_REQUIRE_NAMESPACES();
    struct port_case {
        const char *ini;     // KELVRA.INI's lines beside the account
        const char *profile; // the profile's PORT line; null: no PROVIDER
        int port;            // where the update host listens
        bool tls;
        std::string host_line;
    };
    const std::string host = std::string("Host: ") + UPDATE_HOST;
    const port_case cases[] = {
        {"PORT: 8245\n", nullptr, 8245, false, host + ":8245"},
        {"PORT: 8245\nTLS: YES\n", nullptr, 8245, true, host + ":8245"},
        {"PROVIDER: port\n", "PORT: 8245\n", 8245, true, host + ":8245"},
        {"PROVIDER: port\nPORT: 8246\n", "PORT: 8245\n", 8246, true, host + ":8246"},
        {"PORT: 443\nTLS: YES\n", nullptr, 443, true, host},
        {"PORT: 80\n", nullptr, 80, false, host},
    };
    for (const port_case &c : cases) {
        SCOPED_TRACE(std::string(c.ini) + (c.profile != nullptr ? c.profile : ""));
        scenario_dir dir;
        scenario s;
        s.make_pki = true;
        s.system_trust = "ca.pem";
        if (c.profile != nullptr) {
            s.files = {{"port.ini", std::string("REQUEST: https://") + UPDATE_HOST +
                                        "/nic/update?hostname=<domain>&myip=<ipaddr>\n" +
                                        c.profile}};
            s.namespace_commands = {install_profile_command(dir, "port.ini")};
        }
        s.ini = settings_text(0, 0, c.ini);
        run_plan plan;
        plan.checkip = checkip_sim(NEW_IP);
        std::vector<std::string> args;
        if (c.tls)
            args = {"--tls-cert", std::string(PKI_DIR) + "/good.pem", "--tls-key",
                    std::string(PKI_DIR) + "/good.key"};
        plan.update = update_sim(args);
        plan.update.port = c.port;
        s.runs.push_back(plan);
        std::vector<run_result> results;
        ASSERT_EQ(run_scenario(s, dir, results), "");
        const run_result &r = results[0];
        EXPECT_TRUE(exited_with(r, 0)) << r.log_text << r.update_sim_log;
        EXPECT_TRUE(log_has_in_order(r, {"good 203.0.113.45", "Normal Program Termination"}));
        EXPECT_NE(r.update_bytes.find("\r\n" + c.host_line + "\r\n"), std::string::npos)
            << r.update_bytes;
        EXPECT_EQ(r.update_sim_log.find("TLS handshake done") != std::string::npos, c.tls);
        EXPECT_TRUE(lastip_is(r, "203.0.113.45\n"));
    }
}

} // namespace
