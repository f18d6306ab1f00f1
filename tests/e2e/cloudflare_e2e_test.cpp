// The API path end to end: the agent, built from this tree, with PROVIDER: cloudflare, against
// the API's stand-in over TLS: the calls each cycle makes, the record it leaves, what it keeps.
#include "agent_run.h"

#include <ostream>
#include <regex>

namespace
{

using namespace e2e;

// Goes both into the PASSWORD setting and to the simulator's --password, so the two agree unless a
// case appends a second --password. The tests also search the agent's output for this text.
const char TOKEN[] = "Yq3vFJ_apiTokenForTests_0b9d";
const char API_HOST[] = "api.cloudflare.com";
// The ID that zones_file() gives to example.com; SUB_ZONE below is the one of lab.example.com.
const char ZONE[] = "023e105f4ecef8ad9ca31a8372d0c353";
const char SUB_ZONE[] = "7c5dae5552338874e5053f2534d2767a";
const char RECORD_A[] = "372e67954025e0ba6aaa6d586b9e0b59";
const char RECORD_B[] = "9f1a3c6d2e4b58a7c0d1e2f3a4b5c6d7";
const char RECORD_AAAA[] = "5a7d1d3b2c4e4f6a8b9c0d1e2f3a4b5c";
// The address the records and LASTIP.TXT hold before a run. NEW_IP is what the address check then
// reports, and NEXT_IP serves a later run that must see one more change.
const char OLD_IP[] = "198.51.100.1";
const char NEW_IP[] = "203.0.113.45";
const char NEXT_IP[] = "203.0.113.77";
const char OLD_IP6[] = "2001:db8::1";
const char NEW_IP6[] = "2001:db8:45::7";
const char CHECKIP6_HOST[] = "checkip6.kelvra.test";

// Writes one "ID name" line a zone, the format the simulator reads from zones.txt. The decoy comes
// first and is longer than the right answer: for "home.example.com" a plain text comparison would
// take "me.example.com" (14 characters) over "example.com" (11), and the expected calls would then
// name the wrong zone.
std::string zones_file()
{
    // "me.example.com" ends "home.example.com" but not at a label: it is no zone of it.
    return std::string("5b5b5b5b5b5b5b5b5b5b5b5b5b5b5b5b me.example.com\n") + ZONE +
           " example.com\n" + SUB_ZONE + " lab.example.com\n";
}

// Builds both the simulator's input and the expected state of records.txt after a run, so a test
// can compare the file as a whole. Field order and the closing newline must stay as the simulator
// writes them back.
std::string record_line(const char *zone, const char *id, const char *type, const char *name,
                        const char *content)
{
    return std::string(zone) + " " + id + " " + type + " " + name + " " + content + "\n";
}

// PERIOD 0 ends the agent after one check, so a run finishes by itself. The extra text goes last
// and must bring its own newlines; it may repeat a key, as the JSON test does with a second
// VERBOSE.
std::string settings(const std::string &hostname, const std::string &extra = "")
{
    return std::string("PROVIDER: cloudflare\nPASSWORD: ") + TOKEN + "\nHOSTNAME: " + hostname +
           "\nPERIOD: 0\nVERBOSE: 1\n" + extra;
}

// The stand-in on the HTTPS port with the test authority's certificate.
sim_plan api_sim(std::vector<std::string> more = {})
{
    sim_plan plan;
    plan.port = 443;
    // The certificate and its key share this path and differ in the ending, so they stay a pair.
    std::string base = std::string(PKI_DIR) + "/good";
    plan.args = {"--role",     "api",         "--password", TOKEN,
                 "--zones",    "zones.txt",   "--record",   "records.txt",
                 "--tls-cert", base + ".pem", "--tls-key",  base + ".key"};
    // Appended after the defaults so that a case can repeat an option: the bad token case gives a
    // second --password and depends on the later one counting.
    plan.args.insert(plan.args.end(), more.begin(), more.end());
    return plan;
}

scenario api_scenario(const std::string &ini, const std::string &records)
{
    scenario s;
    s.make_pki = true;
    // The settings name no certificate authority, so the agent's trust in the simulator's
    // certificate has to come from here.
    s.system_trust = "ca.pem";
    s.ini = ini;
    s.has_lastip = true;
    s.lastip = std::string(OLD_IP) + "\n";
    // Points the API's real host name at loopback: the agent keeps its own host name, in TLS as
    // well, and the calls still end at the simulator.
    s.more_hosts = {{"127.0.0.3", API_HOST}};
    // The zones must stay the first entry, because the first-run test replaces files[0].
    s.files = {{"zones.txt", zones_file()}, {"records.txt", records}};
    return s;
}

// Plans one start of the agent: the address is what the IPv4 check answers, and sim_args go on to
// the API simulator. A test with IPv6 has to set checkip6 itself.
run_plan api_run(const char *address, std::vector<std::string> sim_args = {})
{
    run_plan plan;
    plan.checkip = checkip_sim(address);
    plan.update = api_sim(sim_args);
    return plan;
}

// The request lines the stand-in received, in order.
std::vector<std::string> calls(const run_result &r)
{
    std::vector<std::string> lines;
    // The path part excludes CR and LF, so a match cannot run over into the next line. The version
    // is fixed: a request sent as HTTP/1.1 would not be found and would show up as a missing call.
    static const std::regex request_line("(GET|PATCH|POST|PUT|DELETE) [^\r\n]* HTTP/1\\.0\r\n");
    for (std::sregex_iterator it(r.update_bytes.begin(), r.update_bytes.end(), request_line), end;
         it != end; ++it)
        lines.push_back(it->str().substr(0, it->str().size() - 11));
    // Cuts the 11 characters of " HTTP/1.0" and its CRLF (1 + 8 + 2), which leaves the form that
    // zones_call(), record_call() and patch_call() build, such as "GET
    // /client/v4/zones?per_page=50&page=1".
    return lines;
}

// Pages count from 1 and hold 50 zones, so a list of 63 zones needs the calls for pages 1 and 2.
std::string zones_call(int page = 1)
{
    return "GET /client/v4/zones?per_page=50&page=" + std::to_string(page);
}

// The name goes in unescaped, which fits the plain host names used here. The query order is part
// of the expectation, since calls are compared as text.
std::string record_call(const char *zone, const char *type, const char *name)
{
    return std::string("GET /client/v4/zones/") + zone + "/dns_records?type=" + type +
           "&name=" + name;
}

// Covers the request line alone; the body of the PATCH is checked in the JSON test.
std::string patch_call(const char *zone, const char *record)
{
    return std::string("PATCH /client/v4/zones/") + zone + "/dns_records/" + record;
}

// Gives each run() a folder of its own, so the cases of a table do not see one another's files,
// while the runs of one scenario share a folder and hand on what the agent keeps there.
class cloudflare_api : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // Has to stand in SetUp: GoogleTest leaves out the test body after a skip or a fatal
        // failure here.
        E2E_REQUIRE_NAMESPACES();
    }

    std::vector<run_result> run(scenario &s)
    {
        dirs.emplace_back(new scenario_dir);
        std::vector<run_result> results;
        EXPECT_EQ(run_scenario(s, *dirs.back(), results), "");
        // When the scenario fails, the expectation above records it, and the missing results are
        // filled with empty ones. The callers index by run without a check, so a short vector
        // would be read past its end.
        results.resize(s.runs.size());
        return results;
    }

    // Reads from the folder of the latest run(), as it stands after that scenario's last run. It
    // needs a run() before it, since back() on an empty vector is undefined.
    std::string file(const char *name)
    {
        return file_text(dirs.back()->path() + "/" + name);
    }

    // Owns the folders until the test ends; the last one is the current one.
    std::vector<std::unique_ptr<scenario_dir>> dirs;
};

