// Several address sources per family: pages and DNS questions tried in turn, agreement among
// them, and DNS answers honest and hostile, by the real agent against simulated servers on
// loopback addresses of a private namespace, their names in its /etc/hosts.
#include "agent_run.h"

#include "endpoints.h"

#include <memory>

namespace
{

using namespace e2e;

// Gives the agent lists of address sources and checks which one it believes, which servers it asks
// and what it then publishes. The fixture builds a scenario in which all the server names resolve,
// and each test starts just the servers its case needs. run_one() carries out a single run and
// returns its result, which holds the log, the update requests and what each additional server was
// asked. Tables of cases drive most of the tests, with documentation addresses standing for public
// ones.
const char PAGE1_HOST[] = "ip1.kelvra.test";
const char PAGE1_ADDRESS[] = "127.0.0.11";
const char PAGE2_HOST[] = "ip2.kelvra.test";
const char PAGE2_ADDRESS[] = "127.0.0.12";
const char DNS_HOST[] = "dns1.kelvra.test";
const char DNS_ADDRESS[] = "127.0.0.21";
const char DNS6_HOST[] = "dns6.kelvra.test";
const char DNS6_ADDRESS[] = "fd00:1::21";
const char NORMAL_END[] = "Normal Program Termination";
const char NEXT_START[] = "; next check at the next start.";
// The address the hostile answers offer. It must turn up neither in an update nor in the log.
const char DECOY[] = "198.51.100.66";
// A page that is served properly but gives no address, so its source fails without a connection
// error.
const std::string NO_ADDRESS_PAGE = "<html><body>Busy, try again later</body></html>\n";

// Shared by all the tests here; it also owns the folders of their runs.
class address_sources : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        E2E_REQUIRE_NAMESPACES();
    }

    static scenario sources_scenario(const std::string &extra)
    {
        scenario s;
        s.ini = settings_text(0, 0, extra);
        // Set for the IPv4 cases too, so that one scenario serves both families.
        s.ipv6 = true;
        // The names resolve whether or not their servers run, so a server left out shows as a
        // refused connection and not as an unknown name.
        s.more_hosts = {{PAGE1_ADDRESS, PAGE1_HOST},
                        {PAGE2_ADDRESS, PAGE2_HOST},
                        {DNS_ADDRESS, DNS_HOST},
                        {DNS6_ADDRESS, DNS6_HOST}};
        s.namespace_commands = {std::string("ip -6 addr add ") + DNS6_ADDRESS +
                                "/128 dev lo nodad"};
        s.files = {{"busy.html", NO_ADDRESS_PAGE}};
        return s;
    }

    // With a profile, it is the package's "lists" profile.
    run_result run_one(scenario &s, const run_plan &plan, const std::string &profile = "")
    {
        // Replaces any earlier runs, so the scenario holds exactly one. Since s is the caller's
        // own object, a profile's file and command stay in it afterwards.
        s.runs = {plan};
        // The folder must exist before the run, as the command that installs a profile is built
        // from it.
        dirs.emplace_back(new scenario_dir);
        if (!profile.empty()) {
            s.files.push_back({"lists.ini", profile});
            s.namespace_commands.push_back(install_profile_command(*dirs.back(), "lists.ini"));
        }
        std::vector<run_result> results;
        // GoogleTest's ASSERT macros return without a value and cannot be used in a function that
        // returns a result, so a failure is recorded and the function goes on.
        EXPECT_EQ(run_scenario(s, *dirs.back(), results), "");
        // Makes results[0] exist even when the run failed and produced nothing; the caller then
        // sees an empty result.
        results.resize(1);
        return results[0];
    }

    // Holds the folders until the test is over. The pointers let the vector grow without moving a
    // folder object.
    std::vector<std::unique_ptr<scenario_dir>> dirs;
};

