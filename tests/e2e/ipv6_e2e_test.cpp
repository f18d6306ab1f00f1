// IPV6: the AAAA record kept current beside the A record, by the real agent against simulated
// check and update hosts that listen on IPv6 test addresses in a private namespace.
#include "agent_run.h"

#include "endpoints.h"

#include <algorithm>
#include <csignal>
#include <cstring>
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
// Each setting in this string ends with a line feed, so a test can append further lines with a
// plain +. YES_SETTINGS + "PRIVATE: yes\n" gives three complete settings. Text added without its
// own line feed would run into whatever follows it.
const std::string YES_SETTINGS = std::string("IPV6: YES\nCHECKIP6: ") + CHECKIP6_HOST + "\n";

// The fixture gives the tests one path: ipv6_scenario() prepares the hosts and settings,
// both_checks() the plan of a start, and run() carries them out and hands back one result for each
// planned start. Tests adjust the scenario and plan between these calls, because run() reads them
// as they stand at that moment.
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
        // The first argument decides whether the agent stays. With 0 the start makes a single
        // check, and the expected lines say "next check at the next start". The interface watch
        // test replaces this text with one made from 1, and its lines say "next check in 1 hour".
        s.ini = settings_text(0, 0, extra);
        s.more_hosts = {{CHECKIP6_ADDRESS, CHECKIP6_HOST}};
        return s;
    }

    // Both check hosts answer with the addresses given and the update host with its default
    // answer. Callers then change single fields of the plan, such as the run flag of a check or
    // the whole update simulator, before they put it into the scenario's runs.
    static run_plan both_checks(const std::string &v4, const std::string &v6)
    {
        run_plan plan;
        plan.checkip = checkip_sim(v4);
        plan.checkip6 = checkip_sim(v6);
        plan.update = update_sim();
        return plan;
    }

    // run_scenario() reports a problem as text, and an empty string means that it went through.
    // EXPECT_EQ records a failure without leaving the function, so the results are resized to the
    // number of planned runs. Callers can then index run(s)[0] even after a failure, and read a
    // default result instead of running past the end.
    std::vector<run_result> run(scenario &s)
    {
        dirs.emplace_back(new scenario_dir);
        std::vector<run_result> results;
        EXPECT_EQ(run_scenario(s, *dirs.back(), results), "");
        results.resize(s.runs.size());
        return results;
    }

    // The directories stay alive until the fixture is destroyed, so a test that loops over its
    // cases keeps one for each case until its end. The vector holds pointers because its growth
    // then moves the pointers and leaves the directories where they are.
    std::vector<std::unique_ptr<scenario_dir>> dirs;
};

// The request expected at the IPv6 check host is the IPv4 one with the first occurrence of the
// host name exchanged, so the two checks are held to the same form. If the name were absent,
// find() would give npos and replace() would throw, which fails the test instead of comparing an
// unchanged request.
std::string checkip6_request()
{
    std::string request = checkip_request();
    request.replace(request.find(CHECKIP_HOST), strlen(CHECKIP_HOST), CHECKIP6_HOST);
    return request;
}

// These are objects of namespace scope because the case tables keep pointers from c_str(). The
// pointers stay valid as long as the strings live unchanged. The c_str() of a temporary in a table
// row would dangle once the row is built.
const std::string LINE6_NEW = std::string(NEW_IP6) + "\n";
const std::string LINE6_OLD = std::string(OLD_IP6) + "\n";