// One row of the first-run table. The calls are the complete list in order, and kept is the whole
// text of APIIDS.TXT: name, zone ID, A record ID and AAAA record ID, with "-" where there is none.
struct first_run_case {
    const char *name;
    std::string hostname;
    std::string extra;
    std::string records;
    // Holds nothing or one block of zone lines: the loop reads the first element and ignores
    // others.
    std::vector<std::string> zones_more; // more zones, before the test's own
    std::vector<std::string> calls;
    std::string records_after;
    std::string kept;
};

// Makes filler zones with distinct IDs: i = 0 gives the ID ending in 1 and the name "zone0.test".
// None of the names ends a host name used in the tests, so they take up room in the list without
// being chosen.
std::string many_zones(int count)
{
    std::string text;
    for (int i = 0; i < count; i++) {
        char line[80];
        // A line for zone59 takes 45 characters (32 + 1 + 11 + newline), well within the buffer; a
        // longer one would be cut by snprintf, losing its newline and joining the next.
        snprintf(line, sizeof line, "%032x zone%d.test\n", i + 1, i);
        text += line;
    }
    return text;
}

// Starts without APIIDS.TXT, so the agent has to find both IDs by calls, unless ZONEID gives the
// zone. Each row then checks the calls, the changed record, the kept IDs and LASTIP.TXT together.
TEST_F(cloudflare_api, a_first_run_finds_the_zone_and_the_record_then_patches_it)
{
    const std::string home_a = record_line(ZONE, RECORD_A, "A", "home.example.com", OLD_IP);
    const std::string www_a = record_line(SUB_ZONE, RECORD_B, "A", "www.lab.example.com", OLD_IP);
    const first_run_case cases[] = {
        {"one name",
         "home.example.com",
         "",
         home_a,
         {},
         {zones_call(), record_call(ZONE, "A", "home.example.com"), patch_call(ZONE, RECORD_A)},
         record_line(ZONE, RECORD_A, "A", "home.example.com", NEW_IP),
         std::string("home.example.com ") + ZONE + " " + RECORD_A + " -\n"},
        // The longest of the zones that end the name is its zone.
        {"longest suffix",
         "www.lab.example.com",
         "",
         home_a + www_a,
         {},
         {zones_call(), record_call(SUB_ZONE, "A", "www.lab.example.com"),
          patch_call(SUB_ZONE, RECORD_B)},
         home_a + record_line(SUB_ZONE, RECORD_B, "A", "www.lab.example.com", NEW_IP),
         std::string("www.lab.example.com ") + SUB_ZONE + " " + RECORD_B + " -\n"},
        // Its zone on the second page of 50: the fourth call is the last.
        {"zone on the second page",
         "home.example.com",
         "",
         home_a,
         {many_zones(60)},
         {zones_call(1), zones_call(2), record_call(ZONE, "A", "home.example.com"),
          patch_call(ZONE, RECORD_A)},
         record_line(ZONE, RECORD_A, "A", "home.example.com", NEW_IP),
         std::string("home.example.com ") + ZONE + " " + RECORD_A + " -\n"},
        {"zone given",
         "home.example.com",
         std::string("ZONEID: ") + ZONE + "\n",
         home_a,
         {},
         {record_call(ZONE, "A", "home.example.com"), patch_call(ZONE, RECORD_A)},
         record_line(ZONE, RECORD_A, "A", "home.example.com", NEW_IP),
         std::string("home.example.com ") + ZONE + " " + RECORD_A + " -\n"},
        // Two names of one zone: the zones are listed once.
        {"two names in one zone",
         "home.example.com,office.example.com",
         "",
         home_a + record_line(ZONE, RECORD_B, "A", "office.example.com", OLD_IP),
         {},
         {zones_call(), record_call(ZONE, "A", "home.example.com"), patch_call(ZONE, RECORD_A),
          record_call(ZONE, "A", "office.example.com"), patch_call(ZONE, RECORD_B)},
         record_line(ZONE, RECORD_A, "A", "home.example.com", NEW_IP) +
             record_line(ZONE, RECORD_B, "A", "office.example.com", NEW_IP),
         std::string("home.example.com ") + ZONE + " " + RECORD_A + " -\noffice.example.com " +
             ZONE + " " + RECORD_B + " -\n"},
    };
    for (const first_run_case &c : cases) {
        SCOPED_TRACE(c.name);
        scenario s = api_scenario(settings(c.hostname, c.extra), c.records);
        // With 60 filler zones in front, the first 50 fill page 1 and the other ten begin page 2,
        // so example.com is seen only after the second listing call.
        if (!c.zones_more.empty())
            s.files[0].second = c.zones_more[0] + zones_file();
        s.runs = {api_run(NEW_IP)};
        run_result r = run(s)[0];
        EXPECT_TRUE(exited_with(r, 0));
        // Compares the whole list, so a call too many or one out of order fails as well as a
        // missing one.
        EXPECT_EQ(calls(r), c.calls);
        EXPECT_EQ(file("records.txt"), c.records_after);
        EXPECT_EQ(file("APIIDS.TXT"), c.kept);
        EXPECT_TRUE(lastip_is(r, (std::string(NEW_IP) + "\n").c_str()));
        // Every call carries the token as a Bearer credential, and the log shows it masked.
        std::string bearer = std::string("Authorization: Bearer ") + TOKEN + "\r\n";
        size_t bearers = 0;
        // Searching again from at + 1 moves past the match just counted; from the same position
        // the loop would not end.
        for (size_t at = r.update_bytes.find(bearer); at != std::string::npos;
             at = r.update_bytes.find(bearer, at + 1))
            bearers++;
        EXPECT_EQ(bearers, c.calls.size());
        EXPECT_TRUE(nowhere_in_output(r, TOKEN));
    }
}

