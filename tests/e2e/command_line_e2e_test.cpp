// The arguments the agent answers: --help and --version print and touch nothing, --check reads
// the settings as a start would and says what the agent would do, without sending anything or
// writing a file; any other argument is ignored.
#include "agent_run.h"

#include "endpoints.h"
#include "profile_folders.h"

namespace
{

using namespace e2e;

// What the address check would report. It differs from OLD_LINE, the content of LASTIP.TXT, so a
// normal start would send an update; a run that sends nothing does so because of its arguments.
const char NEW_IP[] = "203.0.113.45";
const char OLD_LINE[] = "203.0.113.9\n";

// Runs the agent once for each set of arguments, in a new folder each time, so that a change to a
// file can be put down to that one run.
class command_line : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // Stands in SetUp because GoogleTest leaves out the test body after a skip or a fatal
        // failure here.
        E2E_REQUIRE_NAMESPACES();
    }

    // One run of the agent with the arguments, the simulators listening all the same.
    run_result run_with(const std::vector<std::string> &args, const std::string &ini)
    {
        // A new folder for this run, kept in dirs until the test ends. The simulators are planned
        // even for arguments that should send nothing: traffic sent by mistake then reaches a
        // listener and nothing_touched() can show it.
        dirs.emplace_back(new scenario_dir);
        scenario s;
        s.ini = ini;
        s.has_lastip = true;
        s.lastip = OLD_LINE;
        run_plan plan;
        plan.checkip = checkip_sim(NEW_IP);
        plan.update = update_sim();
        plan.args = args;
        s.runs.push_back(plan);
        std::vector<run_result> results;
        EXPECT_EQ(run_scenario(s, *dirs.back(), results), "");
        // If the scenario gave no result, the expectation above has failed already; an empty
        // result lets the caller go on without reading past the end of the vector.
        return results.empty() ? run_result() : results[0];
    }

    std::vector<std::unique_ptr<scenario_dir>> dirs;
};

::testing::AssertionResult nothing_touched(const run_result &r)
{
    // Files are looked at first, and the failure names them all, each after a space.
    if (!r.files_changed.empty()) {
        std::string names;
        for (const std::string &name : r.files_changed)
            names += " " + name;
        return ::testing::AssertionFailure() << "the run changed:" << names;
    }
    // The packet count adds to the two byte records: a connection opened and closed without data
    // leaves both of them empty but still makes packets.
    if (!r.checkip_bytes.empty() || !r.update_bytes.empty() || r.loopback_packets != 0)
        return ::testing::AssertionFailure()
               << "traffic: " << r.loopback_packets << " packets, check \"" << r.checkip_bytes
               << "\", update \"" << r.update_bytes << "\"";
    return ::testing::AssertionSuccess();
}

