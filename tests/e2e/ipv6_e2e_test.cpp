// IPV6: the AAAA record kept current beside the A record, by the real agent against simulated
// check and update hosts that listen on IPv6 test addresses in a private namespace.
#include "agent_run.h"

#include "endpoints.h"

#include <csignal>
#include <memory>

namespace
{

using namespace e2e;

const char NEW_IP[] = "203.0.113.45";
const char OLD_IP[] = "203.0.113.9";
const char NEW_IP6[] = "2001:db8:45::7";
const char OLD_IP6[] = "2001:db8:9::7";
const char CHECKIP6_HOST[] = "checkip6.kelvra.test";
const char NORMAL_END[] = "Normal Program Termination";
const std::string YES_SETTINGS = std::string("IPV6: YES\nCHECKIP6: ") + CHECKIP6_HOST + "\n";

class ipv6_cycle : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        E2E_REQUIRE_NAMESPACES();
    }

    // A scenario whose IPv6 check host has the AAAA record of CHECKIP6_ADDRESS.
    static scenario ipv6_scenario(const std::string &extra)
    {
        scenario s;
        s.ipv6 = true;
        s.ini = settings_text(0, 0, extra);
        s.more_hosts = {{CHECKIP6_ADDRESS, CHECKIP6_HOST}};
        return s;
    }

    static run_plan both_checks(const std::string &v4, const std::string &v6)
    {
        run_plan plan;
        plan.checkip = checkip_sim(v4);
        plan.checkip6 = checkip_sim(v6);
        plan.update = update_sim();
        return plan;
    }

    std::vector<run_result> run(scenario &s)
    {
        dirs.emplace_back(new scenario_dir);
        std::vector<run_result> results;
        EXPECT_EQ(run_scenario(s, *dirs.back(), results), "");
        results.resize(s.runs.size());
        return results;
    }

    std::vector<std::unique_ptr<scenario_dir>> dirs;
};

std::string checkip6_request()
{
    std::string request = checkip_request();
    request.replace(request.find(CHECKIP_HOST), strlen(CHECKIP_HOST), CHECKIP6_HOST);
    return request;
}

const std::string LINE6_NEW = std::string(NEW_IP6) + "\n";
const std::string LINE6_OLD = std::string(OLD_IP6) + "\n";