TEST_F(cloudflare_api, the_patch_carries_the_content_alone_as_json)
{
    scenario s = api_scenario(settings("home.example.com", "VERBOSE: 2\n"),
                              record_line(ZONE, RECORD_A, "A", "home.example.com", OLD_IP));
    s.runs = {api_run(NEW_IP)};
    // LD_DEBUG=libs makes the dynamic loader report its library searches on standard error. That
    // shows a library opened at run time, which the list of linked libraries would not.
    s.runs[0].wrapper = {"/usr/bin/env", "LD_DEBUG=libs"};
    run_result r = run(s)[0];
    EXPECT_TRUE(exited_with(r, 0));
    // The JSON library is opened for the API path, as the TLS library is for TLS.
    EXPECT_NE(r.stderr_text.find("libjansson.so.4"), std::string::npos);
    std::string body = std::string("{\"content\":\"") + NEW_IP + "\"}";
    std::string head =
        "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\n\r\n";
    // The length header, blank line and body are matched as one piece. Another field in the
    // object, or a space in it, would change the length and the text, and the match would fail.
    EXPECT_NE(r.update_bytes.find(head + body), std::string::npos) << r.update_bytes;
    EXPECT_TRUE(log_has_in_order(r, {"CHDR> Authorization: Bearer ********"}));
    EXPECT_TRUE(nowhere_in_output(r, TOKEN));
}