// A page server whose page holds no address.
extra_server busy_page(const std::string &label, const std::string &address)
{
    extra_server server = page_server(label, address, "203.0.113.250");
    // Replaces the arguments that would have served the address passed above, so that address is
    // never given out.
    server.plan.args = {"--body-file", "busy.html"};
    return server;
}

bool sent_update_for(const run_result &r, const std::string &address)
{
    return r.update_bytes.find("myip=" + address + "&") != std::string::npos;
}

// A family's list is tried in its order until a source gives an address; the outcome line
// comes only when every source failed, and names the last one.
TEST_F(address_sources, a_failed_source_passes_the_check_to_the_next)
{
    // One list of three sources, with different ones of them down or without an address.
    struct fallback_case {
        const char *name;
        bool builtin_page_runs; // the CHECKIP_HOST simulator, first in the list
        std::vector<extra_server> servers;
        const char *published; // nullptr: no update
        std::vector<std::string> log;
        int exit_code;
        std::vector<bool> asked;   // whether each extra server was asked
        bool from_profile = false; // the list is a provider profile's, not KELVRA.INI's
    };
    // The uneven blanks around the commas are meant: the agent must read the three names all the
    // same.
    const std::string list =
        std::string("CHECKIP: ") + CHECKIP_HOST + " , " + PAGE1_HOST + ",  " + PAGE2_HOST + "\n";
    const fallback_case cases[] = {
        {"the first source is down",
         false,
         {page_server("page1", PAGE1_ADDRESS, "203.0.113.21"),
          page_server("page2", PAGE2_ADDRESS, "203.0.113.22")},
         "203.0.113.21",
         {"*** ERROR in connect_socket() - \"" CHECKIP_HOST
          "\" is not accepting connections at this time.",
          "IP Address = 203.0.113.21", "good 203.0.113.21", NORMAL_END},
         0,
         {true, false}},
        {"a provider profile's list, its first source down",
         false,
         {page_server("page1", PAGE1_ADDRESS, "203.0.113.21"),
          page_server("page2", PAGE2_ADDRESS, "203.0.113.22")},
         "203.0.113.21",
         {"*** ERROR in connect_socket() - \"" CHECKIP_HOST
          "\" is not accepting connections at this time.",
          "IP Address = 203.0.113.21", "good 203.0.113.21", NORMAL_END},
         0,
         {true, false},
         true},
        {"the first two pages hold no address",
         true,
         {busy_page("page1", PAGE1_ADDRESS), page_server("page2", PAGE2_ADDRESS, "203.0.113.22")},
         "203.0.113.22",
         {"IP Address = 203.0.113.22", "good 203.0.113.22", NORMAL_END},
         0,
         {true, true}},
        {"every source fails: the outcome line names the last",
         false,
         {busy_page("page1", PAGE1_ADDRESS)},
         nullptr,
         {"*** ERROR in connect_socket() - \"" CHECKIP_HOST
          "\" is not accepting connections at this time.",
          std::string("*** ERROR in connect_socket() - \"") + PAGE2_HOST +
              "\" is not accepting connections at this time.",
          std::string("*** ERROR - no address from \"") + PAGE2_HOST +
              "\": the host refused the connection" + NEXT_START,
          NORMAL_END},
         1,
         {true}},
    };
    for (const fallback_case &c : cases) {
        SCOPED_TRACE(c.name);
        // For a profile case the settings only name the profile, and the same list is handed to
        // run_one() as the profile's content.
        scenario s = sources_scenario(c.from_profile ? "PROVIDER: lists\n" : list);
        run_plan plan;
        // With empty label and address, only the plan of the busy page is used, for the simulator
        // behind CHECKIP_HOST.
        plan.checkip = c.builtin_page_runs ? busy_page("", "").plan : silent();
        plan.update = update_sim();
        plan.servers = c.servers;
        run_result r = run_one(s, plan, c.from_profile ? list : "");
        EXPECT_TRUE(exited_with(r, c.exit_code));
        EXPECT_TRUE(log_has_in_order(r, c.log));
        if (c.published != nullptr)
            EXPECT_TRUE(sent_update_for(r, c.published)) << r.update_bytes;
        else
            EXPECT_EQ(r.update_bytes, "");
        // Only the last failure gets an outcome line.
        int outcome_lines = 0;
        // rfind() with position 0 can match only at the start of the line, so this counts lines
        // that begin with the text.
        for (const std::string &line : r.log)
            outcome_lines += line.rfind("*** ERROR - no address", 0) == 0 ? 1 : 0;
        EXPECT_EQ(outcome_lines, c.published == nullptr ? 1 : 0);
        // Must hold before the loop, which uses one index for both lists.
        ASSERT_EQ(r.server_captures.size(), c.asked.size());
        // A server that captured nothing was never asked.
        for (size_t i = 0; i < c.asked.size(); i++)
            EXPECT_EQ(!r.server_captures[i].empty(), c.asked[i]) << "server " << i;
    }
}