// What one start does with the last addresses it finds and the answers of the two checks.
TEST_F(ipv6_cycle, one_request_carries_both_families_whenever_either_changed)
{
    struct family_case {
        const char *name;
        const char *lastip;  // nullptr: no LASTIP.TXT
        const char *lastip6; // nullptr: no LASTIP6.TXT
        bool checkip4_runs;
        bool checkip6_runs;
        std::string myip; // "": no update request
        std::vector<std::string> log;
        const char *lastip_after;
        const char *lastip6_after; // nullptr: no LASTIP6.TXT
    };
    const std::string both = std::string(NEW_IP) + "," + NEW_IP6;
    const family_case cases[] = {
        {"both changed",
         OLD_IP,
         OLD_IP6,
         true,
         true,
         both,
         {std::string("IP Address = ") + NEW_IP, std::string("IPv6 Address = ") + NEW_IP6,
          "good " + both, NORMAL_END},
         "203.0.113.45\n",
         LINE6_NEW.c_str()},
        {"the IPv6 one changed",
         NEW_IP,
         OLD_IP6,
         true,
         true,
         both,
         {"good " + both, NORMAL_END},
         "203.0.113.45\n",
         LINE6_NEW.c_str()},
        {"the IPv4 one changed",
         OLD_IP,
         NEW_IP6,
         true,
         true,
         both,
         {"good " + both, NORMAL_END},
         "203.0.113.45\n",
         LINE6_NEW.c_str()},
        {"neither changed",
         NEW_IP,
         NEW_IP6,
         true,
         true,
         "",
         {NORMAL_END},
         "203.0.113.45\n",
         LINE6_NEW.c_str()},
        {"first start: no IPv6 address known yet",
         NEW_IP,
         nullptr,
         true,
         true,
         both,
         {"good " + both, NORMAL_END},
         "203.0.113.45\n",
         LINE6_NEW.c_str()},
        // A failing check leaves its family to its last known address, and the other untouched.
        {"IPv6 check failing, IPv4 changed",
         OLD_IP,
         OLD_IP6,
         true,
         false,
         std::string(NEW_IP) + "," + OLD_IP6,
         {"*** ERROR in connect_socket() - \"checkip6.kelvra.test\" is not accepting connections "
          "at this time.",
          "good 203.0.113.45,2001:db8:9::7", NORMAL_END},
         "203.0.113.45\n",
         LINE6_OLD.c_str()},
        {"IPv4 check failing, IPv6 changed",
         OLD_IP,
         OLD_IP6,
         false,
         true,
         std::string(OLD_IP) + "," + NEW_IP6,
         {"good 203.0.113.9,2001:db8:45::7", NORMAL_END},
         "203.0.113.9\n",
         LINE6_NEW.c_str()},
        {"IPv6 check failing, nothing known of IPv6",
         OLD_IP,
         nullptr,
         true,
         false,
         NEW_IP,
         {"No IPv6 address is known: the update carries the IPv4 address alone.",
          "good 203.0.113.45", NORMAL_END},
         "203.0.113.45\n",
         nullptr},
    };
    for (const family_case &c : cases) {
        SCOPED_TRACE(c.name);
        scenario s = ipv6_scenario(YES_SETTINGS);
        s.has_lastip = c.lastip != nullptr;
        s.lastip = c.lastip != nullptr ? std::string(c.lastip) + "\n" : "";
        s.has_lastip6 = c.lastip6 != nullptr;
        s.lastip6 = c.lastip6 != nullptr ? std::string(c.lastip6) + "\n" : "";
        run_plan plan = both_checks(NEW_IP, NEW_IP6);
        plan.checkip.run = c.checkip4_runs;
        plan.checkip6.run = c.checkip6_runs;
        s.runs = {plan};
        run_result r = run(s)[0];
        EXPECT_TRUE(exited_with(r, 0));
        EXPECT_TRUE(log_has_in_order(r, c.log));
        if (c.checkip6_runs) {
            EXPECT_EQ(r.checkip6_bytes, checkip6_request());
        }
        EXPECT_EQ(r.update_bytes, c.myip.empty() ? "" : update_request(update_path(c.myip)));
        EXPECT_TRUE(lastip_is(r, c.lastip_after));
        EXPECT_EQ(r.lastip6_exists, c.lastip6_after != nullptr);
        if (c.lastip6_after != nullptr) {
            EXPECT_EQ(r.lastip6, c.lastip6_after);
        }
    }
}

// The IPv6 check takes only a global unicast address over IPv6 alone, and its failures stay
// in its own family.
TEST_F(ipv6_cycle, the_ipv6_check_keeps_to_its_family)
{
    struct lock_case {
        const char *name;
        std::string page_address;
        bool aaaa_record;
        std::string error;
    };
    const lock_case cases[] = {
        {"IPv4-mapped answer", "::ffff:203.0.113.45", true,
         "*** ERROR in extract_address6() - ::ffff:203.0.113.45 is no global unicast address; no "
         "IPv6 address is taken from this reply."},
        {"unique-local answer", "fd00:1::2", true,
         "*** ERROR in extract_address6() - fd00:1::2 is no global unicast address; no IPv6 "
         "address is taken from this reply."},
        {"an A record but no AAAA record", NEW_IP6, false,
         "*** ERROR in connect_socket() - no IPv6 (AAAA) record for \"checkip6.kelvra.test\"."},
    };
    for (const lock_case &c : cases) {
        SCOPED_TRACE(c.name);
        scenario s = ipv6_scenario(YES_SETTINGS);
        if (!c.aaaa_record)
            s.more_hosts = {{"127.0.0.2", CHECKIP6_HOST}};
        s.has_lastip = true;
        s.lastip = std::string(OLD_IP) + "\n";
        s.has_lastip6 = true;
        s.lastip6 = LINE6_OLD;
        s.runs = {both_checks(NEW_IP, c.page_address)};
        run_result r = run(s)[0];
        EXPECT_TRUE(exited_with(r, 0));
        EXPECT_TRUE(log_has_in_order(r, {std::string("IP Address = ") + NEW_IP, c.error,
                                         "good 203.0.113.45,2001:db8:9::7", NORMAL_END}));
        EXPECT_TRUE(nowhere_in_output(r, "IPv6 Address ="));
        EXPECT_EQ(r.update_bytes, update_request(update_path(std::string(NEW_IP) + "," + OLD_IP6)));
        EXPECT_EQ(r.lastip6, LINE6_OLD);
    }
}

