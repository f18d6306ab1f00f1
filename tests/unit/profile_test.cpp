// The provider profile: found in the first folder that holds it, read under KELVRA.INI's own
// lines, and refused with its line when it holds what a profile may not.
#include "provider/profile.h"

#include "unit_fixture.h"
#include "version.h"

#include <string>
#include <vector>

namespace
{

// These tests drive the settings loader over real files: a case writes KELVRA.INI and its
// profiles, runs start(), then looks at the result, at the globals agent_settings and
// active_profile, and at the log. start() reads KELVRA.INI first, then the profile it names, then
// checks the two together, and stops at the first step that fails. Because the globals outlive a
// start, consecutive cases also show that values of one start do not leak into the next. The
// constant holds the account lines put into each KELVRA.INI, so that a refusal comes from the
// profile or the line under test and not from a missing key.
const std::string REQUIRED = "USERID: u\nPASSWORD: p\nHOSTNAME: h.example.net\n";

class profile_reader : public unit::temp_dir_test
{
  protected:
    void SetUp() override
    {
        // The base set-up has to come first: the folders, the log and the files below are named by
        // relative paths, so they land in whatever directory is current by then.
        unit::temp_dir_test::SetUp();
        mkdir("etc", 0755);
        mkdir("share", 0755);
        open_test_log();
    }

    // KELVRA.INI read, then the profile from etc/ or share/, then the checks: the loader's result.
    int start(const std::string &ini)
    {
        // Each start gets a log of its own. The file is closed before it is deleted, since an open
        // one would go on taking lines under no name, and opened again before anything is read.
        // Without this the exact comparisons with logged() would also see the refusals of earlier
        // cases in a loop.
        close_log();
        unlink("KELVRA.LOG");
        open_test_log();
        unit::write_file("KELVRA.INI", ini);
        // The capture is a named object so that it lives until start() returns and covers the
        // three calls in the return statement; an unnamed one would be gone before they run.
        unit::console_capture capture("console.out");
        // The order is the rule under test: etc/ stands for the operator's folder and is looked
        // into before share/, the package's. The count passed below has to match this list.
        const char *const folders[] = {"etc", "share"};
        // The order matters: the profile's name comes out of KELVRA.INI, and the last checks need
        // the values of both. The && stops at the first step that returns 0, so a refused profile
        // never reaches finish_settings(), and it turns the result into 1 or 0, which the cases
        // compare with.
        return read_settings() && load_profile_from(folders, 2) && finish_settings();
    }