// What one start does with the last addresses it finds and the answers of the two checks.
TEST_F(ipv6_cycle, one_request_carries_both_families_whenever_either_changed)
{
    // A row gives the state before the start, which check hosts are up, and what must follow from
    // it. The last addresses are stored without their line feed, which the loop adds, while the
    // two "after" fields hold the whole text of the file, line feed included.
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
        // A family whose check failed was not confirmed: the check is tried again.
        int exit_code = 0;
    };
    const std::string next_start = "; next check at the next start.";
    // CHECKIP_HOST is joined to the neighbouring literals by the preprocessor's rules, so it must
    // be a macro for a string literal. CHECKIP6_HOST is an array and can't be joined that way. Its
    // name is therefore spelled out in the expected lines, and a change of the name has to be made
    // there too.
    const std::string check4_refused = "*** ERROR - no IPv4 address from \"" CHECKIP_HOST
                                       "\": the host refused the connection" +
                                       next_start;
    const std::string check6_refused =
        "*** ERROR - no IPv6 address from \"checkip6.kelvra.test\": the host refused the "
        "connection" +
        next_start;
    // Copied into the update as it stands, this line would end the myip value at the & and begin a
    // second hostname parameter. Its first part alone is a well-formed address, so the row also
    // shows that the line is judged as a whole and not by its beginning.
    const char evil[] = "1.2.3.4&hostname=evil.kv.test";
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
          check6_refused, "good 203.0.113.45,2001:db8:9::7", NORMAL_END},
         "203.0.113.45\n",
         LINE6_OLD.c_str(),
         1},
        {"IPv4 check failing, IPv6 changed",
         OLD_IP,
         OLD_IP6,
         false,
         true,
         std::string(OLD_IP) + "," + NEW_IP6,
         {check4_refused, "good 203.0.113.9,2001:db8:45::7", NORMAL_END},
         "203.0.113.9\n",
         LINE6_NEW.c_str(),
         1},
        {"IPv6 check failing, nothing known of IPv6",
         OLD_IP,
         nullptr,
         true,
         false,
         NEW_IP,
         {check6_refused, "No IPv6 address is known: the update carries the IPv4 address alone.",
          "good 203.0.113.45", NORMAL_END},
         "203.0.113.45\n",
         nullptr,
         1},
        // The other family confirmed is no confirmation of the one whose check failed.
        {"IPv6 check failing, IPv4 unchanged",
         NEW_IP,
         OLD_IP6,
         true,
         false,
         "",
         {check6_refused, NORMAL_END},
         "203.0.113.45\n",
         LINE6_OLD.c_str(),
         1},
        {"IPv4 check failing, IPv6 unchanged",
         OLD_IP,
         NEW_IP6,
         false,
         true,
         "",
         {check4_refused, NORMAL_END},
         "203.0.113.9\n",
         LINE6_NEW.c_str(),
         1},
        {"both checks failing",
         OLD_IP,
         OLD_IP6,
         false,
         false,
         "",
         {check4_refused, check6_refused, NORMAL_END},
         "203.0.113.9\n",
         LINE6_OLD.c_str(),
         1},
        // Only a dotted quad of LASTIP.TXT goes into a request; the line itself stays.
        {"IPv4 check failing, LASTIP.TXT holding no address",
         evil,
         OLD_IP6,
         false,
         true,
         NEW_IP6,
         {check4_refused, "No IPv4 address is known: the update carries the IPv6 address alone.",
          "good 2001:db8:45::7", NORMAL_END},
         "1.2.3.4&hostname=evil.kv.test\n",
         LINE6_NEW.c_str(),
         1},
    };
    for (const family_case &c : cases) {
        SCOPED_TRACE(c.name);
        scenario s = ipv6_scenario(YES_SETTINGS);
        // The flag tells a missing file from one with text in it. The same test for nullptr guards
        // the conversion below, since building a std::string from a null pointer is undefined.
        s.has_lastip = c.lastip != nullptr;
        s.lastip = c.lastip != nullptr ? std::string(c.lastip) + "\n" : "";
        s.has_lastip6 = c.lastip6 != nullptr;
        s.lastip6 = c.lastip6 != nullptr ? std::string(c.lastip6) + "\n" : "";
        run_plan plan = both_checks(NEW_IP, NEW_IP6);
        // A check host that doesn't run leaves its port closed, and the agent finds the connection
        // refused. The name still resolves, so these rows are about a host that is down and not
        // about a missing record.
        plan.checkip.run = c.checkip4_runs;
        plan.checkip6.run = c.checkip6_runs;
        s.runs = {plan};
        run_result r = run(s)[0];
        EXPECT_TRUE(exited_with(r, c.exit_code));
        EXPECT_TRUE(log_has_in_order(r, c.log));
        if (c.checkip6_runs) {
            EXPECT_EQ(r.checkip6_bytes, checkip6_request());
        }
        // An empty myip in the row means that the update host must receive no byte at all.
        // Otherwise the whole request is compared, so an extra parameter or a second request fails
        // the row as well.
        EXPECT_EQ(r.update_bytes, c.myip.empty() ? "" : update_request(update_path(c.myip)));
        EXPECT_TRUE(lastip_is(r, c.lastip_after));
        EXPECT_EQ(r.lastip6_exists, c.lastip6_after != nullptr);
        if (c.lastip6_after != nullptr) {
            EXPECT_EQ(r.lastip6, c.lastip6_after);
        }
    }
}