TEST_F(ipv6_cycle, ipv6param_and_only_forms)
{
    struct form_case {
        const char *name;
        std::string settings;
        std::string myip;
        bool checkip4_asked;
    };
    const form_case cases[] = {
        {"own parameter", YES_SETTINGS + "IPV6PARAM: myipv6\n",
         std::string(NEW_IP) + "&myipv6=" + NEW_IP6, true},
        {"IPv6 alone in myip", std::string("IPV6: ONLY\nCHECKIP6: ") + CHECKIP6_HOST + "\n",
         NEW_IP6, false},
        {"IPv6 alone in its own parameter",
         std::string("IPV6: only\nIPV6PARAM: ipv6\nCHECKIP6: ") + CHECKIP6_HOST + "\n",
         std::string("&ipv6=") + NEW_IP6, false},
    };
    for (const form_case &c : cases) {
        SCOPED_TRACE(c.name);
        scenario s = ipv6_scenario(c.settings);
        s.runs = {both_checks(NEW_IP, NEW_IP6)};
        run_result r = run(s)[0];
        EXPECT_TRUE(exited_with(r, 0));
        EXPECT_EQ(r.checkip_bytes.empty(), !c.checkip4_asked);
        std::string path = update_path(c.myip);
        // The IPv6 parameter alone takes the place of myip.
        size_t empty_myip = path.find("&myip=&");
        if (empty_myip != std::string::npos)
            path.erase(empty_myip, 6);
        EXPECT_EQ(r.update_bytes, update_request(path));
        EXPECT_EQ(r.lastip6, LINE6_NEW);
    }
}

// With ONLY the update host is reached over IPv6 first; with YES over IPv4 while it has an A
// record, and over IPv6 when it has none.
TEST_F(ipv6_cycle, the_update_host_is_reached_in_the_family_its_records_allow)
{
    struct reach_case {
        const char *name;
        std::string settings;
        bool update_over_ipv6;
        bool a_record_too;
    };
    const reach_case cases[] = {
        {"ONLY, both records", std::string("IPV6: ONLY\nCHECKIP6: ") + CHECKIP6_HOST + "\n", true,
         true},
        {"YES, AAAA alone", YES_SETTINGS, true, false},
    };
    for (const reach_case &c : cases) {
        SCOPED_TRACE(c.name);
        scenario s = ipv6_scenario(c.settings);
        s.more_hosts.push_back({UPDATE6_ADDRESS, UPDATE_HOST});
        run_plan plan = both_checks(NEW_IP, NEW_IP6);
        plan.update_over_ipv6 = c.update_over_ipv6;
        // With both records the IPv4 one leads nowhere: only IPv6 can reach the update host.
        plan.map_update_host = c.a_record_too;
        s.runs = {plan};
        run_result r = run(s)[0];
        EXPECT_TRUE(exited_with(r, 0));
        EXPECT_NE(r.update_bytes, "");
        EXPECT_TRUE(log_has_in_order(r, {NORMAL_END}));
        EXPECT_EQ(r.lastip6, LINE6_NEW);
    }
}