// Unchanged: no call; a change: one PATCH with the kept IDs; then A and AAAA each their own.
TEST_F(cloudflare_api, the_steady_state_is_no_call_unchanged_and_one_call_a_change)
{
    scenario s = api_scenario(settings("home.example.com"),
                              record_line(ZONE, RECORD_A, "A", "home.example.com", OLD_IP));
    // Three runs in one folder: the first finds the IDs and stores them, the second meets the
    // address already in LASTIP.TXT, and the third has a new address with the IDs at hand.
    s.runs = {api_run(NEW_IP), api_run(NEW_IP), api_run(NEXT_IP)};
    std::vector<run_result> r = run(s);
    // The zone list, the record lookup and the PATCH.
    EXPECT_EQ(calls(r[0]).size(), 3u);
    EXPECT_EQ(calls(r[1]), std::vector<std::string>{});
    EXPECT_TRUE(exited_with(r[1], 0));
    // No lookup comes before the PATCH, which proves that the IDs were read back from APIIDS.TXT.
    EXPECT_EQ(calls(r[2]), std::vector<std::string>{patch_call(ZONE, RECORD_A)});
    EXPECT_TRUE(exited_with(r[2], 0));
    EXPECT_EQ(file("records.txt"), record_line(ZONE, RECORD_A, "A", "home.example.com", NEXT_IP));
}