// With AGREE the address counts once enough sources gave the same one; a failed source is
// passed over, and a list that runs out first sends nothing.
TEST_F(address_sources, agreement_needs_enough_sources_to_give_the_same_address)
{
    // The same three sources with the addresses they give, and how many of them must match.
    struct agree_case {
        const char *name;
        const char *agree;
        const char *first; // the built-in page's address; nullptr: that server is down
        const char *second;
        const char *third;
        const char *published; // nullptr: no update
        std::vector<std::string> log;
        int exit_code;
        // False where the first two sources already settle the address: the list is not followed
        // further than needed.
        bool third_asked;
    };
    // AGREE: YES and AGREE: 2 both lead to this line, so YES stands for two sources.
    const std::string disagree =
        std::string("*** ERROR - no address: the sources disagree, and AGREE asks for 2 to give ") +
        "the same one" + NEXT_START;
    // Matches need not be neighbours: with .5, .6 and .5, the third answer completes the pair and
    // .5 is published. A source that is down gives no vote, so the two left must agree, or nothing
    // is sent and the exit code is 1.
    const agree_case cases[] = {
        {"the first two agree",
         "YES",
         "203.0.113.5",
         "203.0.113.5",
         "203.0.113.9",
         "203.0.113.5",
         {"good 203.0.113.5", NORMAL_END},
         0,
         false},
        {"the first and the third agree",
         "2",
         "203.0.113.5",
         "203.0.113.6",
         "203.0.113.5",
         "203.0.113.5",
         {"good 203.0.113.5", NORMAL_END},
         0,
         true},
        {"one is down, the other two agree",
         "2",
         nullptr,
         "203.0.113.7",
         "203.0.113.7",
         "203.0.113.7",
         {"good 203.0.113.7", NORMAL_END},
         0,
         true},
        {"all three disagree",
         "YES",
         "203.0.113.5",
         "203.0.113.6",
         "203.0.113.7",
         nullptr,
         {std::string("Source \"") + CHECKIP_HOST + "\" gave 203.0.113.5.",
          std::string("Source \"") + PAGE1_HOST + "\" gave 203.0.113.6.",
          std::string("Source \"") + PAGE2_HOST + "\" gave 203.0.113.7.", disagree, NORMAL_END},
         1,
         true},
        {"one is down, the other two disagree",
         "2",
         nullptr,
         "203.0.113.6",
         "203.0.113.7",
         nullptr,
         {std::string("Source \"") + CHECKIP_HOST + "\" gave no address.", disagree, NORMAL_END},
         1,
         true},
        {"three must agree and do",
         "3",
         "203.0.113.8",
         "203.0.113.8",
         "203.0.113.8",
         "203.0.113.8",
         {"good 203.0.113.8", NORMAL_END},
         0,
         true},
    };
    for (const agree_case &c : cases) {
        SCOPED_TRACE(c.name);
        scenario s =
            sources_scenario(std::string("AGREE: ") + c.agree + "\nCHECKIP: " + CHECKIP_HOST + "," +
                             PAGE1_HOST + "," + PAGE2_HOST + "\n");
        run_plan plan;
        plan.checkip = c.first != nullptr ? checkip_sim(c.first) : silent();
        plan.update = update_sim();
        plan.servers = {page_server("page1", PAGE1_ADDRESS, c.second),
                        page_server("page2", PAGE2_ADDRESS, c.third)};
        run_result r = run_one(s, plan);
        EXPECT_TRUE(exited_with(r, c.exit_code));
        EXPECT_TRUE(log_has_in_order(r, c.log));
        if (c.published != nullptr)
            EXPECT_TRUE(sent_update_for(r, c.published)) << r.update_bytes;
        else
            EXPECT_EQ(r.update_bytes, "");
        ASSERT_EQ(r.server_captures.size(), 2u);
        // Index 1 is page2, the third source in the list.
        EXPECT_EQ(!r.server_captures[1].empty(), c.third_asked);
    }
}