// The IPv6 check publishes only a global unicast address (a unique-local one too with PRIVATE
// YES), over IPv6 alone, and its failures stay in its own family.
TEST_F(ipv6_cycle, the_ipv6_check_keeps_to_its_family)
{
    // A row describes one answer of the IPv6 check. The field why also works as the switch for the
    // outcome: when it is empty the address was accepted and the exit code is 0, and when it has
    // text the exit code is 1 and an outcome line with that text is expected.
    struct lock_case {
        const char *name;
        std::string page_address;
        bool aaaa_record;
        std::string settings;
        std::vector<std::string> lines; // after the IPv4 address, before the update's answer
        std::string sent6;              // the IPv6 address the update carries
        // When the IPv6 address is not sent: why the family's outcome line says it has none.
        std::string why;
    };
    const std::string refused_private = "*** ERROR in may_publish_address() - fd00:1::2 is not a "
                                        "public address; it is not sent (PRIVATE: YES allows a "
                                        "private one).";
    // The rows with fd00:1::2 differ in the PRIVATE setting alone: absent and "no" refuse the
    // address, "yes" lets it through. A link-local address stays refused even with PRIVATE YES,
    // and its message then lacks the hint about that setting. In the last row the page would give
    // a good address, but the check host has no AAAA record, so the page is not fetched.
    const lock_case cases[] = {
        {"IPv4-mapped answer",
         "::ffff:203.0.113.45",
         true,
         "",
         {"IPv6 Address = ::ffff:203.0.113.45", "*** ERROR in may_publish_address() - "
                                                "::ffff:203.0.113.45 is not a public address; "
                                                "it is not sent."},
         OLD_IP6,
         "the page holds none"},
        {"unique-local answer",
         "fd00:1::2",
         true,
         "",
         {"IPv6 Address = fd00:1::2", refused_private},
         OLD_IP6,
         "the page holds none"},
        {"unique-local answer, PRIVATE NO",
         "fd00:1::2",
         true,
         "PRIVATE: no\n",
         {"IPv6 Address = fd00:1::2", refused_private},
         OLD_IP6,
         "the page holds none"},
        {"unique-local answer, PRIVATE YES",
         "fd00:1::2",
         true,
         "PRIVATE: yes\n",
         {"IPv6 Address = fd00:1::2"},
         "fd00:1::2",
         ""},
        {"link-local answer, PRIVATE YES",
         "fe80::1",
         true,
         "PRIVATE: YES\n",
         {"IPv6 Address = fe80::1",
          "*** ERROR in may_publish_address() - fe80::1 is not a public address; it is not sent."},
         OLD_IP6,
         "the page holds none"},
        {"an A record but no AAAA record",
         NEW_IP6,
         false,
         "",
         {"*** ERROR in connect_socket() - no IPv6 (AAAA) record for \"checkip6.kelvra.test\"."},
         OLD_IP6,
         "the name has no DNS record"},
    };
    for (const lock_case &c : cases) {
        SCOPED_TRACE(c.name);
        scenario s = ipv6_scenario(YES_SETTINGS + c.settings);
        // The list is assigned anew, not extended, so that the name loses its IPv6 address and
        // keeps an IPv4 one alone. Were the AAAA record still there, the check would succeed and
        // the row would prove nothing.
        if (!c.aaaa_record)
            s.more_hosts = {{"127.0.0.2", CHECKIP6_HOST}};
        // The last IPv4 address is an old one in each row, so the IPv4 check alone makes an update
        // due. That update then shows which IPv6 address the agent is willing to send: the one
        // just found, or 2001:db8:9::7 from the file when the answer was refused.
        s.has_lastip = true;
        s.lastip = std::string(OLD_IP) + "\n";
        s.has_lastip6 = true;
        s.lastip6 = LINE6_OLD;
        s.runs = {both_checks(NEW_IP, c.page_address)};
        run_result r = run(s)[0];
        // Without its IPv6 address confirmed, the cycle is tried again at the next check.
        EXPECT_TRUE(exited_with(r, c.why.empty() ? 0 : 1));
        // The expected log is put together in the order of the cycle: the IPv4 address, what the
        // IPv6 check said, the outcome line if that check gave nothing, the provider's answer, the
        // end. For fd00:1::2 with PRIVATE YES there is no outcome line, and the answer follows the
        // address directly.
        std::vector<std::string> lines = {std::string("IP Address = ") + NEW_IP};
        lines.insert(lines.end(), c.lines.begin(), c.lines.end());
        if (!c.why.empty())
            lines.push_back("*** ERROR - no IPv6 address from \"checkip6.kelvra.test\": " + c.why +
                            "; next check at the next start.");
        lines.push_back("good 203.0.113.45," + c.sent6);
        lines.push_back(NORMAL_END);
        EXPECT_TRUE(log_has_in_order(r, lines));
        EXPECT_EQ(r.update_bytes, update_request(update_path(std::string(NEW_IP) + "," + c.sent6)));
        // The file must agree with what was sent. After a refused answer that is the old address
        // again, so a refused one doesn't reach LASTIP6.TXT either.
        EXPECT_EQ(r.lastip6, c.sent6 + "\n");
    }
}