// SERVER given as an IPv6 address: connected to as written, named in brackets in the Host
// header, and over TLS checked against the certificate's addresses.
TEST_F(ipv6_cycle, an_ipv6_address_as_server_is_connected_to_and_certified_as_written)
{
    struct server_case {
        const char *name;
        const char *tls_word; // nullptr: plain HTTP
        bool certified;       // the certificate holds the address beside the names
    };
    const server_case cases[] = {
        {"plain", nullptr, false},
        {"TLS, the address certified", "YES", true},
        {"TLS, only the names certified", "YES", false},
    };
    for (const server_case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string extra = YES_SETTINGS + "SERVER: " + UPDATE6_ADDRESS + "\n";
        if (c.tls_word != nullptr)
            extra += std::string("TLS: ") + c.tls_word + "\n";
        scenario s = ipv6_scenario(extra);
        s.has_lastip = true;
        s.lastip = std::string(OLD_IP) + "\n";
        run_plan plan = both_checks(NEW_IP, NEW_IP6);
        plan.update_over_ipv6 = true;
        plan.map_update_host = false;
        if (c.tls_word != nullptr) {
            s.make_pki = true;
            s.system_trust = "ca.pem";
            if (c.certified)
                s.certificate_addresses = {UPDATE6_ADDRESS};
            plan.update = update_sim({"--tls-cert", std::string(PKI_DIR) + "/good.pem", "--tls-key",
                                      std::string(PKI_DIR) + "/good.key"});
            plan.update.port = 443;
        }
        s.runs = {plan};
        run_result r = run(s)[0];
        const std::string both = std::string(NEW_IP) + "," + NEW_IP6;
        std::string request = update_request(update_path(both));
        const std::string built_in = std::string("\r\nHost: ") + UPDATE_HOST + "\r\n";
        request.replace(request.find(built_in), built_in.size(),
                        std::string("\r\nHost: [") + UPDATE6_ADDRESS + "]\r\n");
        bool refused = c.tls_word != nullptr && !c.certified;
        EXPECT_TRUE(exited_with(r, refused ? 1 : 0));
        EXPECT_EQ(r.update_bytes, refused ? "" : request);
        EXPECT_TRUE(lastip_is(r, refused ? "203.0.113.9\n" : "203.0.113.45\n"));
        if (refused) {
            EXPECT_TRUE(
                log_has_in_order(r, {std::string("*** ERROR in tls_handshake() - TLS with \"") +
                                         UPDATE6_ADDRESS + "\": name mismatch.",
                                     NORMAL_END}));
        } else {
            EXPECT_TRUE(log_has_in_order(r, {"good " + both, NORMAL_END}));
        }
    }
}

TEST_F(ipv6_cycle, a_restart_resends_an_ipv6_update_that_was_not_answered)
{
    scenario s = ipv6_scenario(YES_SETTINGS);
    s.has_lastip = true;
    s.lastip = std::string(NEW_IP) + "\n";
    s.has_lastip6 = true;
    s.lastip6 = LINE6_OLD;
    run_plan unanswered = both_checks(NEW_IP, NEW_IP6);
    unanswered.update = silent();
    s.runs = {unanswered, both_checks(NEW_IP, NEW_IP6)};
    std::vector<run_result> r = run(s);
    // Unanswered, the single check ends with 1: it is tried again.
    EXPECT_TRUE(exited_with(r[0], 1));
    EXPECT_EQ(r[0].lastip6, LINE6_OLD);
    const std::string both = std::string(NEW_IP) + "," + NEW_IP6;
    EXPECT_EQ(r[1].update_bytes, update_request(update_path(both)));
    EXPECT_TRUE(log_has_in_order(r[1], {"good " + both, NORMAL_END}));
    EXPECT_EQ(r[1].lastip6, LINE6_NEW);
}

// A test interface with the addresses given, up.
std::vector<std::string> interface_with(const std::vector<std::string> &addresses)
{
    std::vector<std::string> commands = {
        "ip link add dum0 type dummy 2>/dev/null || ip link add dum0 type veth peer name dum1",
        "ip link set dum0 up"};
    for (const std::string &address : addresses)
        commands.push_back("ip -6 addr add " + address + " dev dum0 nodad");
    return commands;
}