// Each service asked the question it answers, of the server named, in the family checked; the
// address it gives is the one published.
TEST_F(address_sources, each_dns_service_answers_in_both_families)
{
    struct service_case {
        const char *name;
        bool ipv6;
        // Points into the strings built just before the table, which must therefore live as long
        // as the cases do.
        const char *source;
        const char *service;
        std::vector<std::string> responder_args;
        const char *asker;    // the address the responder reports
        // The type is 1 for A, 16 for TXT and 28 for AAAA; the class is 1 for Internet and 3 for
        // Chaos. So "16 3 whoami.cloudflare" is a TXT question in the Chaos class.
        const char *question; // "TYPE CLASS NAME" as the responder saw it
        // More names for the hosts file, used to lead a service's own server name to the
        // responder.
        std::vector<std::pair<std::string, std::string>> hosts;
    };
    const std::string at_dns = std::string("@") + DNS_HOST;
    const std::string at_dns6 = std::string("@") + DNS6_HOST;
    const std::string opendns = "dns:opendns" + at_dns;
    const std::string google = "dns:google" + at_dns;
    // Names the server by its address, where the other sources use a host name or the service's
    // default.
    const std::string cloudflare = std::string("dns:cloudflare@") + DNS_ADDRESS;
    const std::string opendns6 = "dns:opendns" + at_dns6;
    const std::string google6 = "dns:google" + at_dns6;
    // The capitals are meant: service names are accepted in any case.
    const std::string cloudflare6 = "dns:CloudFlare" + at_dns6;
    const service_case cases[] = {
        {"opendns over IPv4",
         false,
         opendns.c_str(),
         "opendns",
         {},
         "203.0.113.31",
         "1 1 myip.opendns.com",
         {}},
        {"opendns's own server by its name",
         false,
         "dns:opendns",
         "opendns",
         {},
         "203.0.113.32",
         "1 1 myip.opendns.com",
         {{DNS_ADDRESS, "resolver1.opendns.com"}}},
        {"google over IPv4",
         false,
         google.c_str(),
         "google",
         {},
         "203.0.113.33",
         "16 1 o-o.myaddr.l.google.com",
         {}},
        {"google through a resolver: only the bare address",
         false,
         google.c_str(),
         "google",
         {"--client-subnet"},
         "203.0.113.34",
         "16 1 o-o.myaddr.l.google.com",
         {}},
        {"cloudflare at an address",
         false,
         cloudflare.c_str(),
         "cloudflare",
         {},
         "203.0.113.35",
         "16 3 whoami.cloudflare",
         {}},
        {"opendns over IPv6",
         true,
         opendns6.c_str(),
         "opendns",
         {},
         "2001:db8:31::1",
         "28 1 myip.opendns.com",
         {}},
        {"google over IPv6",
         true,
         google6.c_str(),
         "google",
         {},
         "2001:db8:33::1",
         "16 1 o-o.myaddr.l.google.com",
         {}},
        {"cloudflare over IPv6",
         true,
         cloudflare6.c_str(),
         "cloudflare",
         {},
         "2001:db8:35::1",
         "16 3 whoami.cloudflare",
         {}},
    };
    for (const service_case &c : cases) {
        SCOPED_TRACE(c.name);
        // IPV6: ONLY leaves the IPv4 check out, so the responder on the IPv6 address is the one
        // source of the run.
        std::string settings = c.ipv6 ? std::string("IPV6: ONLY\nCHECKIP6: ") + c.source + "\n"
                                      : std::string("CHECKIP: ") + c.source + "\n";
        scenario s = sources_scenario(settings);
        s.more_hosts.insert(s.more_hosts.end(), c.hosts.begin(), c.hosts.end());
        run_plan plan;
        // The built-in page is down, so a published address can have come only from the DNS
        // responder.
        plan.checkip = silent();
        plan.update = update_sim();
        plan.servers = {dns_server("dns", c.ipv6 ? DNS6_ADDRESS : DNS_ADDRESS, c.service, c.asker,
                                   c.responder_args)};
        run_result r = run_one(s, plan);
        EXPECT_TRUE(exited_with(r, 0));
        EXPECT_TRUE(log_has_in_order(
            r, {std::string(c.ipv6 ? "IPv6 Address = " : "IP Address = ") + c.asker, NORMAL_END}));
        EXPECT_NE(r.update_bytes.find(c.asker), std::string::npos) << r.update_bytes;
        EXPECT_TRUE(nowhere_in_output(r, DECOY));
        ASSERT_EQ(r.server_captures.size(), 1u);
        // Equal to a single line, so the question was asked once and had the right type, class and
        // name.
        EXPECT_EQ(r.server_captures[0], std::string(c.question) + "\n");
    }
}