// The IPv6 check's page gives one whole address or none, wherever its pieces end, and a hostile
// page costs time in proportion to its length: 4 MB of "1:" in four chunks takes well under a
// second, where it once took minutes past the exchange's deadline.
TEST_F(ipv6_cycle, the_ipv6_check_page_gives_one_whole_address_or_none)
{
    struct page_case {
        const char *name;
        std::string page;
        std::vector<std::string> framing;
        const char *sent; // nullptr: the page holds none
    };
    // The line comes in pieces of 2047 bytes: the first ends right after "2001:db8:1:2::12".
    const std::string long_line = std::string(2030, 'X') + " 2001:db8:1:2::1234\n";
    // In the first row 2030 letters and a space take 2031 bytes, and the 16 characters of
    // "2001:db8:1:2::12" fill the piece of 2047. That beginning is a valid address itself, so the
    // agent has to wait for the "34" of the next piece. Likewise eight of the nine groups would
    // pass as an address, and "a::bef" in "a::before" is all hex digits and colons. For the large
    // pages, 2 bytes repeated 2000000 times make 4000000, which is four chunks of 1000000.
    const page_case cases[] = {
        {"address cut by the end of a piece",
         long_line,
         {"--framing", "close"},
         "2001:db8:1:2::1234"},
        {"nine groups", "ffff:2001:db8:1:2:3:4:5:6\n", {"--framing", "length"}, nullptr},
        {"two double colons", "2001:db8:1::2::2001:db8::99\n", {"--framing", "chunked"}, nullptr},
        {"CSS before the address",
         "a::before { content: '>' }\n2001:db8::5\n",
         {"--framing", "length"},
         "2001:db8::5"},
        {"two colons that part words before the address",
         "Home :: address check\n2001:db8::6\n",
         {"--framing", "close"},
         "2001:db8::6"},
        {"4 MB of \"1:\" in four chunks",
         "1:",
         {"--framing", "chunked", "--repeat-body", "2000000", "--chunk-bytes", "1000000"},
         nullptr},
        {"1 MB of \"1:\" by its length",
         "1:",
         {"--framing", "length", "--repeat-body", "500000"},
         nullptr},
    };
    // A build with sanitizers runs slower and gets five times the limit. The plan's timeout of
    // 20000 ms lies above both limits, so that a slow run is judged by the elapsed time measured
    // below.
    const long limit_ms = SANITIZED_BUILD ? 10000 : 2000;
    for (const page_case &c : cases) {
        SCOPED_TRACE(c.name);
        // With ONLY there is no IPv4 result that could make an update due or give the start
        // something to send. The exit code, the request and the log therefore depend on what was
        // read from this page.
        scenario s = ipv6_scenario(std::string("IPV6: ONLY\nCHECKIP6: ") + CHECKIP6_HOST + "\n");
        s.files = {{"page6.txt", c.page}};
        run_plan plan = both_checks(NEW_IP, NEW_IP6);
        // The arguments are appended to those checkip_sim() has set, so they add to the
        // simulator's command line without replacing it. The page comes from the file named here,
        // which s.files places in the scenario's directory.
        plan.checkip6.args.insert(plan.checkip6.args.end(), {"--body-file", "page6.txt"});
        plan.checkip6.args.insert(plan.checkip6.args.end(), c.framing.begin(), c.framing.end());
        plan.timeout_ms = 20000;
        s.runs = {plan};
        run_result r = run(s)[0];
        EXPECT_LE(r.elapsed_ms, limit_ms);
        // A page without a whole address must leave no trace of a partial one: no "IPv6 Address ="
        // line anywhere in the output, no update request, and exit code 1. The continue is needed
        // because the checks after this branch build strings from c.sent, which is null here.
        if (c.sent == nullptr) {
            EXPECT_TRUE(exited_with(r, 1));
            EXPECT_TRUE(nowhere_in_output(r, "IPv6 Address ="));
            EXPECT_TRUE(
                log_has_in_order(r, {"*** ERROR - no address from \"checkip6.kelvra.test\": "
                                     "the page holds none; next check at the next start.",
                                     NORMAL_END}));
            EXPECT_EQ(r.update_bytes, "");
            continue;
        }
        EXPECT_TRUE(exited_with(r, 0));
        EXPECT_TRUE(log_has_in_order(r, {std::string("IPv6 Address = ") + c.sent, NORMAL_END}));
        EXPECT_EQ(r.update_bytes, update_request(update_path(c.sent)));
        EXPECT_EQ(r.lastip6, std::string(c.sent) + "\n");
    }
}

// The ways to hand the IPv6 address to the provider: beside the IPv4 one in a parameter of its
// own, alone in myip, or alone in its own parameter. With ONLY the IPv4 check host is up and ready
// to answer, but must not be asked. The setting's word is taken in lower case too, as the last row
// shows.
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
        // The six characters "&myip=" go and the & after them stays, as it begins the next
        // parameter. So "&myip=&ipv6=2001:db8:45::7" becomes "&ipv6=2001:db8:45::7". In the other
        // rows myip has a value, nothing is found, and the path is left alone.
        if (empty_myip != std::string::npos)
            path.erase(empty_myip, 6);
        EXPECT_EQ(r.update_bytes, update_request(path));
        EXPECT_EQ(r.lastip6, LINE6_NEW);
    }
}

// A host name of the length given, in labels of at most 60 characters, beginning with head.
std::string long_name(const std::string &head, size_t length)
{
    std::string name = head;
    // Each round adds a dot and a label that fills what is left, up to 60 characters. For "mx" and
    // 127 the length goes from 2 to 63, to 124, and with a last label of 2 to 127. The subtraction
    // can't wrap, since the loop runs only while the name is shorter than the length. A label gets
    // at least one character, and the final substr() cuts off what that may add too much.
    while (name.size() < length) {
        size_t label = std::min<size_t>(60, length - name.size() - 1);
        name += "." + std::string(std::max<size_t>(label, 1), 'q');
    }
    return name.substr(0, length);
}

// The longest value a key takes: "KEY:VALUE" and the line feed fill the line as it is read.
size_t longest_value(const std::string &key)
{
    // The two ones are the colon and the line feed. For SERVER this leaves 255 - 1 - 6 - 1 = 247
    // characters, for CHECKIP 246 and for HOSTNAME 245. No room is counted for a space after the
    // colon, so a setting that uses this length must be written without one.
    return 255 - 1 - key.size() - 1;
}