// Changes both addresses in the first run and the IPv4 address alone in the second, to show that
// the two families are compared and sent separately.
TEST_F(cloudflare_api, each_family_has_its_record_and_only_a_changed_one_is_sent)
{
    scenario s = api_scenario(
        settings("home.example.com", std::string("IPV6: YES\nCHECKIP6: ") + CHECKIP6_HOST + "\n"),
        record_line(ZONE, RECORD_A, "A", "home.example.com", OLD_IP) +
            record_line(ZONE, RECORD_AAAA, "AAAA", "home.example.com", OLD_IP6));
    s.ipv6 = true;
    s.more_hosts.push_back({CHECKIP6_ADDRESS, CHECKIP6_HOST});
    s.has_lastip6 = true;
    s.lastip6 = std::string(OLD_IP6) + "\n";
    run_plan both = api_run(NEW_IP);
    both.checkip6 = checkip_sim(NEW_IP6);
    run_plan v6_again = api_run(NEXT_IP);
    // The same IPv6 address as in the first run, so the AAAA record must be left out this time.
    v6_again.checkip6 = checkip_sim(NEW_IP6);
    s.runs = {both, v6_again};
    std::vector<run_result> r = run(s);
    EXPECT_TRUE(exited_with(r[0], 0));
    // The zone is listed once and serves both families; A is looked up and patched before AAAA is
    // looked up. The extra parentheses keep the commas inside the braces from splitting the
    // macro's arguments.
    EXPECT_EQ(calls(r[0]),
              (std::vector<std::string>{zones_call(), record_call(ZONE, "A", "home.example.com"),
                                        patch_call(ZONE, RECORD_A),
                                        record_call(ZONE, "AAAA", "home.example.com"),
                                        patch_call(ZONE, RECORD_AAAA)}));
    EXPECT_EQ(file("APIIDS.TXT"),
              std::string("home.example.com ") + ZONE + " " + RECORD_A + " " + RECORD_AAAA + "\n");
    // Only the IPv4 address changed in the second run.
    EXPECT_EQ(calls(r[1]), std::vector<std::string>{patch_call(ZONE, RECORD_A)});
    EXPECT_EQ(file("records.txt"),
              record_line(ZONE, RECORD_A, "A", "home.example.com", NEXT_IP) +
                  record_line(ZONE, RECORD_AAAA, "AAAA", "home.example.com", NEW_IP6));
}

// One row for kept IDs gone stale: what APIIDS.TXT holds before the run, the calls that follow and
// the log line that explains them.
struct stale_case {
    const char *name;
    std::string kept;
    std::vector<std::string> calls;
    std::string line;
};