// An answer that is not to the question asked is passed over, so only the server's own counts;
// one that is cut, broken or ambiguous is refused, and the next source is asked.
TEST_F(address_sources, hostile_dns_answers_are_passed_over_or_refused)
{
    struct hostile_case {
        const char *name;
        const char *behaviour;
        const char *published;
        std::vector<std::string> log;
        const char *asker = "203.0.113.41";
    };
    const std::string server = std::string("\"") + DNS_HOST + "\"";
    const std::string refused = "*** ERROR in dns_check() - the answer from " + server;
    // The private address differs from the other refusals: the answer itself is well formed and
    // gets logged, and it is may_publish_address() that turns it down. The list then goes on to
    // the page just the same.
    const hostile_case cases[] = {
        {"another ID first", "wrong-id", "203.0.113.41", {"IP Address = 203.0.113.41"}},
        {"another question first", "wrong-question", "203.0.113.41", {"IP Address = 203.0.113.41"}},
        {"another port first", "other-port", "203.0.113.41", {"IP Address = 203.0.113.41"}},
        {"two addresses",
         "second-answer",
         "203.0.113.42",
         {refused + " gives more than one address; it is refused.", "IP Address = 203.0.113.42"}},
        {"truncated",
         "truncated",
         "203.0.113.42",
         {refused + " was truncated; it is refused.", "IP Address = 203.0.113.42"}},
        {"malformed",
         "malformed",
         "203.0.113.42",
         {refused + " is malformed; it is refused.", "IP Address = 203.0.113.42"}},
        {"a private address",
         "honest",
         "203.0.113.42",
         {"IP Address = 192.168.1.7",
          "*** ERROR in may_publish_address() - 192.168.1.7 is not a public address; it is not "
          "sent (PRIVATE: YES allows a private one).",
          "IP Address = 203.0.113.42"},
         "192.168.1.7"},
    };
    for (const hostile_case &c : cases) {
        SCOPED_TRACE(c.name);
        // The page stands second, so it is reached only when the DNS source is given up.
        scenario s = sources_scenario(std::string("CHECKIP: dns:opendns@") + DNS_HOST + ", " +
                                      PAGE1_HOST + "\n");
        run_plan plan;
        plan.checkip = silent();
        plan.update = update_sim();
        plan.servers = {dns_server("dns", DNS_ADDRESS, "opendns", c.asker,
                                   {"--behaviour", c.behaviour, "--decoy", DECOY}),
                        page_server("page1", PAGE1_ADDRESS, "203.0.113.42")};
        run_result r = run_one(s, plan);
        EXPECT_TRUE(exited_with(r, 0));
        EXPECT_TRUE(log_has_in_order(r, c.log));
        EXPECT_TRUE(sent_update_for(r, c.published)) << r.update_bytes;
        // Looks in the log as well, since a forged address that was read but not sent would still
        // be a mistake.
        EXPECT_EQ(r.update_bytes.find(DECOY), std::string::npos);
        EXPECT_EQ(r.log_text.find(DECOY), std::string::npos);
    }
}