// Every setting at the longest the agent takes, both addresses at their longest: the update
// goes out whole, and the provider takes it.
TEST_F(ipv6_cycle, the_longest_settings_send_the_request_whole)
{
    // These are the longest written forms of their kind: 15 characters for four groups of three
    // digits with their dots, and 39 for eight groups of four hex digits with their colons and no
    // zeros that could be shortened.
    const char address4[] = "198.151.200.250";
    const char address6[] = "2a01:4f8a:1234:5678:9abc:def0:1234:5678";
    const std::string user(127, 'u');
    const std::string password(127, 'P');
    const std::string system(15, 'S');
    const std::string mx = long_name("mx", 127);
    const std::string parameter(32, 'p');
    const std::string server = long_name("update", longest_value("SERVER"));
    const std::string checkip = long_name("checkip", longest_value("CHECKIP"));
    std::string rest;
    for (int i = 1; i < 20; i++)
        rest += ",h" + std::to_string(i) + ".kv.test";
    std::string first_name = "h0.kv.test";
    // The first of the 20 names is stretched so that the list fills the line exactly. The other 19
    // with their commas take 219 characters and "h0.kv.test" takes 10, so 245 - 219 - 10 = 16
    // letters go in after the h. The list must stay within that length, because the unsigned
    // subtraction would wrap and insert() would throw.
    first_name.insert(1, longest_value("HOSTNAME") - rest.size() - first_name.size(), 'x');
    const std::string names = first_name + rest;
    std::string answer;
    // The provider answers with one line for each host name, so 20 names need 20 lines of "good".
    // The number has to follow the number of names built above.
    for (int i = 0; i < 20; i++)
        answer += "good\n";
    // HOSTNAME, SERVER and CHECKIP have no space after the colon, because their values were sized
    // to fill the line without it. The shorter settings may keep theirs. A space added to one of
    // the three would push its line past the length it was built for.
    scenario s =
        ipv6_scenario(YES_SETTINGS + "USERID: " + user + "\nPASSWORD: " + password +
                      "\nSYSTEM: " + system + "\nHOSTNAME:" + names + "\nMX: " + mx +
                      "\nWILDCARD: " + std::string(7, 'W') + "\nBACKMX: " + std::string(7, 'B') +
                      "\nOFFLINE: " + std::string(3, 'O') + "\nIPV6PARAM: " + parameter +
                      "\nSERVER:" + server + "\nCHECKIP:" + checkip + "\nTLS: NO\n");
    // The long names replace the usual hosts of the update and the IPv4 check, so they need
    // entries of their own to be found. The IPv6 check host keeps the entry that ipv6_scenario()
    // made.
    s.more_hosts.push_back({"127.0.0.3", server});
    s.more_hosts.push_back({"127.0.0.2", checkip});
    s.files = {{"answer.txt", answer}};
    run_plan plan = both_checks(address4, address6);
    plan.update = update_sim({"--user", user, "--password", password, "--body-file", "answer.txt"});
    s.runs = {plan};
    run_result r = run(s)[0];
    EXPECT_TRUE(exited_with(r, 0));
    const std::string path = "/nic/update?system=" + system + "&hostname=" + names +
                             "&myip=" + address4 + "&" + parameter + "=" + address6 +
                             "&wildcard=" + std::string(7, 'W') + "&mx=" + mx +
                             "&backmx=" + std::string(7, 'B') + "&offline=" + std::string(3, 'O');
    // The request is compared up to the Authorization header, which leaves the encoded user and
    // password out of the expected text. A cut anywhere in the path or the host name still shows.
    // If the header were missing, find() would give npos, substr() the whole request, and the
    // comparison would fail.
    EXPECT_EQ(r.update_bytes.substr(0, r.update_bytes.find("\r\nAuthorization: Basic ")),
              "GET " + path + " HTTP/1.0\r\nHost: " + server);
    EXPECT_EQ(r.checkip_bytes.substr(0, r.checkip_bytes.find("\r\nUser-Agent: ")),
              "GET / HTTP/1.0\r\nHost: " + checkip);
    EXPECT_TRUE(log_has_in_order(r, {std::string("IP Address = ") + address4,
                                     std::string("IPv6 Address = ") + address6, NORMAL_END}));
    EXPECT_TRUE(lastip_is(r, (std::string(address4) + "\n").c_str()));
    EXPECT_EQ(r.lastip6, std::string(address6) + "\n");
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
    // In the first row the name has records of both families and ONLY must choose IPv6. In the
    // second it has the AAAA record alone, so YES, which would otherwise go over IPv4, has to use
    // IPv6. In both the simulated host listens on IPv6, so a request that arrives proves the
    // family.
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

// The host in brackets, as the Host header names an IPv6 address, in place of the named one.
std::string asked_of_address(std::string request, const std::string &named, const char *address)
{
    // The whole header line with its line breaks is searched for, so the name is exchanged in the
    // Host header and not where it might stand elsewhere in the request. A request without that
    // line makes replace() throw. The request is taken by value, and the caller's copy stays as it
    // was.
    const std::string line = "\r\nHost: " + named + "\r\n";
    request.replace(request.find(line), line.size(),
                    std::string("\r\nHost: [") + address + "]\r\n");
    return request;
}

// SERVER, or CHECKIP6, given as an IPv6 address: connected to as written, named in brackets in
// the Host header, and over TLS checked against the certificate's addresses.
TEST_F(ipv6_cycle, an_ipv6_address_as_a_host_is_connected_to_and_certified_as_written)
{
    struct server_case {
        const char *name;
        const char *tls_word;           // nullptr: plain HTTP
        bool certified;                 // the certificate holds the address beside the names
        bool check6_by_address = false; // CHECKIP6 names its host by its address too
    };
    const server_case cases[] = {
        {"plain", nullptr, false},
        {"plain, the IPv6 check too", nullptr, false, true},
        {"TLS, the address certified", "YES", true},
        {"TLS, only the names certified", "YES", false},
    };
    for (const server_case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string extra = std::string("IPV6: YES\nCHECKIP6: ") +
                            (c.check6_by_address ? CHECKIP6_ADDRESS : CHECKIP6_HOST) +
                            "\nSERVER: " + UPDATE6_ADDRESS + "\n";
        extra += std::string("TLS: ") + (c.tls_word != nullptr ? c.tls_word : "NO") + "\n";
        scenario s = ipv6_scenario(extra);
        // An old IPv4 address makes an update due in each row, and gives the refused one a line
        // that must still be in LASTIP.TXT afterwards.
        s.has_lastip = true;
        s.lastip = std::string(OLD_IP) + "\n";
        run_plan plan = both_checks(NEW_IP, NEW_IP6);
        // The update host listens on its IPv6 address and its name gets no IPv4 entry, so the
        // request can arrive only by way of the address written in SERVER.
        plan.update_over_ipv6 = true;
        plan.map_update_host = false;
        // Both TLS rows use the same authority, which the agent is told to trust, and the same
        // names in the certificate. They differ just in whether the certificate also holds the
        // IPv6 address, so a refusal in the second can come from nothing but the missing address.
        // The port becomes 443 because TLS is on.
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
        std::string request =
            asked_of_address(update_request(update_path(both)), UPDATE_HOST, UPDATE6_ADDRESS);
        EXPECT_EQ(r.checkip6_bytes,
                  c.check6_by_address
                      ? asked_of_address(checkip6_request(), CHECKIP6_HOST, CHECKIP6_ADDRESS)
                      : checkip6_request());
        // The field certified counts only together with TLS: the plain rows have it false and
        // still succeed. On a refusal no byte of the request may reach the host, as it would carry
        // the user's credentials, and the old address stays on file so that the update remains
        // due.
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

// The last IPv6 address may be written only once the provider has answered. The first start finds
// 2001:db8:45::7 but its update host stays silent, so LASTIP6.TXT must still hold 2001:db8:9::7.
// The second start then sees a difference and sends again. The IPv4 address is unchanged
// throughout, which leaves the IPv6 one as the sole reason for both updates.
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
    // A kernel without the dummy type gets a veth pair instead, and the error of the first attempt
    // is hidden because it is expected there. The link has to exist before it is set up, and both
    // come before the addresses.
    std::vector<std::string> commands = {
        "ip link add dum0 type dummy 2>/dev/null || ip link add dum0 type veth peer name dum1",
        "ip link set dum0 up"};
    // The text is placed in the middle of the command, so an entry may bring options with it, such
    // as "2001:db8:45::3/64 preferred_lft 0" or a peer. With nodad the kernel skips duplicate
    // address detection, and the address is usable at once instead of being tentative when the
    // agent looks.
    for (const std::string &address : addresses)
        commands.push_back("ip -6 addr add " + address + " dev dum0 nodad");
    return commands;
}

// 499 dynamic addresses in 2001:db8:46::/64 at once; the kernel lists the newest first.
const char MANY_DYNAMIC[] =
    "i=1; while [ $i -lt 500 ]; do printf 'addr add 2001:db8:46::%x/64 dev dum0 nodad "
    "valid_lft 900 preferred_lft 600\n' $i; i=$((i+1)); done | ip -6 -batch -";

// With an interface as the source the agent picks among the addresses the kernel lists.
// Unique-local ones and those with a preferred lifetime of 0 are left out, a permanent one goes
// before a dynamic one, and among dynamic ones the published address is kept.
TEST_F(ipv6_cycle, the_interface_source_publishes_its_stable_address)
{
    struct interface_case {
        const char *name;
        std::vector<std::string> addresses;
        std::string lastip6; // "": none published yet
        std::string myip;    // "": no update is due
        std::vector<std::string> log;
        int exit_code;
        const char *more_commands;
    };
    // In the first row ::3 is deprecated, fd00:2::1 is unique-local and ::99 has a limited
    // lifetime, which leaves ::7. In the row with lifetimes of 300 and 600 seconds, ::7 is kept
    // because it was published before, though ::99 lasts longer. This keeps the record from moving
    // back and forth as lifetimes are renewed.
    const interface_case cases[] = {
        {"the permanent one",
         {"2001:db8:45::7/64", "2001:db8:45::3/64 preferred_lft 0", "fd00:2::1/64",
          "2001:db8:45::99/64 valid_lft 900 preferred_lft 600"},
         "",
         std::string(NEW_IP) + ",2001:db8:45::7",
         {"IPv6 Address = 2001:db8:45::7", "good 203.0.113.45,2001:db8:45::7", NORMAL_END},
         0,
         nullptr},
        {"nothing usable",
         {"2001:db8:45::3/64 preferred_lft 0", "fd00:2::1/64"},
         "",
         NEW_IP,
         {"No usable IPv6 address on \"dum0\": no IPv6 address this cycle.",
          "*** ERROR - no IPv6 address from \"dum0\": the interface has no stable global IPv6 "
          "address; next check at the next start.",
          "No IPv6 address is known: the update carries the IPv4 address alone.",
          "good 203.0.113.45", NORMAL_END},
         1,
         nullptr},
        {"no interface of the name",
         {},
         "",
         NEW_IP,
         {"*** ERROR - no IPv6 address from \"dum0\": there is no interface of that name; next "
          "check at the next start.",
          "No IPv6 address is known: the update carries the IPv4 address alone.",
          "good 203.0.113.45", NORMAL_END},
         1,
         nullptr},
        {"a point-to-point address: its own end, not the peer's",
         {"2001:db8:45::1 peer 2001:db8:45::2"},
         "",
         std::string(NEW_IP) + ",2001:db8:45::1",
         {"IPv6 Address = 2001:db8:45::1", "good 203.0.113.45,2001:db8:45::1", NORMAL_END},
         0,
         nullptr},
        {"the published one stays though another lives longer",
         {"2001:db8:45::7/64 valid_lft 900 preferred_lft 300",
          "2001:db8:45::99/64 valid_lft 900 preferred_lft 600"},
         "2001:db8:45::7",
         "",
         {"IPv6 Address = 2001:db8:45::7", NORMAL_END},
         0,
         nullptr},
        {"a permanent one outranks the published dynamic one",
         {"2001:db8:45::7/64 valid_lft 900 preferred_lft 300", "2001:db8:45::99/64"},
         "2001:db8:45::7",
         std::string(NEW_IP) + ",2001:db8:45::99",
         {"IPv6 Address = 2001:db8:45::99", "good 203.0.113.45,2001:db8:45::99", NORMAL_END},
         0,
         nullptr},
        {"every address is read: the permanent one listed last of 500",
         {"2001:db8:45::7/64"},
         "",
         std::string(NEW_IP) + ",2001:db8:45::7",
         {"IPv6 Address = 2001:db8:45::7", "good 203.0.113.45,2001:db8:45::7", NORMAL_END},
         0,
         MANY_DYNAMIC},
    };
    for (const interface_case &c : cases) {
        SCOPED_TRACE(c.name);
        scenario s = ipv6_scenario("IPV6: YES\nADDRESS6: INTERFACE dum0\n");
        if (!c.addresses.empty())
            s.namespace_commands = interface_with(c.addresses);
        // These commands come after the permanent address was added. As the kernel lists the
        // newest first, that address ends up last, behind 499 others, and an agent that stopped
        // after the first part of the list would publish a dynamic one.
        if (c.more_commands != nullptr)
            s.namespace_commands.push_back(c.more_commands);
        // Both files exist or neither does. With both, the IPv4 address on file equals the one
        // found, so the IPv6 address alone decides whether an update is due. With neither, the
        // start has nothing published yet and an update is due in any case.
        s.has_lastip = !c.lastip6.empty();
        s.lastip = std::string(NEW_IP) + "\n";
        s.has_lastip6 = !c.lastip6.empty();
        s.lastip6 = c.lastip6 + "\n";
        run_plan plan = both_checks(NEW_IP, NEW_IP6);
        s.runs = {plan};
        run_result r = run(s)[0];
        EXPECT_TRUE(exited_with(r, c.exit_code));
        EXPECT_EQ(r.checkip6_bytes, "") << "no IPv6 check with the interface as the source";
        EXPECT_EQ(r.update_bytes, c.myip.empty() ? "" : update_request(update_path(c.myip)));
        EXPECT_TRUE(log_has_in_order(r, c.log));
    }
}

// Between cycles the agent listens for the interface's address and link events with no timer:
// no thread wakes while nothing changes, and a change of the address to publish is published
// within 2 seconds, wherever the interface is, or comes back.
TEST_F(ipv6_cycle, a_changed_interface_address_is_published_within_seconds)
{
    const std::string both45 = std::string(NEW_IP) + ",2001:db8:45::7";
    const std::string both46 = std::string(NEW_IP) + ",2001:db8:46::7";
    const std::string CHANGED = "The IPv6 address of \"dum0\" changed: the next cycle runs now.";
    const std::string MISSING = "*** ERROR - no IPv6 address from \"dum0\": there is no interface "
                                "of that name; next check in 1 hour.";
    const std::vector<std::string> make_dum0 = {"ip link add dum0 type veth peer name dum1",
                                                "ip link set dum0 up"};
    // The commands in set_up run before the agent starts, and those in commands while it sleeps
    // after its first cycle. idle_ms is the quiet time before the latter, during which the threads
    // are watched; with 0 that comparison is left out.
    struct watch_case {
        const char *name;
        std::vector<std::string> set_up;
        std::string first; // what the first update's myip carries
        std::vector<std::string> first_log;
        std::vector<std::string> commands;
        int idle_ms;
    };
    // Each row ends with 2001:db8:46::7 as the address to publish, so one expected ending serves
    // them all. Deleting and making dum0 again gives it a new index, which a watch tied to the old
    // index would miss. In the last row the preferred lifetimes go from 600 and 300 to 800 for
    // ::99, 850 for ::7 and 900 for ::99. The lead changes each time, yet the published ::7 must
    // stay until the permanent address appears.
    const watch_case cases[] = {
        {"renumbered",
         interface_with({"2001:db8:45::7/64"}),
         both45,
         {"IPv6 Address = 2001:db8:45::7"},
         {"ip -6 addr add 2001:db8:46::7/64 dev dum0 nodad",
          "ip -6 addr del 2001:db8:45::7/64 dev dum0"},
         1000},
        // Said once, by the cycle's outcome line; the watch that follows looks on in silence.
        {"missing at start-up, then made",
         {},
         NEW_IP,
         {MISSING, "No IPv6 address is known: the update carries the IPv4 address alone."},
         {make_dum0[0], make_dum0[1], "ip -6 addr add 2001:db8:46::7/64 dev dum0 nodad"},
         1000},
        {"made again under a new index",
         {make_dum0[0], make_dum0[1], "ip -6 addr add fd00:5::1/64 dev dum0 nodad"},
         NEW_IP,
         {"No usable IPv6 address on \"dum0\": no IPv6 address this cycle."},
         {"ip link del dum0", make_dum0[0], make_dum0[1],
          "ip -6 addr add 2001:db8:46::7/64 dev dum0 nodad"},
         0},
        // Each refresh in turn lengthens the other address's lifetime past the published one's;
        // nor does another interface's address count. Only the permanent one makes a change.
        {"lifetimes refreshed in turn, then a permanent address",
         interface_with({"2001:db8:45::7/64 valid_lft 900 preferred_lft 600",
                         "2001:db8:45::99/64 valid_lft 900 preferred_lft 300"}),
         both45,
         {"IPv6 Address = 2001:db8:45::7"},
         {"ip -6 addr change 2001:db8:45::99/64 dev dum0 nodad valid_lft 900 preferred_lft 800",
          "ip -6 addr change 2001:db8:45::7/64 dev dum0 nodad valid_lft 900 preferred_lft 850",
          "ip -6 addr change 2001:db8:45::99/64 dev dum0 nodad valid_lft 900 preferred_lft 900",
          "ip link add oth0 type veth peer name oth1",
          "ip -6 addr add 2001:db8:47::1/64 dev oth0 nodad",
          "ip -6 addr add 2001:db8:46::7/64 dev dum0 nodad"},
         0},
    };
    for (const watch_case &c : cases) {
        SCOPED_TRACE(c.name);
        scenario s = ipv6_scenario("");
        // This replaces the settings made by ipv6_scenario(), whose hosts are kept. The first
        // argument of 1 keeps the agent running with an hour between checks, so an update seconds
        // after the commands can't come from the regular schedule.
        s.ini = settings_text(1, 0, "IPV6: YES\nADDRESS6: INTERFACE dum0\n");
        s.namespace_commands = c.set_up;
        run_plan plan = both_checks(NEW_IP, NEW_IP6);
        plan.stop_signal = SIGTERM;
        plan.moment = stop_moment::sleeping;
        plan.at_rest = true;
        plan.watching_address = true;
        plan.idle_ms = c.idle_ms;
        plan.commands_at_moment = c.commands;
        // The stop signal waits for the answer to the second update. Sent earlier, it could end
        // the agent before the change was published. Stopped in this way the agent exits with 8.
        plan.signal_when_logged = "good " + both46;
        s.runs = {plan};
        run_result r = run(s)[0];
        EXPECT_TRUE(exited_with(r, 8));
        if (!THREAD_SANITIZED && c.idle_ms > 0) {
            // Two empty readings would compare equal, so the first is required to hold something
            // before the two are compared.
            EXPECT_NE(r.threads_at_moment, "");
            EXPECT_EQ(r.threads_before_commands, r.threads_at_moment) << "a thread woke while idle";
        }
        // The lower limit matters as much as the upper one: a negative time would pass the check
        // for less than 2000 ms on its own.
        EXPECT_GE(r.commands_to_logged_ms, 0);
        EXPECT_LT(r.commands_to_logged_ms, 2000);
        std::vector<std::string> log = c.first_log;
        for (const std::string &line :
             {"good " + c.first, CHANGED, std::string("IPv6 Address = 2001:db8:46::7"),
              "good " + both46})
            log.push_back(line);
        EXPECT_TRUE(log_has_in_order(r, log));
        // A missing interface is reported by the cycle that first finds it so, and not again while
        // the agent watches for it. Rows that start with an interface must not log this line at
        // all, not even while dum0 is deleted and made again.
        EXPECT_EQ(std::count(r.log.begin(), r.log.end(), MISSING), c.set_up.empty() ? 1 : 0);
        EXPECT_EQ(std::count(r.log.begin(), r.log.end(), CHANGED), 1);
        // The bytes received are the two requests one after the other and nothing else. An update
        // set off by a renewed lifetime or by the address of oth0 would add a third and fail the
        // comparison.
        EXPECT_EQ(r.update_bytes,
                  update_request(update_path(c.first)) + update_request(update_path(both46)));
    }
}

// The hosts are up and would answer, so it is the settings that must stop the start before
// anything is asked or written. The rows are YES without a source for the address, a word that
// IPV6 doesn't know, and a parameter name whose & would split the query in two.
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