// Finds the line as a whole and not as part of a longer one: in "ab\nc\n" it finds "ab" but not
// "b". The newline put in front lets the first line match; a last line without its own newline
// does not count.
bool has_line(const std::string &text, const std::string &line)
{
    return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

// Uses settings with which a normal start would work, so an argument that was wrongly ignored
// would show as traffic and changed files.
TEST_F(command_line, help_and_version_print_to_standard_output_and_touch_nothing)
{
    struct print_case {
        std::vector<std::string> args;
        std::vector<std::string> lines; // each a whole line of standard output
    };
    // The program name and KELVRA_VERSION are joined by the compiler, so the macro has to be a
    // string literal.
    const print_case cases[] = {
        {{"--version"}, {"kelvra " KELVRA_VERSION}},
        // The first argument the agent knows decides; the others are ignored.
        {{"-x", "--version", "--help"}, {"kelvra " KELVRA_VERSION}},
        {{"--help"},
         {"It works in its current folder: it reads KELVRA.INI there and keeps KELVRA.LOG,",
          "Settings, files, messages and exit codes: kelvra(8), and the README"}},
    };
    for (const print_case &c : cases) {
        SCOPED_TRACE(c.args[0] + " ...");
        run_result r = run_with(c.args, settings_text(0, 1));
        EXPECT_TRUE(exited_with(r, 0));
        for (const std::string &line : c.lines)
            EXPECT_TRUE(has_line(r.console_text, line)) << r.console_text;
        // A row with one line stands for the complete output, so --version may print nothing more.
        // The help text is longer, and its row checks two of its lines.
        if (c.lines.size() == 1) {
            EXPECT_EQ(r.console_text, c.lines[0] + "\n");
        }
        EXPECT_EQ(r.stderr_text, "");
        EXPECT_TRUE(nothing_touched(r));
        // LASTIP.TXT must still hold the old address, as no check was made.
        EXPECT_TRUE(lastip_is(r, OLD_LINE));
    }
}

// The number of the file's first line that begins with the text, as a message names it.
std::string line_of(const std::string &path, const std::string &start)
{
    // Looks the number up in the file itself, so that a test expecting it in a message keeps
    // working when lines are added above. Lines count from 1: in "A: 1\nUSERAGENT: x\n" the search
    // for "USERAGENT:" fails at 0, goes on at 5 and returns "2".
    std::string text = file_text(path);
    int number = 1;
    for (size_t at = 0; at < text.size(); at = text.find('\n', at) + 1, number++) {
        // Compares at the start of the line alone, so the same text further along a line is passed
        // over.
        if (text.compare(at, start.size(), start) == 0)
            return std::to_string(number);
        // Needed for a last line without a newline: find() would give npos, npos + 1 wraps to 0,
        // and the loop would start over from the top without end.
        if (text.find('\n', at) == std::string::npos)
            break;
    }
    // Text that fits no real message, so a missing key shows as a failed comparison in the caller.
    return "(none)";
}

// Each row gives settings, the exit code and some of the lines expected from --check. Settings
// that can be used end with 0 and a list of what a start would do; those that cannot end with 8
// and the reason.
TEST_F(command_line, check_says_what_a_start_would_do_and_sends_nothing)
{
    // Names a provider in place of the built-in hosts. The rows that use it without a TLS line
    // expect HTTPS, where the built-in hosts get plain HTTP.
    const std::string provider = "SERVER: members.provider.test\nCHECKIP: checkip.provider.test\n";
    // The agent's message gives the profile's full path, so the same path serves for the expected
    // text and for finding the line number.
    const std::string noip_profile = std::string(KELVRA_TREE_PROFILES) + "/noip.ini";
    struct check_case {
        const char *name;
        std::string ini;
        int exit_code;
        // Other lines may stand between them, but not a changed order: the loop below looks for
        // each one after the one before it.
        std::vector<std::string> lines; // whole lines of standard output, in this order
    };
    const check_case cases[] = {
        {"built-in hosts",
         settings_text(6, 0),
         0,
         {"- check the IPv4 address at \"" CHECKIP_HOST "\" over plain HTTP",
          std::string("- send the update for \"") + HOSTNAME + "\" as \"" + USERID +
              "\" to \"" UPDATE_HOST "\" over plain HTTP (TLS NO)",
          "- send it when the IPv4 address found is not 203.0.113.9 (LASTIP.TXT)",
          "- check again every 6 hours until it is stopped",
          "- log to KELVRA.LOG in this folder at VERBOSE 0",
          "Nothing was sent and no file was written."}},
        {"a provider, TLS by default",
         settings_text(0, 1, provider),
         0,
         {"- check the IPv4 address at \"checkip.provider.test\" over plain HTTP",
          std::string("- send the update for \"") + HOSTNAME + "\" as \"" + USERID +
              "\" to \"members.provider.test\" over HTTPS (TLS YES)",
          "- end after that one check (PERIOD 0), with exit code 0, 1 or 2"}},
        {"a list of sources that must agree",
         settings_text(0, 0,
                       "CHECKIP: ip1.example, dns:opendns, dns:google@ns.example\nAGREE: YES\n"),
         0,
         {"- check the IPv4 address at the sources "
          "\"ip1.example,dns:opendns,dns:google@ns.example\" "
          "in turn (pages over plain HTTP, DNS over UDP port 53), until 2 give the same one"}},
        {"plain HTTP to a provider, written out",
         settings_text(0, 0, provider + "TLS: NO\n"),
         0,
         {"*** WARNING - TLS is NO: the password will cross the network unencrypted to "
          "\"members.provider.test\"; TLS: YES avoids it.",
          std::string("- send the update for \"") + HOSTNAME + "\" as \"" + USERID +
              "\" to \"members.provider.test\" over plain HTTP (TLS NO)"}},
        // The API path names no account: the token is the credential.
        {"the Cloudflare API",
         std::string("PROVIDER: cloudflare\nPASSWORD: t0ken\nHOSTNAME: ") + HOSTNAME + "\n",
         0,
         {std::string("- change the records of \"") + HOSTNAME +
          "\" through the Cloudflare API at \"api.cloudflare.com\" over HTTPS (TLS YES), "
          "with the API token in PASSWORD"}},
        // The provider's documented limits on updates, as the shipped profiles hold them.
        {"ipv64's updates a day",
         settings_text(0, 0, "PROVIDER: ipv64\n"),
         0,
         {std::string("- send the update for \"") + HOSTNAME + "\" as \"" + USERID +
              "\" to \"ipv64.net\" over HTTPS (TLS YES)",
          "- send at most 48 updates in 24 hours, at least 1800 seconds apart (NEXTUPDATE.TXT)"}},
        {"No-IP's wait after 911",
         settings_text(0, 0, "PROVIDER: noip\nCONTACT: ops@kelvra.test\n"),
         0,
         {"- send no update for 1800 seconds after one put off (NEXTUPDATE.TXT)"}},
        // It may block a client that names no contact in its User-Agent.
        {"No-IP without the operator's contact",
         settings_text(0, 0, "PROVIDER: noip\n"),
         8,
         {"*** ERROR - line " + line_of(noip_profile, "USERAGENT:") + " of \"" + noip_profile +
          "\": the USERAGENT names the operator's contact, and \"KELVRA.INI\" gives no "
          "\"CONTACT\" (such as \"CONTACT: you@example.net\")."}},
        // A provider that reads the address from the connection, reached over one family alone.
        {"FreeDNS over IPv6 alone",
         settings_text(0, 0, "PROVIDER: freedns6\nIPV6: ONLY\nCHECKIP6: checkip6.example\n"),
         0,
         {std::string("- send the update for \"") + HOSTNAME + "\" as \"" + USERID +
              "\" to \"v6.sync.afraid.org\" over HTTPS (TLS YES)",
          "- connect to it over IPv6 alone (CONNECTION)"}},
        {"FreeDNS over IPv4 alone, with IPV6 ONLY",
         settings_text(0, 0, "PROVIDER: freedns\nIPV6: ONLY\nCHECKIP6: checkip6.example\n"),
         8,
         {"*** ERROR - the profile \"freedns\" updates over IPv4 alone, the provider reading the "
          "address from the connection: \"IPV6\" in \"KELVRA.INI\" must be NO."}},
        {"a port of the provider's own",
         settings_text(0, 0, provider + "PORT: 8245\n"),
         0,
         {std::string("- send the update for \"") + HOSTNAME + "\" as \"" + USERID +
              "\" to \"members.provider.test\" over HTTPS (TLS YES)",
          "- connect to it at port 8245 (PORT)"}},
        // The lines are whole, and shown whatever VERBOSE says.
        {"a typo and a missing key",
         std::string("USERID: u\nPASWORD: p\nHOSTNAME: h.example\nVERBOSE: -1\n"),
         8,
         {"*** ERROR - No \"password\" in \"KELVRA.INI\" file."}},
        {"a value that cannot be used",
         settings_text(0, 0, "TLS: always\n"),
         8,
         {"*** ERROR - \"TLS\" in \"KELVRA.INI\" must be NO, YES or ALL."}},
    };
    for (const check_case &c : cases) {
        SCOPED_TRACE(c.name);
        run_result r = run_with({"--check"}, c.ini);
        EXPECT_TRUE(exited_with(r, c.exit_code));
        // What is left of the output after the last line found; cutting it is what enforces the
        // order.
        std::string rest = r.console_text;
        for (const std::string &line : c.lines) {
            // The newline in front shifts the text by one, so the position found is also where the
            // line begins in rest. With rest "a\nbc\nd\n" and the line "bc" it is 2, and the cut
            // at 2 + 2 + 1 leaves "d\n".
            size_t at = ("\n" + rest).find("\n" + line + "\n");
            EXPECT_NE(at, std::string::npos) << "[" << line << "] not after the lines before in\n"
                                             << r.console_text;
            // A missing line leaves rest as it was, so the lines after it are still looked for and
            // one failure does not bring on others.
            if (at != std::string::npos)
                rest = rest.substr(at + line.size() + 1);
        }
        // Chosen by whether the code is 0, while the second text names 8, so a row with another
        // code would need its own verdict. Both begin with the quote that closes the file's name.
        std::string verdict = c.exit_code == 0 ? "\" can be used. A start would:"
                                               : "\" cannot be used: a start would end here "
                                                 "with exit code 8.";
        EXPECT_NE(r.console_text.find(verdict), std::string::npos) << r.console_text;
        EXPECT_TRUE(nowhere_in_output(r, PASSWORD));
        // Holds for refused settings as well: the error goes to the console and not into a log
        // file.
        EXPECT_TRUE(nothing_touched(r));
        EXPECT_TRUE(lastip_is(r, OLD_LINE));
    }
}

// The password file is read as a start reads it: one that cannot give the password ends the
// check with 8 and its line; the password itself is never shown.
TEST_F(command_line, check_reads_the_password_file_as_a_start_would)
{
    // One row for the password file: whether it exists, and how the console line begins, up to the
    // quote that opens the path.
    struct file_case {
        const char *name;
        bool file_there;
        int exit_code;
        std::string line_start; // of a whole line of standard output
    };
    const file_case cases[] = {
        {"a readable file", true, 0, "- take the password from PASSWORDFILE \""},
        {"no file", false, 8, "*** ERROR - \"PASSWORDFILE\" in \"KELVRA.INI\" cannot be read: \""},
    };
    for (const file_case &c : cases) {
        SCOPED_TRACE(c.name);
        dirs.emplace_back(new scenario_dir);
        // The settings must name the file by its path, so the folder has to exist before they are
        // written. That is why this test builds its scenario here and does not use run_with().
        const std::string path = dirs.back()->path() + "/password.txt";
        scenario s;
        // There is no PASSWORD line, which leaves the file as the one source of the password.
        s.ini = std::string("USERID: ") + USERID + "\nHOSTNAME: " + HOSTNAME +
                "\nPASSWORDFILE: " + path + "\n";
        // Without this the path in the settings leads to no file, which is the second row's case.
        if (c.file_there)
            s.files = {{"password.txt", std::string(PASSWORD) + "\n"}};
        run_plan plan;
        plan.checkip = checkip_sim(NEW_IP);
        plan.update = update_sim();
        plan.args = {"--check"};
        s.runs.push_back(plan);
        std::vector<run_result> results;
        // Stops the test at once, because results[0] below would not exist after a failed
        // scenario.
        ASSERT_EQ(run_scenario(s, *dirs.back(), results), "");
        const run_result &r = results[0];
        EXPECT_TRUE(exited_with(r, c.exit_code));
        // Joins the row's text, the path and the closing quote, and looks for them at the start of
        // a line. What follows the path is left open.
        EXPECT_NE(("\n" + r.console_text).find("\n" + c.line_start + path + "\""),
                  std::string::npos)
            << r.console_text;
        EXPECT_TRUE(nowhere_in_output(r, PASSWORD));
        EXPECT_TRUE(nothing_touched(r));
    }
}

// The arguments are near misses of the known ones: a short form, a word without dashes and
// "--checks" with a letter too many. A match by prefix would take the last for --check and send
// nothing.
TEST_F(command_line, any_other_argument_is_ignored_as_before)
{
    run_result r = run_with({"-h", "check", "--checks"}, settings_text(0, 0));
    EXPECT_TRUE(exited_with(r, 0));
    EXPECT_TRUE(log_has_in_order(
        r, {std::string("IP Address = ") + NEW_IP, std::string("good ") + NEW_IP}));
    // The received bytes must equal one normal request, which shows that the arguments neither
    // changed the update nor caused a second one.
    EXPECT_EQ(r.update_bytes, update_request(update_path(NEW_IP)));
    // The accepted address has replaced the old one, so the run went through the whole cycle.
    EXPECT_TRUE(lastip_is(r, "203.0.113.45\n"));
}

} // namespace