TEST_F(cloudflare_api, a_kept_id_the_api_no_longer_knows_is_looked_up_once_again)
{
    // IDs that neither zones.txt nor records.txt contains, so the simulator does not know them.
    const char OLD_RECORD[] = "00000000000000000000000000000bad";
    const char OLD_ZONE[] = "0000000000000000000000000000dead";
    // The agent goes back one level at a time. An unknown record costs a lookup in the kept zone
    // and a second PATCH, three calls; when that zone is unknown too, the zones are listed and the
    // record is looked up again, five calls.
    const stale_case cases[] = {
        {"stale record",
         std::string("home.example.com ") + ZONE + " " + OLD_RECORD + " -\n",
         {patch_call(ZONE, OLD_RECORD), record_call(ZONE, "A", "home.example.com"),
          patch_call(ZONE, RECORD_A)},
         "The API does not know the kept record ID of \"home.example.com\": it is looked up "
         "again."},
        {"stale zone and record",
         std::string("home.example.com ") + OLD_ZONE + " " + OLD_RECORD + " -\n",
         {patch_call(OLD_ZONE, OLD_RECORD), record_call(OLD_ZONE, "A", "home.example.com"),
          zones_call(), record_call(ZONE, "A", "home.example.com"), patch_call(ZONE, RECORD_A)},
         "The API does not know the kept zone ID of \"home.example.com\": it is looked up again."},
    };
    for (const stale_case &c : cases) {
        SCOPED_TRACE(c.name);
        scenario s = api_scenario(settings("home.example.com"),
                                  record_line(ZONE, RECORD_A, "A", "home.example.com", OLD_IP));
        // Placed before the run, so the agent starts from these IDs instead of listing the zones.
        s.files.push_back({"APIIDS.TXT", c.kept});
        s.runs = {api_run(NEW_IP)};
        run_result r = run(s)[0];
        EXPECT_TRUE(exited_with(r, 0));
        EXPECT_EQ(calls(r), c.calls);
        EXPECT_TRUE(log_has_in_order(r, {c.line}));
        // The stale IDs must be replaced in the file, or the next change would go through the same
        // detour again.
        EXPECT_EQ(file("APIIDS.TXT"),
                  std::string("home.example.com ") + ZONE + " " + RECORD_A + " -\n");
        EXPECT_EQ(file("records.txt"),
                  record_line(ZONE, RECORD_A, "A", "home.example.com", NEW_IP));
    }
}

// One row for an answer that must not count as done. Exit code 2 goes with what the user has to
// put right, such as the token or the records; 1 goes with what may pass and is tried again later.
struct answer_case {
    const char *name;
    std::string records;
    std::vector<std::string> sim_args;
    // When set, it is written to head.txt, and the row must also name that file with
    // --headers-file in sim_args.
    std::string head; // the stand-in's extra header lines
    int exit_code;
    // Two where the zone list succeeds and the record lookup shows the problem; one where the zone
    // list itself gets the bad answer and the agent stops there.
    size_t call_count;
    std::string line;
};