    // Gives the log's entries as separate strings. The expected texts carry no time stamp, so a
    // whole entry can be compared exactly, and a comparison with a vector of one also proves that
    // nothing else was logged.
    std::vector<std::string> logged()
    {
        return unit::stamped_texts(log_content());
    }
};

TEST_F(profile_reader, fills_what_kelvra_ini_leaves_out_and_the_operator_s_folder_wins)
{
    // This profile sets each key the test looks at, and its TLS ALL differs both from the NO that
    // holds without a server and from the YES a profile's SERVER brings, so the mode seen later
    // tells where it came from.
    unit::write_file("share/acme.ini", "; the package's\nSERVER: update.acme.test\n"
                                       "CHECKIP: ip.acme.test\nTLS: ALL\nSYSTEM: acme\n"
                                       "DOCUMENTATION: https://acme.test/api\nREAD: 2027-01-04\n"
                                       "TRYLATERWAIT: 1800\nDAILYLIMIT: 48\n");
    unit::write_file("share/other.ini", "SERVER: other.test\n");
    // The same name stands in both folders with different servers, so mine.test in the result can
    // only come from etc/ and other.test would mean the wrong folder won.
    unit::write_file("etc/other.ini", "SERVER: mine.test\n");
    unit::write_file("share/plain.ini", "SERVER: plain.test\nTLS: NO\n");
    struct given_case {
        std::string ini;
        const char *server;
        const char *checkip;
        int32_t tls_mode;
        const char *system;
    };
    // In the second case SERVER stands before PROVIDER and TLS after it, and both beat the
    // profile: mine.test and TLS_YES instead of update.acme.test and TLS_ALL, while CHECKIP and
    // SYSTEM are still filled from acme. The last case names no provider right after one that did,
    // so its empty server also shows that plain.test was not kept.
    const given_case cases[] = {
        {"PROVIDER: acme\n", "update.acme.test", "ip.acme.test", TLS_ALL, "acme"},
        // KELVRA.INI's own lines win, in any order against PROVIDER.
        {"SERVER: mine.test\nPROVIDER: acme\nTLS: yes\n", "mine.test", "ip.acme.test", TLS_YES,
         "acme"},
        {"PROVIDER: acme\nSYSTEM: custom\n", "update.acme.test", "ip.acme.test", TLS_ALL, "custom"},
        // A SERVER from the profile brings TLS YES with it, unless the profile's own TLS line
        // says otherwise.
        {"PROVIDER: other\n", "mine.test", "", TLS_YES, "kelvra"},
        {"PROVIDER: plain\n", "plain.test", "", TLS_NO, "kelvra"},
        {"", "", "", TLS_NO, "kelvra"},
    };
    for (const given_case &c : cases) {
        SCOPED_TRACE(c.ini);
        // An ASSERT, since after a refused start the settings compared below would mean nothing;
        // the log is printed because it holds the reason.
        ASSERT_EQ(start(REQUIRED + c.ini), 1) << log_content();
        EXPECT_STREQ(agent_settings.server, c.server);
        EXPECT_STREQ(agent_settings.checkip, c.checkip);
        EXPECT_EQ(agent_settings.tls_mode, c.tls_mode);
        EXPECT_STREQ(agent_settings.system, c.system);
    }
    // The loop ended with a start without a provider, so acme is loaded again before the fields
    // that exist only in the profile are looked at.
    ASSERT_EQ(start(REQUIRED + "PROVIDER: acme\n"), 1);
    // The path keeps the folder the profile was found in, which is what the refusals in the other
    // tests print.
    EXPECT_STREQ(active_profile.path, "share/acme.ini");
    EXPECT_STREQ(active_profile.documentation, "https://acme.test/api");
    EXPECT_STREQ(active_profile.read_on, "2027-01-04");
    EXPECT_EQ(active_profile.try_later_wait, 1800);
    EXPECT_EQ(active_profile.daily_limit, 48);
    // A profile without them limits nothing.
    ASSERT_EQ(start(REQUIRED + "PROVIDER: plain\n"), 1);
    // The start before this one left 1800 and 48 here, so the zeros show that loading a profile
    // also resets what it does not mention.
    EXPECT_EQ(active_profile.try_later_wait, 0);
    EXPECT_EQ(active_profile.daily_limit, 0);
}

TEST_F(profile_reader, an_unknown_or_unusable_name_refuses_the_start_naming_what_there_is)
{
    // Empty files are enough, as the refusal lists names and reads no content. They are written
    // out of alphabetical order, while the expected list is sorted: alpha, zeta.
    unit::write_file("share/zeta.ini", "");
    unit::write_file("share/alpha.ini", "");
    // The second alpha must not appear twice: the list joins both folders and names a profile
    // once.
    unit::write_file("etc/alpha.ini", "");
    // Neither this file nor the next belongs in the list: a capital letter can't be given as
    // PROVIDER, and notes.txt does not end in .ini.
    unit::write_file("etc/Upper.ini", "");
    unit::write_file("etc/notes.txt", "");
    const std::string bad_name = "*** ERROR - \"PROVIDER\" in \"KELVRA.INI\" must be at most 32 "
                                 "lower-case letters, digits and \"-\".";
    struct refusal_case {
        std::string ini;
        std::string line;
    };
    // The path case would reach an existing file, share/zeta.ini, if the name were simply joined
    // to a folder, so its refusal must come from the check of the name. The last name has 33
    // letters, one more than the 32 allowed.
    const refusal_case cases[] = {
        {"PROVIDER: beta\n", "*** ERROR - \"PROVIDER\" in \"KELVRA.INI\" names no profile: "
                             "\"beta\"; the profiles there are: alpha, zeta."},
        // The name becomes a path: nothing in it may lead elsewhere.
        {"PROVIDER: ../share/zeta\n", bad_name},
        {"PROVIDER: Alpha\n", bad_name},
        {"PROVIDER: alpha zeta\n", bad_name},
        {"PROVIDER: " + std::string(33, 'a') + "\n", bad_name},
    };
    for (const refusal_case &c : cases) {
        SCOPED_TRACE(c.ini);
        EXPECT_EQ(start(REQUIRED + c.ini), 0);
        // Comparing with a vector of one demands that the refusal is the sole entry, so a second
        // message about the same name would fail the test too.
        EXPECT_EQ(logged(), std::vector<std::string>{c.line});
    }
}

TEST_F(profile_reader, a_hostile_profile_is_refused_with_its_line)
{
    // The same KELVRA.INI serves all cases; what changes is share/bad.ini, written anew on each
    // turn of the loop.
    const std::string ini = REQUIRED + "PROVIDER: bad\n";
    struct hostile_case {
        std::string profile;
        std::string line;
    };
    // Some inputs have a reason for their form. The zero byte is added as a std::string of length
    // 1, because a zero inside a literal would end the text there. The list a to i has 9 sources,
    // one over the limit of 8. The twenty nines exceed 64 bits, so a number that wrapped round
    // could not pass as one in range. The file of semicolons is a single comment line far longer
    // than 255 characters, yet the expected text speaks of the file's size: that is judged before
    // any line.
    const hostile_case cases[] = {
        {"; fine\nSERVER: a.test\n" + std::string(10240, 'x') + "\n",
         "*** ERROR - line 3 of \"share/bad.ini\" is longer than 255 characters."},
        {"SERVER: a.test\nCHECKIP: b" + std::string(1, '\0') + ".test\n",
         "*** ERROR - line 2 of \"share/bad.ini\" holds a zero byte."},
        // A profile names the provider's hosts and words, never an account or a program.
        {"PASSWORD: known\n",
         "*** ERROR - line 1 of \"share/bad.ini\": \"PASSWORD\" is not a key a profile may set."},
        {"\nONCHANGE: /bin/sh\n",
         "*** ERROR - line 2 of \"share/bad.ini\": \"ONCHANGE\" is not a key a profile may set."},
        {"SERVRE: a.test\n",
         "*** ERROR - line 1 of \"share/bad.ini\": \"SERVRE\" is not a key a profile may set."},
        {"SERVER: a.test/evil\n",
         "*** ERROR - \"SERVER\" in line 1 of \"share/bad.ini\" is not a host name."},
        {"CHECKIP6: -a.test\n",
         "*** ERROR - \"CHECKIP6\" in line 1 of \"share/bad.ini\" is not a host name."},
        // A source list gets the checks KELVRA.INI's gets, entry by entry.
        {"CHECKIP: a.test, dns:nosuch\n",
         "*** ERROR - \"CHECKIP\" in line 1 of \"share/bad.ini\": \"dns:nosuch\" names no DNS "
         "service (opendns, google or cloudflare) and server."},
        {";\nCHECKIP6: a.test,b_c.test\n",
         "*** ERROR - \"CHECKIP6\" in line 2 of \"share/bad.ini\": \"b_c.test\" is not a host "
         "name."},
        {"CHECKIP: a,b,c,d,e,f,g,h,i\n",
         "*** ERROR - \"CHECKIP\" in line 1 of \"share/bad.ini\" holds 9 sources; at most 8 are "
         "tried."},
        // The parameter's name goes into the request as it is.
        {"IPV6PARAM: my&ip=1\n",
         "*** ERROR - \"IPV6PARAM\" in line 1 of \"share/bad.ini\" must be at most 32 letters, "
         "digits and \"_\"."},
        {"TLS: maybe\n",
         "*** ERROR - line 1 of \"share/bad.ini\": \"TLS\" must be NO, YES or ALL."},
        // The password must never name the host the request goes to.
        {"REQUEST: https://<pass>.evil.test/update?ip=<ipaddr>\n",
         "*** ERROR - line 1 of \"share/bad.ini\": the REQUEST template cannot be used: it puts a "
         "value into the host name."},
        {"REQUEST: /update?token=<token>\n",
         "*** ERROR - line 1 of \"share/bad.ini\": the REQUEST template cannot be used: it holds a "
         "placeholder other than <domain>, <host>, <ipaddr>, <ip6addr>, <username> and <pass>."},
        // A placeholder inside a placeholder, or in the value that takes one's place, could only
        // make a loop.
        {"SERVER: a.test\nREQUEST: /update?h=<domain>&x=<<pass>>\n",
         "*** ERROR - line 2 of \"share/bad.ini\": the REQUEST template cannot be used: it holds a "
         "placeholder other than <domain>, <host>, <ipaddr>, <ip6addr>, <username> and <pass>."},
        {"REQUEST: /update?ip=<ipaddr>\nNOADDRESS: <ipaddr>\n",
         "*** ERROR - line 2 of \"share/bad.ini\": \"NOADDRESS\" takes a placeholder's place and "
         "may hold no \"<\" or \">\"."},
        {"USERAGENT: acme/<version> <useragent>\n",
         "*** ERROR - line 1 of \"share/bad.ini\": the USERAGENT cannot be used: it holds a "
         "placeholder other than <version> and <contact>."},
        {"PORT: 8245x\n", "*** ERROR - \"PORT\" in line 1 of \"share/bad.ini\" must be a port "
                          "number from 1 to 65535."},
        {"\nPORT: 65536\n", "*** ERROR - \"PORT\" in line 2 of \"share/bad.ini\" must be a port "
                            "number from 1 to 65535."},
        {"CONNECTION: any\n",
         "*** ERROR - line 1 of \"share/bad.ini\": \"CONNECTION\" must be EITHER, IPV4, IPV6 or SAME."},
        {"CREDENTIALS: token\n",
         "*** ERROR - line 1 of \"share/bad.ini\": \"CREDENTIALS\" must be BASIC, NAME or NONE."},
        // A limit on updates is a count of seconds or updates, never a word, a sign or nothing.
        {"TRYLATERWAIT: 30 minutes\n", "*** ERROR - line 1 of \"share/bad.ini\": \"TRYLATERWAIT\" "
                                       "must be a whole number from 1 to 86400."},
        {"TRYLATERWAIT: 0\n", "*** ERROR - line 1 of \"share/bad.ini\": \"TRYLATERWAIT\" must be "
                              "a whole number from 1 to 86400."},
        {"DAILYLIMIT: -48\n", "*** ERROR - line 1 of \"share/bad.ini\": \"DAILYLIMIT\" must be a "
                              "whole number from 1 to 86400."},
        {"DAILYLIMIT: 86401\n", "*** ERROR - line 1 of \"share/bad.ini\": \"DAILYLIMIT\" must be "
                                "a whole number from 1 to 86400."},
        {"DAILYLIMIT: 99999999999999999999\n", "*** ERROR - line 1 of \"share/bad.ini\": "
                                               "\"DAILYLIMIT\" must be a whole number from 1 to "
                                               "86400."},
        {std::string(PROFILE_FILE_LIMIT, ';'),
         "*** ERROR - the profile \"share/bad.ini\" is longer than 16383 bytes."},
    };
    for (const hostile_case &c : cases) {
        // The trace shows the expected refusal and not the profile, which may be thousands of
        // characters long or hold a zero byte.
        SCOPED_TRACE(c.line);
        unit::write_file("share/bad.ini", c.profile);
        EXPECT_EQ(start(ini), 0);
        // One entry and no more: the first bad line ends the start, and the later checks add
        // nothing of their own.
        EXPECT_EQ(logged(), std::vector<std::string>{c.line});
    }
    // Even with KELVRA.INI naming its own server, the profile's bad line refuses the start.
    unit::write_file("share/bad.ini", "SERVER: a b\n");
    EXPECT_EQ(start("SERVER: mine.test\n" + ini), 0);
}

TEST_F(profile_reader, reads_how_many_requests_go_out_and_how_their_answers_map_to_names)
{
    const std::string ini = REQUIRED + "PROVIDER: shape\n";
    // The members after the refusal have default values, so a refused case gives just its two
    // texts; the defaults are never compared, as the loop moves on before it gets to them.
    struct shape_case {
        std::string profile;
        // Empty: read, with the fields below.
        std::string refusal;
        // Zero means all names in one request. It is what a profile without the key gets and what
        // ALL is read as.
        int32_t names_per_request = 0;
        answer_lines_form lines = ANSWER_LINES_DEFAULT;
        ipv6_form ipv6 = IPV6_FORM_OWN;
        bool user_is_name = false;
    };
    // The second case shows that words are taken in any case (one, apart). The fourth gives
    // NAMESPERREQUEST twice, and the later line wins: 3, then ALL, ends as 0. The limits are tried
    // at 20, 0 and 21. The two refusals about CREDENTIALS NAME give no line number, because the
    // fault lies between two keys, one of which may be absent, and so can be judged only once the
    // whole profile is read.
    const shape_case cases[] = {
        {"SERVER: a.test\n", "", 0, ANSWER_LINES_DEFAULT, IPV6_FORM_OWN, false},
        {"NAMESPERREQUEST: 1\nANSWERLINES: one\nIPV6FORM: apart\nCREDENTIALS: NAME\n", "", 1,
         ANSWER_LINES_ONE, IPV6_FORM_APART, true},
        {"NAMESPERREQUEST: 20\nANSWERLINES: EACH\nIPV6FORM: JOINED\n", "", 20, ANSWER_LINES_EACH,
         IPV6_FORM_JOINED, false},
        {"NAMESPERREQUEST: 3\nNAMESPERREQUEST: ALL\nIPV6FORM: NONE\n", "", 0, ANSWER_LINES_DEFAULT,
         IPV6_FORM_NONE, false},
        {"NAMESPERREQUEST: 0\n",
         "*** ERROR - line 1 of \"share/shape.ini\": \"NAMESPERREQUEST\" must be a whole number "
         "from 1 to 20."},
        {"NAMESPERREQUEST: 21\n",
         "*** ERROR - line 1 of \"share/shape.ini\": \"NAMESPERREQUEST\" must be a whole number "
         "from 1 to 20."},
        {"NAMESPERREQUEST: 2x\n",
         "*** ERROR - line 1 of \"share/shape.ini\": \"NAMESPERREQUEST\" must be a whole number "
         "from 1 to 20."},
        {"ANSWERLINES: ALL\n",
         "*** ERROR - line 1 of \"share/shape.ini\": \"ANSWERLINES\" must be EACH or ONE."},
        {"\nIPV6FORM: BOTH\n",
         "*** ERROR - line 2 of \"share/shape.ini\": \"IPV6FORM\" must be OWN, JOINED, APART or "
         "NONE."},
        // One request has one user: a user taken from the name needs a request per name.
        {"CREDENTIALS: NAME\n",
         "*** ERROR - \"share/shape.ini\": \"CREDENTIALS\" NAME needs \"NAMESPERREQUEST\" 1."},
        {"CREDENTIALS: NAME\nNAMESPERREQUEST: 2\n",
         "*** ERROR - \"share/shape.ini\": \"CREDENTIALS\" NAME needs \"NAMESPERREQUEST\" 1."},
    };
    for (const shape_case &c : cases) {
        SCOPED_TRACE(c.profile);
        unit::write_file("share/shape.ini", c.profile);
        // A refused start is compared by its log alone; the profile's fields have no defined value
        // worth checking then.
        if (!c.refusal.empty()) {
            EXPECT_EQ(start(ini), 0);
            EXPECT_EQ(logged(), std::vector<std::string>{c.refusal});
            continue;
        }
        EXPECT_EQ(start(ini), 1) << log_content();
        EXPECT_EQ(active_profile.names_per_request, c.names_per_request);
        EXPECT_EQ(active_profile.answer_lines, c.lines);
        EXPECT_EQ(active_profile.ipv6, c.ipv6);
        EXPECT_EQ(active_profile.user_is_name, c.user_is_name);
    }
}

// A check that needs the other settings to refuse a profile's value names the profile's line,
// and KELVRA.INI when the operator's own line gave it.
TEST_F(profile_reader, a_value_refused_after_reading_names_where_it_was_written)
{
    struct place_case {
        std::string profile;
        std::string ini;
        std::string line;
    };
    const place_case cases[] = {
        {"SERVER: fd00::1\n", "",
         "*** ERROR - \"SERVER\" in line 1 of \"share/p.ini\" is an IPv6 address: it needs IPV6 "
         "YES or ONLY."},
        {"; the checks\nCHECKIP: ::1\n", "",
         "*** ERROR - \"CHECKIP\" in line 2 of \"share/p.ini\" is an IPv6 address: the IPv4 "
         "check connects over IPv4 alone."},
        {"CHECKIP6: a.test, 127.0.0.1\n", "IPV6: yes\n",
         "*** ERROR - \"CHECKIP6\" in line 1 of \"share/p.ini\": \"127.0.0.1\" is an IPv4 "
         "address: the IPv6 check connects over IPv6 alone."},
        {"SERVER: a.test\n\n\nPROTOCOL: soap\n", "",
         "*** ERROR - \"PROTOCOL\" in line 4 of \"share/p.ini\" must be CLASSIC or CLOUDFLARE."},
        {"SERVER: a.test\n", "SERVER: fd00::1\n",
         "*** ERROR - \"SERVER\" in \"KELVRA.INI\" is an IPv6 address: it needs IPV6 YES or "
         "ONLY."},
        {"PROTOCOL: classic\n", "PROTOCOL: soap\n",
         "*** ERROR - \"PROTOCOL\" in \"KELVRA.INI\" must be CLASSIC or CLOUDFLARE."},
    };
    for (const place_case &c : cases) {
        SCOPED_TRACE(c.profile + c.ini);
        unit::write_file("share/p.ini", c.profile);
        // The case's own lines follow PROVIDER, so they are read before the profile is opened and
        // must still be the ones that count.
        EXPECT_EQ(start(REQUIRED + "PROVIDER: p\n" + c.ini), 0);
        // After the warning of a KELVRA.INI others may read, the refusal alone.
        std::vector<std::string> lines = logged();
        // Two entries, where a profile refused while being read leaves one: these values pass the
        // reader and fail only in the checks after it. It is an ASSERT because lines[1] is read
        // next.
        ASSERT_EQ(lines.size(), 2u) << log_content();
        EXPECT_EQ(lines[1], c.line);
    }
}

// A profile names the sources and the IPv6 parameter as KELVRA.INI does; KELVRA.INI's win.
TEST_F(profile_reader, sets_source_lists_and_the_ipv6_parameter)
{
    // The blank before the first comma and the one after the second are there on purpose: the
    // settings must hold the list without blanks around its commas, as the expected strings show.
    unit::write_file("share/lists.ini", "CHECKIP: ip1.lists.test , dns:opendns@ns.lists.test\n"
                                        "CHECKIP6: dns:cloudflare, ip6.lists.test\n"
                                        "IPV6PARAM: myipv6\n");
    struct list_case {
        std::string ini;
        const char *checkip;
        const char *checkip6;
        const char *ipv6param;
    };
    // In the second case the operator's CHECKIP replaces the profile's list as a whole, with no
    // source of the profile added to it, while CHECKIP6, which KELVRA.INI leaves out, still comes
    // from the profile.
    const list_case cases[] = {
        {"IPV6: yes\n", "ip1.lists.test,dns:opendns@ns.lists.test", "dns:cloudflare,ip6.lists.test",
         "myipv6"},
        {"IPV6: yes\nCHECKIP: mine.test, dns:google\nIPV6PARAM: ipv6\n", "mine.test,dns:google",
         "dns:cloudflare,ip6.lists.test", "ipv6"},
    };
    for (const list_case &c : cases) {
        SCOPED_TRACE(c.ini);
        ASSERT_EQ(start(REQUIRED + "PROVIDER: lists\n" + c.ini), 1) << log_content();
        EXPECT_STREQ(agent_settings.checkip, c.checkip);
        EXPECT_STREQ(agent_settings.checkip6, c.checkip6);
        EXPECT_STREQ(agent_settings.ipv6param, c.ipv6param);
    }
}

// The User-Agent a provider asks for carries the agent's release and the operator's contact; a
// profile that asks for a contact KELVRA.INI does not give refuses the start with its line.
TEST_F(profile_reader, the_user_agent_takes_the_release_and_the_operator_s_contact)
{
    unit::write_file("share/ua.ini", "; the form the provider asks for\n"
                                     "USERAGENT: Acme acme/Linux-<version> <contact>\n");
    unit::write_file("share/own.ini", "USERAGENT: acme/<version>\n");
    // The line itself is within bounds, 11 characters for the key, 230 for the text and 10 for the
    // placeholder with its blank, 251 in all. The contact used below has 42 characters, so the
    // finished text is 230 + 1 + 42 = 273, over 255. The refusal therefore has to come from
    // measuring the text after the values are put in.
    unit::write_file("share/long.ini", "USERAGENT: " + std::string(230, 'x') + " <contact>\n");
    // Taken from the header, so the expected texts follow a new release without a change here.
    const std::string version = KELVRA_VERSION;
    struct agent_case {
        std::string ini;
        std::string user_agent; // empty: refused with the line
        std::string line;
    };
    // CONTACT is given once after PROVIDER and once before it, as the order must not matter. The
    // contact "<version>" is refused and not filled in with the release.
    const agent_case cases[] = {
        {"PROVIDER: ua\nCONTACT: ops@example.net\n",
         "Acme acme/Linux-" + version + " ops@example.net", ""},
        {"CONTACT: https://example.net/dyndns\nPROVIDER: ua\n",
         "Acme acme/Linux-" + version + " https://example.net/dyndns", ""},
        {"PROVIDER: own\n", "acme/" + version, ""},
        {"PROVIDER: ua\n", "",
         "*** ERROR - line 2 of \"share/ua.ini\": the USERAGENT names the operator's contact, and "
         "\"KELVRA.INI\" gives no \"CONTACT\" (such as \"CONTACT: you@example.net\")."},
        {"PROVIDER: long\nCONTACT: " + std::string(30, 'c') + "@example.net\n", "",
         "*** ERROR - line 1 of \"share/long.ini\": the USERAGENT with its values is longer than "
         "255 characters."},
        // The contact is one word of the line, and no placeholder is read in it.
        {"PROVIDER: ua\nCONTACT: <version>\n", "",
         "*** ERROR - \"CONTACT\" in \"KELVRA.INI\" must be an e-mail or web address without "
         "blanks, \"<\" or \">\"."},
        {"PROVIDER: ua\nCONTACT: ops @example.net\n", "",
         "*** ERROR - \"CONTACT\" in \"KELVRA.INI\" must be an e-mail or web address without "
         "blanks, \"<\" or \">\"."},
    };
    for (const agent_case &c : cases) {
        SCOPED_TRACE(c.ini);
        bool usable = !c.user_agent.empty();
        EXPECT_EQ(start(REQUIRED + c.ini), usable ? 1 : 0);
        if (usable)
            EXPECT_EQ(active_profile.user_agent, c.user_agent);
        else
            EXPECT_EQ(logged().back(), c.line);
    }
}

TEST_F(profile_reader, a_pasted_url_names_the_update_host_and_its_scheme_unless_lines_do)
{
    // The https of this URL should give TLS YES without a TLS line, and its host should become the
    // server without a SERVER line.
    unit::write_file("share/url.ini",
                     "REQUEST: https://u.url.test/update?d=<domain>&t=<pass>\nCREDENTIALS: NONE\n");
    unit::write_file("share/plain.ini", "REQUEST: http://u.plain.test/update?d=<domain>\n");
    // The TLS line stands before the URL and the SERVER line after it, so the case fails if either
    // the URL overwrites an earlier line or a later line is ignored.
    unit::write_file("share/own.ini", "TLS: ALL\nREQUEST: https://u.own.test/u?d=<domain>\n"
                                      "SERVER: v.own.test\n");
    // Going back to classic must also take back what the URL brought: the expected server is empty
    // and TLS is NO, not u.back.test and YES.
    unit::write_file("share/back.ini", "REQUEST: https://u.back.test/u?d=<domain>\n"
                                       "REQUEST: classic\n");
    struct url_case {
        std::string ini;
        const char *server;
        int32_t tls_mode;
        const char *request;
        bool no_credentials;
    };
    // In the second case the operator's SERVER and TLS win over the URL, yet the template keeps
    // its text, old host included. The host to connect to is therefore to be read from
    // agent_settings.server and not from the template.
    const url_case cases[] = {
        {"PROVIDER: url\n", "u.url.test", TLS_YES, "https://u.url.test/update?d=<domain>&t=<pass>",
         true},
        {"PROVIDER: url\nSERVER: mine.test\nTLS: all\n", "mine.test", TLS_ALL,
         "https://u.url.test/update?d=<domain>&t=<pass>", true},
        {"PROVIDER: plain\n", "u.plain.test", TLS_NO, "http://u.plain.test/update?d=<domain>",
         false},
        {"PROVIDER: own\n", "v.own.test", TLS_ALL, "https://u.own.test/u?d=<domain>", false},
        {"PROVIDER: back\n", "", TLS_NO, "", false},
    };
    for (const url_case &c : cases) {
        SCOPED_TRACE(c.ini);
        ASSERT_EQ(start(REQUIRED + c.ini), 1) << log_content();
        EXPECT_STREQ(agent_settings.server, c.server);
        EXPECT_EQ(agent_settings.tls_mode, c.tls_mode);
        EXPECT_STREQ(active_profile.request, c.request);
        EXPECT_EQ(active_profile.no_credentials, c.no_credentials);
    }
}

TEST_F(profile_reader, shows_in_the_dump)
{
    unit::write_file("share/acme.ini", "SERVER: update.acme.test\n");
    // The dump is asked for with VERBOSE 2, and the start has to succeed first, since the server
    // shown comes from the profile and not from KELVRA.INI.
    ASSERT_EQ(start(REQUIRED + "PROVIDER: acme\nVERBOSE: 2\n"), 1);
    std::string log = log_content();
    // One search text spans both rows, so it also fixes their order and that nothing is printed
    // between them.
    EXPECT_NE(log.find("   Server: update.acme.test\n   Provider: acme\n"), std::string::npos)
        << log;
}

} // namespace