TEST_F(ipv6_cycle, the_interface_source_publishes_its_stable_address)
{
    struct interface_case {
        const char *name;
        std::vector<std::string> addresses;
        std::string myip;
        std::vector<std::string> log;
    };
    const interface_case cases[] = {
        {"the permanent one",
         {"2001:db8:45::7/64", "2001:db8:45::3/64 preferred_lft 0", "fd00:2::1/64",
          "2001:db8:45::99/64 valid_lft 900 preferred_lft 600"},
         std::string(NEW_IP) + ",2001:db8:45::7",
         {"IPv6 Address = 2001:db8:45::7", "good 203.0.113.45,2001:db8:45::7", NORMAL_END}},
        {"nothing usable",
         {"2001:db8:45::3/64 preferred_lft 0", "fd00:2::1/64"},
         NEW_IP,
         {"No usable IPv6 address on \"dum0\": no IPv6 address this cycle.",
          "No IPv6 address is known: the update carries the IPv4 address alone.",
          "good 203.0.113.45", NORMAL_END}},
    };
    for (const interface_case &c : cases) {
        SCOPED_TRACE(c.name);
        scenario s = ipv6_scenario("IPV6: YES\nADDRESS6: INTERFACE dum0\n");
        s.namespace_commands = interface_with(c.addresses);
        run_plan plan = both_checks(NEW_IP, NEW_IP6);
        s.runs = {plan};
        run_result r = run(s)[0];
        EXPECT_TRUE(exited_with(r, 0));
        EXPECT_EQ(r.checkip6_bytes, "") << "no IPv6 check with the interface as the source";
        EXPECT_EQ(r.update_bytes, update_request(update_path(c.myip)));
        EXPECT_TRUE(log_has_in_order(r, c.log));
    }
}

// Between cycles the agent listens for the interface's address events with no timer: no thread
// wakes while nothing changes, and a renumbering is published within 2 seconds.
TEST_F(ipv6_cycle, a_changed_interface_address_is_published_within_seconds)
{
    scenario s = ipv6_scenario("IPV6: YES\nADDRESS6: INTERFACE dum0\n");
    s.ini = settings_text(1, 0, "IPV6: YES\nADDRESS6: INTERFACE dum0\n");
    s.namespace_commands = interface_with({"2001:db8:45::7/64"});
    run_plan plan = both_checks(NEW_IP, NEW_IP6);
    plan.stop_signal = SIGTERM;
    plan.moment = stop_moment::sleeping;
    plan.at_rest = true;
    plan.watching_address = true;
    plan.idle_ms = 1000;
    plan.commands_at_moment = {"ip -6 addr add 2001:db8:46::7/64 dev dum0 nodad",
                               "ip -6 addr del 2001:db8:45::7/64 dev dum0"};
    plan.signal_when_logged = "good 203.0.113.45,2001:db8:46::7";
    s.runs = {plan};
    run_result r = run(s)[0];
    EXPECT_TRUE(exited_with(r, 8));
    if (!THREAD_SANITIZED) {
        EXPECT_NE(r.threads_at_moment, "");
        EXPECT_EQ(r.threads_before_commands, r.threads_at_moment) << "a thread woke while idle";
    }
    EXPECT_GE(r.commands_to_logged_ms, 0);
    EXPECT_LT(r.commands_to_logged_ms, 2000);
    EXPECT_TRUE(
        log_has_in_order(r, {"IPv6 Address = 2001:db8:45::7", "good 203.0.113.45,2001:db8:45::7",
                             "The IPv6 address of \"dum0\" changed: the next cycle runs now.",
                             "IPv6 Address = 2001:db8:46::7", "good 203.0.113.45,2001:db8:46::7"}));
    EXPECT_EQ(r.update_bytes,
              update_request(update_path(std::string(NEW_IP) + ",2001:db8:45::7")) +
                  update_request(update_path(std::string(NEW_IP) + ",2001:db8:46::7")));
}

TEST_F(ipv6_cycle, unusable_ipv6_settings_end_the_start_with_8_and_send_nothing)
{
    const std::string cases[] = {"IPV6: YES\n", "IPV6: sometimes\n",
                                 "IPV6: YES\nCHECKIP6: x\nIPV6PARAM: a&b\n"};
    for (const std::string &lines : cases) {
        SCOPED_TRACE(lines);
        scenario s = ipv6_scenario(lines);
        s.runs = {both_checks(NEW_IP, NEW_IP6)};
        run_result r = run(s)[0];
        EXPECT_TRUE(exited_with(r, 8));
        EXPECT_EQ(r.checkip_bytes, "");
        EXPECT_EQ(r.checkip6_bytes, "");
        EXPECT_EQ(r.update_bytes, "");
        EXPECT_FALSE(r.lastip6_exists);
    }
}

} // namespace