// The one silent server of the suite: two askings of three seconds each, then the outcome line.
TEST_F(address_sources, a_silent_dns_server_is_asked_twice_then_named)
{
    // A list of one source, so the outcome line names the source as it is written in the settings.
    scenario s = sources_scenario(std::string("CHECKIP: dns:google@") + DNS_HOST + "\n");
    run_plan plan;
    plan.checkip = silent();
    plan.update = update_sim();
    plan.servers = {
        dns_server("dns", DNS_ADDRESS, "google", "203.0.113.51", {"--behaviour", "silent"})};
    run_result r = run_one(s, plan);
    EXPECT_TRUE(exited_with(r, 1));
    EXPECT_TRUE(log_has_in_order(
        r, {"*** ERROR in dns_check() - no answer from " + std::string("\"") + DNS_HOST +
                "\" within 3 seconds, asked twice.",
            std::string("*** ERROR - no address from \"dns:google@") + DNS_HOST +
                "\": the server gave no answer within 3 seconds, asked twice" + NEXT_START,
            NORMAL_END}));
    EXPECT_EQ(r.update_bytes, "");
    ASSERT_EQ(r.server_captures.size(), 1u);
    // The second asking repeats the very same question.
    EXPECT_EQ(r.server_captures[0], repeated("16 1 o-o.myaddr.l.google.com\n", 2));
    // Two waits of 3000 ms make 6000 at the least. There is no upper limit, so a slow machine does
    // not fail the test.
    EXPECT_GE(r.elapsed_ms, 6000);
}

} // namespace

namespace
{

// The DNS check of an unchanged address is its question and its answer on loopback, the
// server's name found in /etc/hosts without a packet; the page's check is a TCP exchange.
TEST_F(address_sources, an_unchanged_check_by_dns_is_two_packets)
{
    // One way to check the address and the packets it may cost.
    struct packet_case {
        const char *name;
        std::string checkip;
        bool page;
        long most_packets; // both ends'
    };
    // The page's: the handshake, the request, the reply's two writes, their acknowledgements and
    // the closing handshake.
    const packet_case cases[] = {
        {"DNS", std::string("dns:opendns@") + DNS_HOST, false, 2},
        {"page", PAGE1_HOST, true, 13},
    };
    for (const packet_case &c : cases) {
        SCOPED_TRACE(c.name);
        scenario s = sources_scenario("CHECKIP: " + c.checkip + "\n");
        s.has_lastip = true;
        // The same address the servers give, so the agent finds no change and the packets counted
        // are those of the check alone.
        s.lastip = "203.0.113.61\n";
        run_plan plan;
        plan.checkip = silent();
        plan.update = update_sim();
        plan.servers = {c.page ? page_server("page1", PAGE1_ADDRESS, "203.0.113.61")
                               : dns_server("dns", DNS_ADDRESS, "opendns", "203.0.113.61")};
        run_result r = run_one(s, plan);
        EXPECT_TRUE(exited_with(r, 0));
        EXPECT_EQ(r.update_bytes, "");
        // A question and its answer at the least, whatever the source.
        EXPECT_GE(r.loopback_packets, 2);
        EXPECT_LE(r.loopback_packets, c.most_packets);
    }
}

} // namespace