// What the agent makes of refusals, trouble and hostile replies: never done, and no record
// changed; refused stays refused for the run.
TEST_F(cloudflare_api, refusals_trouble_and_hostile_replies_are_never_done)
{
    const std::string home_a = record_line(ZONE, RECORD_A, "A", "home.example.com", OLD_IP);
    // The 429 rows show the pause as the larger of 300 seconds and Retry-After: none gives 300, 30
    // gives 300 and 900 gives 900.
    const answer_case cases[] = {
        {"missing record",
         "",
         {},
         "",
         2,
         2,
         "*** ERROR - \"home.example.com\" has no A record: create it at the provider, with any "
         "address; the agent changes records but never creates one."},
        {"several records",
         home_a + record_line(ZONE, RECORD_B, "A", "home.example.com", OLD_IP),
         {},
         "",
         2,
         2,
         std::string("*** ERROR - \"home.example.com\" has 2 A records (") + RECORD_A + ", " +
             RECORD_B + "): none is changed; keep one of them."},
        // Asked once: a refused token is not repeated.
        {"bad token",
         home_a,
         {"--password", "another-token"},
         "",
         2,
         1,
         "*** ERROR - the API refused the token in PASSWORD (HTTP status 401: \"Authentication "
         "error\"): it must be an API token with the DNS edit right on the zone of "
         "\"home.example.com\"."},
        {"forbidden",
         home_a,
         {"--status", "403"},
         "",
         2,
         1,
         "*** ERROR - the API refused the token in PASSWORD (HTTP status 403: \"Unauthorized to "
         "access requested resource\"): it must be an API token with the DNS edit right on the "
         "zone of \"home.example.com\"."},
        {"bare 1038",
         home_a,
         {"--status", "400"},
         "",
         2,
         1,
         "*** ERROR - the API refused the call for \"home.example.com\" (HTTP status 400: \"1038: "
         "you cannot use this API for domains with a .cf, .ga, .gq, .ml, or .tk TLD (top-level "
         "domain).\")."},
        {"429 without Retry-After",
         home_a,
         {"--status", "429"},
         "",
         1,
         1,
         "*** ERROR - the API asked for a pause: no call goes out for 300 seconds."},
        {"429 shorter than the floor",
         home_a,
         {"--status", "429", "--headers-file", "head.txt"},
         "Retry-After: 30\r\n",
         1,
         1,
         "*** ERROR - the API asked for a pause: no call goes out for 300 seconds."},
        {"429 longer than the floor",
         home_a,
         {"--status", "429", "--headers-file", "head.txt"},
         "Retry-After: 900\r\n",
         1,
         1,
         "*** ERROR - the API asked for a pause: no call goes out for 900 seconds."},
        {"5xx",
         home_a,
         {"--status", "502"},
         "",
         1,
         1,
         "*** ERROR - the update to \"api.cloudflare.com\" was put off by the provider with HTTP "
         "status 502; it is sent again at the next check."},
        {"no success",
         home_a,
         {"--api-hostile", "no-success"},
         "",
         1,
         1,
         "*** ERROR - the update to \"api.cloudflare.com\" was put off by the provider with the "
         "answer \"no-envelope\"; it is sent again at the next check."},
        {"success as a string",
         home_a,
         {"--api-hostile", "success-string"},
         "",
         1,
         1,
         "*** ERROR - the update to \"api.cloudflare.com\" was put off by the provider with the "
         "answer \"no-envelope\"; it is sent again at the next check."},
        {"nesting to the bound",
         home_a,
         {"--api-hostile", "deep"},
         "",
         1,
         1,
         "*** ERROR - the update to \"api.cloudflare.com\" was put off by the provider with the "
         "answer \"no-envelope\"; it is sent again at the next check."},
        {"an ID with a quote",
         home_a,
         {"--api-hostile", "quoted-id"},
         "",
         1,
         1,
         "*** ERROR - the update to \"api.cloudflare.com\" was put off by the provider with the "
         "answer \"no-envelope\"; it is sent again at the next check."},
        {"ten thousand results",
         home_a,
         {"--api-hostile", "ten-thousand"},
         "",
         1,
         1,
         "*** ERROR - the update to \"api.cloudflare.com\" was put off by the provider with the "
         "answer \"no-envelope\"; it is sent again at the next check."},
    };
    for (const answer_case &c : cases) {
        SCOPED_TRACE(c.name);
        scenario s = api_scenario(settings("home.example.com"), c.records);
        if (!c.head.empty())
            s.files.push_back({"head.txt", c.head});
        s.runs = {api_run(NEW_IP, c.sim_args)};
        run_result r = run(s)[0];
        EXPECT_TRUE(exited_with(r, c.exit_code));
        EXPECT_EQ(calls(r).size(), c.call_count);
        EXPECT_TRUE(log_has_in_order(r, {c.line}));
        // The old address has to stay in LASTIP.TXT: with the new one stored, the next check would
        // see no change and the update would be lost.
        EXPECT_TRUE(lastip_is(r, (std::string(OLD_IP) + "\n").c_str()));
        // Compared with the row's own input, which for the missing record is an empty file: the
        // agent must not have created one.
        EXPECT_EQ(file("records.txt"), c.records);
        EXPECT_TRUE(nowhere_in_output(r, TOKEN));
    }
}

} // namespace
