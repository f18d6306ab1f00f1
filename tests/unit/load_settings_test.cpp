/*
 * Checks how load_settings turns a KELVRA.INI file into the agent's global settings, and what it
 * logs, prints and returns on the way. A test hands its text to load_from, which writes the file
 * and calls load, which runs the loader with standard output caught. The test then reads
 * agent_settings, the other globals, the log and the caught text. Together the cases pin one order
 * inside the loader: reset, parse, dump at VERBOSE 2 or more, checks, and last the saved address.
 * The state is process-wide, so tables that compare the log restart it before each case.
 */
#include "log/log.h"
#include "net/monitor.h"
#include "net/net_state.h"
#include "platform/watch_state.h"
#include "settings/last_address.h"
#include "settings/settings.h"
#include "unit_fixture.h"

#include <climits>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

using unit::stamped_texts;
using unit::write_file;

// The least a file must hold to pass with the classic protocol. Tests append their own lines to
// it, and a later non-empty value replaces an earlier one, so a row with "HOSTNAME: a" overrides
// the "h" given here while the other two keys stay valid.
const std::string required = "USERID: u\nPASSWORD: p\nHOSTNAME: h\n";

// These four texts are compared whole with both the log and the console. That works because they
// are shorter than the 53 characters the console keeps of a message: the longest has 47. Longer
// messages are cut with substr before the console comparison.
const char userid_missing[] = "*** ERROR - No \"userid\" in \"KELVRA.INI\" file.";
const char password_missing[] = "*** ERROR - No \"password\" in \"KELVRA.INI\" file.";
const char hostname_missing[] = "*** ERROR - No \"hostname\" in \"KELVRA.INI\" file.";
const char file_missing[] = "*** ERROR - \"KELVRA.INI\" file not found.";

// Lets a table name the setting it checks, so that one loop can compare texts and numbers alike.
// Numbers come back in decimal: a tls_mode of 2 gives "2". A name without a branch here records a
// failure but does not end the test, so a setting needs its branch before a table can use it.
std::string text_field(const std::string &name)
{
    const agent_settings_record &s = agent_settings;
    if (name == "userid")
        return s.userid;
    if (name == "password")
        return s.password;
    if (name == "system")
        return s.system;
    if (name == "hostname")
        return s.hostname;
    if (name == "wildcard")
        return s.wildcard;
    if (name == "mx")
        return s.mx;
    if (name == "backmx")
        return s.backmx;
    if (name == "offline")
        return s.offline;
    if (name == "period")
        return std::to_string(s.period_hours);
    if (name == "verbose")
        return std::to_string(verbose_level.load());
    if (name == "server")
        return s.server;
    if (name == "checkip")
        return s.checkip;
    if (name == "tls")
        return s.tls;
    if (name == "cafile")
        return s.cafile;
    if (name == "tls_mode")
        return std::to_string(s.tls_mode);
    ADD_FAILURE() << "no field " << name;
    return "";
}

// load_from is the usual way in; load alone serves the test that must run without a settings file,
// since load_from writes one first. Both return the loader's result, 1 when the start may go on
// and 0 when it is refused, and replace the contents of console with what was printed.
class load_settings_file : public unit::temp_dir_test
{
  protected:
    void SetUp() override
    {
        // GoogleTest calls the most derived SetUp, so the base one has to be called by hand. The
        // log must be open before a test body runs: with it closed the loader writes no dump, as
        // one test below shows.
        unit::temp_dir_test::SetUp();
        open_test_log();
    }

    // Runs the loader once with standard output caught.
    int load(std::string &console)
    {
        unit::console_capture capture("console.out");
        int result = load_settings();
        // The capture ends with the loader call. Text printed later is not in console, which is
        // why a test that logs something after loading opens a capture of its own.
        console = capture.finish();
        return result;
    }

    int load_from(const std::string &ini, std::string &console)
    {
        unit::write_settings_file(ini);
        return load(console);
    }
};

// Looks past the terminator, where a string comparison does not: for "u" it checks bytes 1 to
// width - 1, so remains of an earlier value are found. ASSERT_EQ leaves only this helper, so the
// first bad byte of a field is reported once and the caller goes on with the next field. The field
// must hold a terminator, or strlen runs out of it.
void expect_zero_after_text(const char *field, size_t width, const char *name)
{
    for (size_t i = strlen(field); i < width; i++)
        ASSERT_EQ(field[i], '\0') << name << " byte " << i;
}

TEST_F(load_settings_file, GivesEveryStateItsStartingValue)
{
    // The globals first get values that differ from the expected ones, so a reset the loader
    // skipped would show. A global added to the reset needs the same treatment here, or its check
    // could pass on a value it already had. The 0xAA fill leaves no zero byte in the record, so
    // the terminators and zero tails found later must come from the loader.
    watchdog_seconds = 17;
    active_socket = 9;
    memset(receive_buffer, 0x5A, sizeof receive_buffer);
    receive_limit = 100;
    receive_pos = 50;
    run_flag = 0;
    monitor_tid = 3;
    strcpy(current_address, "9.9.9.9");
    strcpy(last_address, "8.8.8.8");
    memset(&agent_settings, 0xAA, sizeof agent_settings);
    verbose_level = 1;

    std::string console;
    ASSERT_EQ(load_from(required, console), 1);
    EXPECT_EQ(watchdog_seconds.load(), 0);
    EXPECT_EQ(active_socket.load(), -1);
    for (size_t i = 0; i < sizeof receive_buffer; i++)
        ASSERT_EQ(receive_buffer[i], 0) << "receive_buffer byte " << i;
    EXPECT_EQ(receive_limit, 0);
    EXPECT_EQ(receive_pos, 0);
    EXPECT_EQ(run_flag.load(), 1);
    EXPECT_EQ(monitor_tid, -1);
    for (size_t i = 0; i < sizeof current_address; i++)
        ASSERT_EQ(current_address[i], '\0') << "current_address byte " << i;
    for (size_t i = 0; i < sizeof last_address; i++)
        ASSERT_EQ(last_address[i], '\0') << "last_address byte " << i;

    const agent_settings_record &s = agent_settings;
    EXPECT_STREQ(s.userid, "u");
    EXPECT_STREQ(s.password, "p");
    EXPECT_STREQ(s.system, "kelvra");
    EXPECT_STREQ(s.hostname, "h");
    EXPECT_STREQ(s.wildcard, "OFF");
    EXPECT_STREQ(s.mx, "");
    EXPECT_STREQ(s.backmx, "NO");
    EXPECT_STREQ(s.offline, "NO");
    EXPECT_EQ(s.period_hours, 6);
    EXPECT_EQ(verbose_level.load(), 0);
    expect_zero_after_text(s.userid, sizeof s.userid, "userid");
    expect_zero_after_text(s.password, sizeof s.password, "password");
    expect_zero_after_text(s.system, sizeof s.system, "system");
    expect_zero_after_text(s.hostname, sizeof s.hostname, "hostname");
    expect_zero_after_text(s.wildcard, sizeof s.wildcard, "wildcard");
    expect_zero_after_text(s.mx, sizeof s.mx, "mx");
    expect_zero_after_text(s.backmx, sizeof s.backmx, "backmx");
    expect_zero_after_text(s.offline, sizeof s.offline, "offline");
    EXPECT_EQ(log_content(), "");
    EXPECT_EQ(console, "");
}

TEST_F(load_settings_file, LinesOfTheFileSetTheSettings)
{
    // Three characters more than MX keeps, so the row expects 127 of them. The row beside it, with
    // exactly 127, shows that a value at the limit is not cut.
    const std::string long_mx(130, 'm');
    // Longer than the 127 characters the older keys keep: the provider keys keep them all.
    const std::string long_name =
        std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + ".example";
    // With the 8 characters of "CAFILE: " this makes a line of 208, under the 255 that one line
    // holds, so the whole path has to arrive.
    const std::string long_path = std::string(200, 'p');
    // 255 characters in the first piece; the rest of the line is read as a line of its own.
    const std::string comment_line =
        ";" + std::string(254, 'c') + "HOSTNAME: " + std::string(34, 'h') + "\n";
    // "USERID: " and 247 letters fill the first 255 characters, so "PASSWORD: " starts the next
    // piece and is taken as a key. One line of the file thus sets two settings: userid to the
    // first 127 of its letters, and password to the 34 that follow.
    const std::string value_line =
        "USERID: " + std::string(247, 'u') + "PASSWORD: " + std::string(34, 't') + "\n";
    // A row's lines go after the required ones, so they can override them. field is the name given
    // to text_field after the load; a row with empty lines checks a default.
    struct file_case {
        std::string lines;
        std::string field;
        std::string expected;
    };
    // The rows fix how a line is read. Keys match in any letter case but must be exact, so "BACK
    // MX" and "USERIDX" set nothing. A ";" starts a comment, runs of blanks shrink to one, and
    // bytes such as 0x7F or those of accented UTF-8 letters count as blanks. A NUL ends the text
    // of its line, but the next line is still read. An empty value keeps the earlier one, so
    // "SYSTEM:" leaves "kelvra". Long values are cut: SYSTEM to 15 characters, WILDCARD to 7,
    // OFFLINE to 3.
    const file_case cases[] = {
        {"userid: Alice\n", "userid", "Alice"},
        {"Password: S3cr3t\n", "password", "S3cr3t"},
        {"hOsTnAmE: home.example.net\r\n", "hostname", "home.example.net"},
        {" \t PASSWORD \t:\t two \t words \r\n", "password", "two words"},
        {"HOSTNAME: my   host\n", "hostname", "my host"},
        {"PASSWORD: a:b::c\n", "password", "a:b::c"},
        {"MX: mail.example.net ; backup\n", "mx", "mail.example.net"},
        {"MX; commented: mail.example.net\n", "mx", ""},
        {"PASSWORD: pa\x7Fss\n", "password", "pa ss"},
        {"PASSWORD: \xC3\xA9t\xC3\xA9\n", "password", "t"},
        {"SYSTEM: custom\n", "system", "custom"},
        {"SYSTEM: abcdefghijklmnopqrst\n", "system", "abcdefghijklmno"},
        {"SYSTEM:\n", "system", "kelvra"},
        {"SYSTEM: ; custom\n", "system", "kelvra"},
        {"SYSTEM \n", "system", "kelvra"},
        {"WILDCARD: ON\n", "wildcard", "ON"},
        {"WILDCARD: abcdefghij\n", "wildcard", "abcdefg"},
        {"BACKMX: YESYESYES\n", "backmx", "YESYESY"},
        {"BACK MX: YES\n", "backmx", "NO"},
        {"BackMx: YES\n", "backmx", "YES"},
        {"OFFLINE: YES\n", "offline", "YES"},
        {"OFFLINE: YESS\n", "offline", "YES"},
        {"MX: " + std::string(127, 'x') + "\n", "mx", std::string(127, 'x')},
        {"MX: " + long_mx + "\n", "mx", std::string(127, 'm')},
        {"HOSTNAME: a\nHOSTNAME: b\n", "hostname", "b"},
        {"USERID: first\nUSERID:\nUSERID: ;x\nUSERID\n", "userid", "first"},
        {"FOO: bar\nUSERIDX: y\nUSER ID: z\n: w\n", "userid", "u"},
        {comment_line, "hostname", std::string(34, 'h')},
        {value_line, "userid", std::string(127, 'u')},
        {value_line, "password", std::string(34, 't')},
        {"HOSTNAME: ab" + std::string(1, '\0') + "cd\nMX: next\n", "hostname", "ab"},
        {"HOSTNAME: ab" + std::string(1, '\0') + "cd\nMX: next\n", "mx", "next"},
        {"HOSTNAME: last line", "hostname", "last line"},
        {"PERIOD: 12 hours\n", "period", "12"},
        {"period: +3\n", "period", "3"},
        {"PERIOD: -1\n", "period", "-1"},
        {"PERIOD: hourly\n", "period", "0"},
        {"PERIOD:\n", "period", "6"},
        {"PERIOD: 99999999999\n", "period", "2147483647"},
        {"PERIOD: -99999999999\n", "period", "-2147483648"},
        {"VERBOSE: 1\n", "verbose", "1"},
        {"verbose: 99999999999\n", "verbose", "2147483647"},
        {"VERBOSE: -99999999999\n", "verbose", "-2147483648"},
        {"", "server", ""},
        {"", "checkip", ""},
        {"", "tls_mode", "0"},
        {"server: update.example.net\n", "server", "update.example.net"},
        {"SERVER: a.example\nServer: b.example\nSERVER:\n", "server", "b.example"},
        {"SERVER: " + long_name + "\n", "server", long_name},
        {"CheckIP: checkip.example.net ; comment\n", "checkip", "checkip.example.net"},
        {"CHECKIP: CHECKIP.Example.NET\n", "checkip", "CHECKIP.Example.NET"},
        // The key that names a host gives it its role: the name is free.
        {"CHECKIP: ip.example.net\n", "checkip", "ip.example.net"},
        {"SERVER: CheckIP.example.net\n", "server", "CheckIP.example.net"},
        {"SERVER: " + long_name.substr(0, 100) + "\nSERVER: checkip\n", "server", "checkip"},
        {"TLS: no\n", "tls_mode", "0"},
        {"tls: Yes\n", "tls_mode", "1"},
        {"TLS: yes\n", "tls", "yes"},
        {"TLS: aLL\n", "tls_mode", "2"},
        {"TLS: ALL\nTLS: NO\n", "tls_mode", "0"},
        // A SERVER names a real provider, whose update carries the password: HTTPS unless the
        // file says otherwise; the built-in hosts keep plain HTTP.
        {"SERVER: up.example\n", "tls_mode", "1"},
        {"SERVER: up.example\nTLS:\n", "tls_mode", "1"},
        {"SERVER: up.example\nTLS: NO\n", "tls_mode", "0"},
        {"SERVER: up.example\nTLS: ALL\n", "tls_mode", "2"},
        {"CHECKIP: checkip.example\n", "tls_mode", "0"},
        {"CAFILE: ca.pem\n", "cafile", "ca.pem"},
        {"CAFILE: " + long_path + "\n", "cafile", long_path},
        {"SERVER: up.example\nTLS: yes\n", "userid", "u"},
    };
    // Both files must exist, because the loader refuses a CAFILE it cannot read and these rows
    // expect a result of 1.
    write_file("ca.pem", "any content: its certificates are checked when TLS starts\n");
    write_file(long_path, "x");
    for (const file_case &c : cases) {
        SCOPED_TRACE("file \"" + c.lines + "\"");
        std::string console;
        // An unexpected refusal ends the test here, since the settings would then say nothing
        // about the row. A wrong value below is only recorded, and the remaining rows still run.
        ASSERT_EQ(load_from(required + c.lines, console), 1);
        // PERIOD and VERBOSE arrive as decimal text. "12 hours" reads as 12 and "hourly" as 0,
        // while 99999999999 stops at 2147483647 instead of wrapping round.
        EXPECT_EQ(text_field(c.field), c.expected) << c.field;
    }
}

TEST_F(load_settings_file, DumpAtVerbose2ShowsTheFinalValuesWithTheMaskedPassword)
{
    std::string console;
    // VERBOSE stands on the first line, yet the values after it appear in the dump: the loader
    // writes it once the whole file is read, not as the lines come.
    ASSERT_EQ(load_from("VERBOSE: 2\n"
                        "USERID: alice\n"
                        "PASSWORD: secret\n"
                        "HOSTNAME: home.example.net\n"
                        "MX: mail.example.net\n"
                        "SYSTEM: custom\n"
                        "PERIOD: 12\n",
                        console),
              1);
    // The dump lines carry no time stamp, so the log can be compared as it is. The mask is eight
    // stars for the six letters of "secret", which keeps the length out of the log; the same eight
    // appear in the next test for a file that gives no password.
    EXPECT_EQ(log_content(), "Parsed KELVRA.INI Contents:\n"
                             "   Userid: alice\n"
                             "   Password: ********\n"
                             "   System: custom\n"
                             "   Hostname: home.example.net\n"
                             "   Wildcard: OFF\n"
                             "   Mx: mail.example.net\n"
                             "   Backmx: NO\n"
                             "   Offline: NO\n"
                             "   Period: 12 hours\n"
                             "   Verbose: 2\n");
    EXPECT_EQ(console, "");
}

TEST_F(load_settings_file, DumpComesBeforeAFailedCheck)
{
    struct failing_case {
        std::string ini;
        std::string userid;
        const char *message;
    };
    // The first file lacks both PASSWORD and HOSTNAME, but the password check comes earlier, so
    // its message is the one expected. VERBOSE 3 dumps just as 2 does, and the PERIOD of -2 is
    // shown as it was read.
    const failing_case cases[] = {
        {"USERID: bob\nVERBOSE: 3\nPERIOD: -2\n", "bob", password_missing},
        {"PASSWORD: secret\nVERBOSE: 3\nPERIOD: -2\nHOSTNAME: h\n", "", userid_missing},
    };
    for (const failing_case &c : cases) {
        SCOPED_TRACE("file \"" + c.ini + "\"");
        restart_log();
        std::string console;
        ASSERT_EQ(load_from(c.ini, console), 0);
        // The file without a USERID is also the one that gives a HOSTNAME, so an empty userid
        // stands for "h" here. A new row that breaks this pairing needs a hostname field of its
        // own.
        const std::string hostname = c.userid.empty() ? "h" : "";
        const std::string dump = "Parsed KELVRA.INI Contents:\n"
                                 "   Userid: " +
                                 c.userid +
                                 "\n"
                                 "   Password: ********\n"
                                 "   System: kelvra\n"
                                 "   Hostname: " +
                                 hostname +
                                 "\n"
                                 "   Wildcard: OFF\n"
                                 "   Mx: \n"
                                 "   Backmx: NO\n"
                                 "   Offline: NO\n"
                                 "   Period: -2 hours\n"
                                 "   Verbose: 3\n";
        // The log is split at the length of the dump: unstamped text before it, stamped messages
        // after it. The ASSERT has to come first, because substr throws when its start lies past
        // the end of a log that is too short. The console is expected to hold the message without
        // the dump.
        std::string file = log_content();
        ASSERT_EQ(file.substr(0, dump.size()), dump);
        EXPECT_EQ(stamped_texts(file.substr(dump.size())), std::vector<std::string>{c.message});
        EXPECT_EQ(stamped_texts(console), std::vector<std::string>{c.message});
    }
}

TEST_F(load_settings_file, NoDumpBelowVerbose2OrWithTheLogClosed)
{
    std::string console;
    ASSERT_EQ(load_from(required + "VERBOSE: 1\n", console), 1);
    EXPECT_EQ(log_content(), "");
    EXPECT_EQ(console, "");

    // The loader does not open the log itself: with the log closed, a dump at VERBOSE 2 must not
    // bring KELVRA.LOG back. The unlink is needed because the file from the first half would
    // otherwise still be there and make the check fail.
    close_log();
    unlink("KELVRA.LOG");
    ASSERT_EQ(load_from(required + "VERBOSE: 2\n", console), 1);
    EXPECT_FALSE(unit::file_exists("KELVRA.LOG"));
    EXPECT_EQ(console, "");
}

TEST_F(load_settings_file, ChecksComeInOrderAndStopAtTheFirstFailure)
{
    // A null message marks a file that must load with a result of 1 and leave no text. warning
    // defaults to null, so a row names it only when a second line is expected ahead of the error.
    struct check_case {
        std::string ini;
        const char *message;
        const char *warning = nullptr;
    };
    const char host_name_typo[] = "*** WARNING - \"HOST NAME\" in \"KELVRA.INI\" is not a setting "
                                  "and is ignored (did you mean \"HOSTNAME\"?).";
    // Several rows lack more than one key, and the first missing one in the order userid,
    // password, hostname is reported: "USERID: u" alone gives the password message and no word
    // about the hostname. A key without a value, as in "USERID:", counts as missing.
    const check_case cases[] = {
        {"", userid_missing},
        {"; only\n; comments\n", userid_missing},
        {"PASSWORD: p\nHOSTNAME: h\n", userid_missing},
        {"USERID:\nPASSWORD: p\nHOSTNAME: h\n", userid_missing},
        {"USERID: u\nHOSTNAME: h\n", password_missing},
        {"USERID: u\n", password_missing},
        {"USERID: u\nPASSWORD: p\n", hostname_missing},
        {"USERID: u\nPASSWORD: p\nHOST NAME: h\n", hostname_missing, host_name_typo},
        {"USERID: u\nPASSWORD: p\nHOSTNAME: h\n", nullptr},
    };
    for (const check_case &c : cases) {
        SCOPED_TRACE("file \"" + c.ini + "\"");
        restart_log();
        std::string console;
        int result = load_from(c.ini, console);
        if (c.message == nullptr) {
            EXPECT_EQ(result, 1);
            EXPECT_EQ(log_content(), "");
            EXPECT_EQ(console, "");
        } else {
            EXPECT_EQ(result, 0);
            std::vector<std::string> lines;
            if (c.warning != nullptr)
                lines.push_back(c.warning);
            lines.push_back(c.message);
            std::vector<std::string> console_lines;
            // The console shows at most 53 characters of a message, while the log has it whole.
            // The warning about "HOST NAME" therefore ends on the console at "is not a se". The
            // shorter error texts pass through substr unchanged.
            for (const std::string &line : lines)
                console_lines.push_back(line.substr(0, 53));
            EXPECT_EQ(stamped_texts(log_content()), lines);
            EXPECT_EQ(stamped_texts(console), console_lines);
        }
    }
}

TEST_F(load_settings_file, EachGivenProviderKeyAddsOneDumpLineAfterThePresentOnes)
{
    write_file("ca.pem", "x\n");
    const std::string present = "Parsed KELVRA.INI Contents:\n"
                                "   Userid: u\n"
                                "   Password: ********\n"
                                "   System: kelvra\n"
                                "   Hostname: h\n"
                                "   Wildcard: OFF\n"
                                "   Mx: \n"
                                "   Backmx: NO\n"
                                "   Offline: NO\n"
                                "   Period: 6 hours\n"
                                "   Verbose: 2\n";
    // lines is added to the file, added is what the dump must gain below the fixed part, and after
    // lists the stamped messages that follow the dump.
    struct dump_case {
        std::string lines;
        std::string added;
        std::vector<std::string> after;
    };
    // The dump has its own order: a file that gives cafile, tls, checkip and server in that
    // sequence prints Server, Checkip, Tls and Cafile. Values keep their spelling, such as "All".
    // A key that was not given gets no line, so SERVER alone adds no Tls line although it raises
    // tls_mode to 1.
    const dump_case cases[] = {
        {"", "", {}},
        {"TLS: yes\n", "   Tls: yes\n", {}},
        {"CAFILE: ca.pem\nSERVER: up.example.net\n",
         "   Server: up.example.net\n   Cafile: ca.pem\n",
         {}},
        {"cafile: ca.pem\ntls: All\ncheckip: checkip.example.net\nserver: up.example.net\n",
         "   Server: up.example.net\n   Checkip: checkip.example.net\n   Tls: All\n"
         "   Cafile: ca.pem\n",
         {}},
        // Written before the checks, so a refused value shows as it was given.
        {"TLS: maybe\n",
         "   Tls: maybe\n",
         {"*** ERROR - \"TLS\" in \"KELVRA.INI\" must be NO, YES or ALL."}},
    };
    for (const dump_case &c : cases) {
        SCOPED_TRACE("file \"" + c.lines + "\"");
        restart_log();
        std::string console;
        // The result is not compared here, because the "TLS: maybe" row is refused and the others
        // pass; the log tells them apart.
        load_from(required + "VERBOSE: 2\n" + c.lines, console);
        std::string file = log_content();
        std::string dump = present + c.added;
        ASSERT_EQ(file.substr(0, dump.size()), dump);
        EXPECT_EQ(stamped_texts(file.substr(dump.size())), c.after);
    }
}

TEST_F(load_settings_file, TheLongestValuesOfEveryKeyFitTheDump)
{
    // Four labels of 60 and three dots make 243 characters. With "SERVER: " in front the line has
    // 251, just under the 255 it may hold.
    const std::string name = std::string(60, 'n') + "." + std::string(60, 'n') + "." +
                             std::string(60, 'n') + "." + std::string(60, 'n');
    const std::string path = std::string(240, 'f');
    write_file(path, "x");
    std::string ini = "VERBOSE: 2\n";
    // 127 is the most these four keys keep of a single value. They include the three required
    // keys, so the load gets as far as the provider checks.
    for (const char *key : {"USERID", "PASSWORD", "HOSTNAME", "MX"})
        ini += std::string(key) + ": " + std::string(127, 'v') + "\n";
    // Replacing the first 7 letters by "checkip" keeps the name at 243 characters and its first
    // label at 60. The TLS text is no valid word, but the dump comes before the checks and has to
    // hold all 240 letters; this is also why the load is expected to return 0.
    ini += "SERVER: " + name + "\nCHECKIP: checkip" + name.substr(7) + "\nCAFILE: " + path +
           "\nTLS: " + std::string(240, 't') + "\n";
    std::string console;
    EXPECT_EQ(load_from(ini, console), 0);
    std::string file = log_content();
    EXPECT_NE(file.find("   Server: " + name + "\n"), std::string::npos);
    // The dump is whole, and the only line after it is the refusal of the TLS word.
    const std::string last_line = "   Cafile: " + path + "\n";
    // Of the keys given here Cafile is printed last, so the end of its line is the end of the
    // dump. The ASSERT guards the sum below, which would wrap round if find returned npos.
    size_t end = file.find(last_line);
    ASSERT_NE(end, std::string::npos);
    EXPECT_EQ(
        stamped_texts(file.substr(end + last_line.size())),
        std::vector<std::string>{"*** ERROR - \"TLS\" in \"KELVRA.INI\" must be NO, YES or ALL."});
}

TEST_F(load_settings_file, ProviderKeysThatCannotBeUsedRefuseTheStart)
{
    write_file("ca.pem", "x\n");
    // A directory exists but cannot be read as a certificate file, which gives a different system
    // error in the message than a missing path does.
    mkdir("folder", 0755);
    // A saved address is there to be read, so an empty last_address after a refusal shows that the
    // loader stopped before loading it.
    write_file("LASTIP.TXT", "5.6.7.8\n");
    // One letter more than the 63 a DNS label may have. Labels of exactly 63 appear in names that
    // other tests expect to be accepted.
    const std::string label_64(64, 'a');
    const std::string name_254 = std::string(63, 'a') + "." + std::string(63, 'b') + "." +
                                 std::string(63, 'c') + "." + std::string(62, 'd');
    // A line of 300 characters: its value would be cut at the end of the first 255.
    const std::string cut_line = "SERVER: " + std::string(292, 's') + "\n";
    // Again 300 characters, of which the value could keep 247. The loader refuses it because a
    // shortened path could name some other file.
    const std::string cut_cafile = "CAFILE: " + std::string(292, 'f') + "\n";
    struct refusal_case {
        std::string lines;
        std::string message;
    };
    // A key given twice is judged by its last value, so "TLS: YES" followed by "TLS: off" is
    // refused. The spelling of an IPv6 SERVER is judged before the need for IPV6: "2001:DB8::7" is
    // answered with the right form, and "2001:db8::7" with the missing IPV6. The last two rows
    // show that SERVER and CHECKIP are checked before TLS, whatever their order in the file.
    const refusal_case cases[] = {
        {"SERVER: up date.example\n",
         "*** ERROR - \"SERVER\" in \"KELVRA.INI\" is not a host name."},
        {"SERVER: up_date.example\n",
         "*** ERROR - \"SERVER\" in \"KELVRA.INI\" is not a host name."},
        {"SERVER: -up.example\n", "*** ERROR - \"SERVER\" in \"KELVRA.INI\" is not a host name."},
        {"SERVER: up-.example\n", "*** ERROR - \"SERVER\" in \"KELVRA.INI\" is not a host name."},
        {"SERVER: up..example\n", "*** ERROR - \"SERVER\" in \"KELVRA.INI\" is not a host name."},
        {"SERVER: up.example.\n", "*** ERROR - \"SERVER\" in \"KELVRA.INI\" is not a host name."},
        {"SERVER: http://up.example\n",
         "*** ERROR - \"SERVER\" in \"KELVRA.INI\" is not a host name."},
        // A number read in another form than the plain dotted quad is no address.
        {"SERVER: 127.0.0.010\n", "*** ERROR - \"SERVER\" in \"KELVRA.INI\" is not a host name."},
        {"SERVER: 127.1\n", "*** ERROR - \"SERVER\" in \"KELVRA.INI\" is not a host name."},
        {"SERVER: 0x7f000001\n", "*** ERROR - \"SERVER\" in \"KELVRA.INI\" is not a host name."},
        {"SERVER: 2130706433\n", "*** ERROR - \"SERVER\" in \"KELVRA.INI\" is not a host name."},
        {"SERVER: 0177.0.0.1\n", "*** ERROR - \"SERVER\" in \"KELVRA.INI\" is not a host name."},
        // An IPv6 address is taken in its canonical form alone, as inet_ntop writes it.
        {"SERVER: 2001:DB8::7\n", "*** ERROR - \"SERVER\" in \"KELVRA.INI\" is an IPv6 address: "
                                  "write it as \"2001:db8::7\"."},
        {"SERVER: 2001:db8:0:0:0:0:0:7\n", "*** ERROR - \"SERVER\" in \"KELVRA.INI\" is an IPv6 "
                                           "address: write it as \"2001:db8::7\"."},
        {"SERVER: 2001:db8::0:7\n", "*** ERROR - \"SERVER\" in \"KELVRA.INI\" is an IPv6 address: "
                                    "write it as \"2001:db8::7\"."},
        {"SERVER: [2001:db8::7]\n", "*** ERROR - \"SERVER\" in \"KELVRA.INI\" is not a host name."},
        {"SERVER: fe80::1%eth0\n", "*** ERROR - \"SERVER\" in \"KELVRA.INI\" is not a host name."},
        {"SERVER: ::ffff:192.0.2.7\n",
         "*** ERROR - \"SERVER\" in \"KELVRA.INI\" is not a host name."},
        {"SERVER: 2001:db8::7:\n", "*** ERROR - \"SERVER\" in \"KELVRA.INI\" is not a host name."},
        {"SERVER: 2001:db8::7\n", "*** ERROR - \"SERVER\" in \"KELVRA.INI\" is an IPv6 address: "
                                  "it needs IPV6 YES or ONLY."},
        {"SERVER: ::1\nIPV6: NO\nADDRESS6: INTERFACE eth0\n",
         "*** ERROR - \"SERVER\" in \"KELVRA.INI\" is an IPv6 address: it needs IPV6 YES or ONLY."},
        {"SERVER: " + label_64 + ".example\n",
         "*** ERROR - \"SERVER\" in \"KELVRA.INI\" is not a host name."},
        {cut_line, "*** ERROR - \"SERVER\" in \"KELVRA.INI\" runs past the 255 characters a line "
                   "holds."},
        {"CHECKIP: checkip/x\n", "*** ERROR - \"CHECKIP\" in \"KELVRA.INI\" is not a host name."},
        // Each check keeps to its family: an address of the other one could never be reached.
        {"CHECKIP: 2001:db8::7\n", "*** ERROR - \"CHECKIP\" in \"KELVRA.INI\" is an IPv6 "
                                   "address: the IPv4 check connects over IPv4 alone."},
        {"CHECKIP: 2001:db8::7\nIPV6: YES\nCHECKIP6: checkip6.example.net\n",
         "*** ERROR - \"CHECKIP\" in \"KELVRA.INI\" is an IPv6 address: the IPv4 check connects "
         "over IPv4 alone."},
        {"IPV6: YES\nCHECKIP6: 192.0.2.7\n",
         "*** ERROR - \"CHECKIP6\" in \"KELVRA.INI\" is an "
         "IPv4 address: the IPv6 check connects over IPv6 alone."},
        {"IPV6: ONLY\nCHECKIP6: 2001:DB8::7\n", "*** ERROR - \"CHECKIP6\" in \"KELVRA.INI\" is an "
                                                "IPv6 address: write it as \"2001:db8::7\"."},
        {"TLS: on\n", "*** ERROR - \"TLS\" in \"KELVRA.INI\" must be NO, YES or ALL."},
        {"TLS: YES please\n", "*** ERROR - \"TLS\" in \"KELVRA.INI\" must be NO, YES or ALL."},
        {"TLS: YESS\n", "*** ERROR - \"TLS\" in \"KELVRA.INI\" must be NO, YES or ALL."},
        {"TLS: YES\nTLS: off\n", "*** ERROR - \"TLS\" in \"KELVRA.INI\" must be NO, YES or ALL."},
        {"CAFILE: missing.pem\n", "*** ERROR - \"CAFILE\" in \"KELVRA.INI\" cannot be read: "
                                  "\"missing.pem\" (No such file or directory)."},
        {"CAFILE: folder\n", "*** ERROR - \"CAFILE\" in \"KELVRA.INI\" cannot be read: \"folder\" "
                             "(Is a directory)."},
        {cut_cafile, "*** ERROR - \"CAFILE\" in \"KELVRA.INI\" runs past the 255 characters a line "
                     "holds."},
        // Checked in order: the first refusal is the one logged.
        {"CAFILE: missing.pem\nTLS: on\nSERVER: a b\n",
         "*** ERROR - \"SERVER\" in \"KELVRA.INI\" is not a host name."},
        {"TLS: on\nCHECKIP: ip..example\n",
         "*** ERROR - \"CHECKIP\" in \"KELVRA.INI\" is not a host name."},
    };
    for (const refusal_case &c : cases) {
        SCOPED_TRACE("file \"" + c.lines + "\"");
        restart_log();
        strcpy(last_address, "");
        std::string console;
        EXPECT_EQ(load_from(required + c.lines, console), 0);
        EXPECT_EQ(stamped_texts(log_content()), std::vector<std::string>{c.message});
        // The log must hold the full message and the console its first 53 characters, so a change
        // to the wording of a message touches both checks.
        EXPECT_EQ(stamped_texts(console), std::vector<std::string>{c.message.substr(0, 53)});
        EXPECT_STREQ(last_address, "");
    }
}

TEST_F(load_settings_file, TheThreeRequiredKeysAreCheckedBeforeTheProviderKeys)
{
    std::string console;
    // This file has faults of both kinds: PASSWORD and HOSTNAME are absent, and TLS and SERVER
    // cannot be used. One message is expected, for the password.
    EXPECT_EQ(load_from("USERID: u\nTLS: on\nSERVER: a b\n", console), 0);
    EXPECT_EQ(stamped_texts(log_content()), std::vector<std::string>{password_missing});
}

TEST_F(load_settings_file, UsableProviderKeysLetTheStartGoOn)
{
    write_file("ca.pem", "x\n");
    write_file("LASTIP.TXT", "5.6.7.8\n");
    // 253 characters in all. The row that uses it takes the first 240, since "SERVER: " and the
    // full name would make 261 and run past the line; 240 gives a line of 248 with a last label of
    // 48.
    const std::string name_253 = std::string(63, 'a') + "." + std::string(63, 'b') + "." +
                                 std::string(63, 'c') + "." + std::string(61, 'd');
    // An address of the other family is accepted when its check is not in use. CHECKIP may be IPv6
    // under IPV6 ONLY, where no IPv4 check runs, and CHECKIP6 may be IPv4 when ADDRESS6 takes the
    // address from an interface. The last row shows that keys without a value count as not given.
    const std::string accepted[] = {
        "SERVER: up.example.net\n",
        "SERVER: UP-2.Example.NET\n",
        "SERVER: 192.0.2.7\n",
        "SERVER: 2001:db8::7\nIPV6: YES\nCHECKIP6: checkip6.example.net\n",
        "SERVER: ::1\nIPV6: ONLY\nADDRESS6: INTERFACE eth0\n",
        "SERVER: fd00:1:0:2::\nIPV6: YES\nADDRESS6: INTERFACE eth0\n",
        "SERVER: localhost\n",
        "SERVER: checki.example\n",
        "SERVER: " + name_253.substr(0, 240) + "\n",
        "CHECKIP: checkip\n",
        "CHECKIP: CheckIP-2.example.net\n",
        "CHECKIP: 192.0.2.9\n",
        "CHECKIP: 2001:db8::7\nIPV6: ONLY\nCHECKIP6: 2001:db8::9\n",
        "IPV6: YES\nCHECKIP6: 192.0.2.7\nADDRESS6: INTERFACE eth0\n",
        "TLS: No\nTLS: YES\n",
        "TLS: all\nCAFILE: ca.pem\n",
        "SERVER: ; nothing given\nCHECKIP:\nTLS:\nCAFILE:\n",
    };
    for (const std::string &lines : accepted) {
        SCOPED_TRACE("file \"" + lines + "\"");
        restart_log();
        std::string console;
        EXPECT_EQ(load_from(required + lines, console), 1);
        EXPECT_EQ(log_content(), "");
        EXPECT_STREQ(last_address, "5.6.7.8");
    }
}

TEST_F(load_settings_file, NegativeVerboseSilencesEveryLaterMessage)
{
    std::string console;
    // VERBOSE takes effect during parsing, ahead of the checks, so even the missing USERID goes
    // unreported. The result of 0 is then the one sign of the refusal.
    EXPECT_EQ(load_from("VERBOSE: -1\n", console), 0);
    EXPECT_EQ(log_content(), "");
    EXPECT_EQ(console, "");

    EXPECT_EQ(load_from(required + "VERBOSE: -1\n", console), 1);
    // load has already ended its own capture, so a new one is needed to see whether the level 0
    // message is printed.
    unit::console_capture capture("console.out");
    log_message(0, "*** ERROR - after start-up");
    EXPECT_EQ(capture.finish(), "");
    EXPECT_EQ(log_content(), "");
}

TEST_F(load_settings_file, MissingFileIsReportedEvenAfterANegativeVerbose)
{
    write_file("LASTIP.TXT", "1.2.3.4\n");
    strcpy(last_address, "stale");
    // A negative level silences messages, so the loader has to put it back to 0 before it reports
    // the missing file; otherwise both error lines would be lost.
    verbose_level = -4;
    std::string console;
    // Called directly, because load_from would write the very file that has to be missing.
    EXPECT_EQ(load(console), 0);
    // The text before the path has 40 characters, so the console shows at most the first 13 of the
    // folder, while the log has it in full.
    const std::string folder_line = "*** ERROR - the agent looked for it in \"" +
                                    std::filesystem::current_path().string() + "\".";
    // The extra parentheses keep the macro from taking the comma inside the braces as the start of
    // another argument.
    EXPECT_EQ(stamped_texts(log_content()), (std::vector<std::string>{file_missing, folder_line}));
    EXPECT_EQ(stamped_texts(console),
              (std::vector<std::string>{file_missing, folder_line.substr(0, 53)}));
    EXPECT_STREQ(last_address, "");
    EXPECT_EQ(verbose_level.load(), 0);
}

TEST_F(load_settings_file, LastAddressIsLoadedOnlyWhenTheSettingsPass)
{
    // The line ending has a carriage return as well, and neither character may become part of the
    // address.
    write_file("LASTIP.TXT", "5.6.7.8\r\n");
    std::string console;
    ASSERT_EQ(load_from("USERID: u\nPASSWORD: p\n", console), 0);
    EXPECT_STREQ(last_address, "");
    ASSERT_EQ(load_from(required, console), 1);
    EXPECT_STREQ(last_address, "5.6.7.8");
    // The saved address goes to last_address alone; current_address keeps the empty value the
    // reset gave it.
    EXPECT_STREQ(current_address, "");
}

} // namespace

TEST_F(load_settings_file, OnchangeAndRefreshAddTheirDumpLinesWhenGiven)
{
    // The ONCHANGE row names a script that exists, may be executed and is given by its full path,
    // which is built from the working directory below.
    write_file("hook.sh", "#!/bin/sh\n");
    chmod("hook.sh", 0755);
    char folder[PATH_MAX];
    ASSERT_NE(getcwd(folder, sizeof folder), nullptr);
    const std::string hook = std::string(folder) + "/hook.sh";
    // The last two of the fixed lines are enough, as the dump is found by searching for them. A
    // change to the lines above them does not touch this test.
    const std::string present = "   Period: 6 hours\n"
                                "   Verbose: 2\n";
    struct dump_case {
        std::string lines;
        std::string added;
        std::vector<std::string> after;
    };
    // What counts is that the key was given, not its value: "REFRESH: 0" still gets a line. The
    // order is again the dump's own, with Server, Onchange and Refresh printed for a file that
    // begins with REFRESH. The refused -1 is dumped first and reported after.
    const dump_case cases[] = {
        {"REFRESH: 7\n", "   Refresh: 7 days\n", {}},
        {"REFRESH: 0\n", "   Refresh: 0 days\n", {}},
        {"REFRESH: 30\nONCHANGE: " + hook + "\nSERVER: up.example.net\n",
         "   Server: up.example.net\n   Onchange: " + hook + "\n   Refresh: 30 days\n",
         {}},
        {"REFRESH: -1\n",
         "   Refresh: -1 days\n",
         {"*** ERROR - \"REFRESH\" in \"KELVRA.INI\" must be 0 or more days."}},
    };
    for (const dump_case &c : cases) {
        SCOPED_TRACE("file \"" + c.lines + "\"");
        restart_log();
        std::string console;
        load_from(required + "VERBOSE: 2\n" + c.lines, console);
        std::string file = log_content();
        std::string dump = present + c.added;
        size_t at = file.find(present);
        ASSERT_NE(at, std::string::npos);
        ASSERT_EQ(file.substr(at, dump.size()), dump);
        EXPECT_EQ(stamped_texts(file.substr(at + dump.size())), c.after);
    }
}

// One name is held as ever, cut to 127 characters; a list takes the whole line, without the
// blanks beside its commas.
TEST_F(load_settings_file, HostnameListsTakeTheWholeLine)
{
    // 191 characters, more than the 127 that a single name keeps.
    const std::string long_name =
        std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c');
    struct names_case {
        std::string value;
        std::string held;
        int count;
    };
    // The comma makes the difference: the long name alone is cut to 127, but with ",x.example"
    // behind it all 201 characters are held. The field therefore has to be much larger than the
    // limit for one name suggests.
    const names_case cases[] = {
        {long_name, long_name.substr(0, 127), 1},
        {"a.example , b.example", "a.example,b.example", 2},
        {long_name + ",x.example", long_name + ",x.example", 2},
    };
    for (const names_case &c : cases) {
        SCOPED_TRACE(c.value);
        std::string console;
        EXPECT_EQ(load_from("USERID: u\nPASSWORD: p\nHOSTNAME: " + c.value + "\n", console), 1);
        EXPECT_EQ(std::string(agent_settings.hostname), c.held);
        EXPECT_EQ(agent_settings.host_name_count, c.count);
    }
}

namespace
{

const char needs_checkip6[] = "*** ERROR - No \"CHECKIP6\" in \"KELVRA.INI\": IPV6 needs it unless "
                              "ADDRESS6 is INTERFACE.";
const char bad_ipv6[] = "*** ERROR - \"IPV6\" in \"KELVRA.INI\" must be NO, YES or ONLY.";
const char bad_address6[] = "*** ERROR - \"ADDRESS6\" in \"KELVRA.INI\" must be CHECK or "
                            "INTERFACE and an interface name of at most 15 characters.";
const char bad_private[] = "*** ERROR - \"PRIVATE\" in \"KELVRA.INI\" must be NO or YES.";
const char bad_ipv6param[] = "*** ERROR - \"IPV6PARAM\" in \"KELVRA.INI\" must be at most 32 "
                             "letters, digits and \"_\".";

TEST_F(load_settings_file, Ipv6KeysThatCannotBeUsedRefuseTheStart)
{
    write_file("LASTIP.TXT", "5.6.7.8\n");
    struct refusal_case {
        std::string lines;
        std::string message;
    };
    // CHECKIP6, ADDRESS6, IPV6PARAM and PRIVATE are checked even when the file does not turn IPV6
    // on. The limits are tried one step beyond: 16 letters for an interface that may have 15, and
    // 33 for a parameter that may have 32. With 300 letters the line itself is too long, which has
    // its own message. The rows with two bad keys show TLS checked before IPV6, and IPV6 before
    // IPV6PARAM and PRIVATE.
    const refusal_case cases[] = {
        {"IPV6: maybe\n", bad_ipv6},
        {"IPV6: YES ONLY\n", bad_ipv6},
        {"IPV6: YES\n", needs_checkip6},
        {"IPV6: only\nADDRESS6: check\n", needs_checkip6},
        {"CHECKIP6: checkip6 x\n",
         "*** ERROR - \"CHECKIP6\" in \"KELVRA.INI\" is not a host name."},
        {"ADDRESS6: web\n", bad_address6},
        {"ADDRESS6: INTERFACE\n", bad_address6},
        {"ADDRESS6: INTERFACEeth0\n", bad_address6},
        {"ADDRESS6: INTERFACE eth0 eth1\n", bad_address6},
        {"ADDRESS6: INTERFACE ../lo\n", bad_address6},
        {"ADDRESS6: INTERFACE ..\n", bad_address6},
        {"ADDRESS6: INTERFACE " + std::string(16, 'e') + "\n", bad_address6},
        {"IPV6PARAM: myipv6&hostname=other\n", bad_ipv6param},
        {"IPV6PARAM: my-ipv6\n", bad_ipv6param},
        {"IPV6PARAM: my%20ip\n", bad_ipv6param},
        {"IPV6PARAM: " + std::string(33, 'p') + "\n", bad_ipv6param},
        {"IPV6PARAM: " + std::string(300, 'p') + "\n",
         "*** ERROR - \"IPV6PARAM\" in \"KELVRA.INI\" runs past the 255 characters a line holds."},
        // In order, after the keys that were there before.
        {"IPV6: maybe\nTLS: on\n", "*** ERROR - \"TLS\" in \"KELVRA.INI\" must be NO, YES or ALL."},
        {"IPV6PARAM: a-b\nIPV6: maybe\n", bad_ipv6},
        {"PRIVATE: on\n", bad_private},
        {"PRIVATE: YES NO\n", bad_private},
        {"PRIVATE: " + std::string(300, 'y') + "\n",
         "*** ERROR - \"PRIVATE\" in \"KELVRA.INI\" runs past the 255 characters a line holds."},
        {"PRIVATE: maybe\nIPV6: maybe\n", bad_ipv6},
    };
    for (const refusal_case &c : cases) {
        SCOPED_TRACE("file \"" + c.lines + "\"");
        restart_log();
        strcpy(last_address, "");
        std::string console;
        EXPECT_EQ(load_from(required + c.lines, console), 0);
        EXPECT_EQ(stamped_texts(log_content()), std::vector<std::string>{c.message});
        EXPECT_EQ(stamped_texts(console), std::vector<std::string>{c.message.substr(0, 53)});
        EXPECT_STREQ(last_address, "");
    }
}

TEST_F(load_settings_file, UsableIpv6KeysSetTheModeAndTheInterface)
{
    write_file("LASTIP.TXT", "5.6.7.8\n");
    // private_mode comes last and has a default, so rows that do not concern PRIVATE can leave it
    // out and still have it checked as PRIVATE_NO.
    struct accepted_case {
        std::string lines;
        int32_t mode;
        const char *interface;
        int32_t private_mode = PRIVATE_NO;
    };
    // The interface stays empty unless ADDRESS6 says INTERFACE; "Check" leaves it so. The row with
    // 15 letters sits at the length limit and also has double blanks and a trailing comment, which
    // must not reach the name.
    const accepted_case cases[] = {
        {"", IPV6_NO, ""},
        {"IPV6: no\n", IPV6_NO, ""},
        {"IPV6: Yes\nCHECKIP6: checkip6.example.net\n", IPV6_YES, ""},
        {"IPV6: YES\nCHECKIP6: ip6.example.net\n", IPV6_YES, ""},
        {"IPV6: ONLY\nCHECKIP6: CheckIP-v6.example.net\nADDRESS6: Check\n", IPV6_ONLY, ""},
        {"IPV6: yes\nADDRESS6: interface eth0\n", IPV6_YES, "eth0"},
        {"IPV6: only\nADDRESS6: INTERFACE  " + std::string(15, 'e') + "  ; uplink\n", IPV6_ONLY,
         "eeeeeeeeeeeeeee"},
        {"IPV6: YES\nCHECKIP6: checkip6.example.net\nIPV6PARAM: myipv6\n", IPV6_YES, ""},
        {"IPV6PARAM: ipv6_Address2\n", IPV6_NO, ""},
        {"IPV6PARAM: " + std::string(32, 'p') + "\n", IPV6_NO, ""},
        // PRIVATE holds for both families, IPv4 alone too.
        {"PRIVATE: yes\n", IPV6_NO, "", PRIVATE_YES},
        {"PRIVATE: No\n", IPV6_NO, "", PRIVATE_NO},
        {"PRIVATE: YES\nPRIVATE: NO\n", IPV6_NO, "", PRIVATE_NO},
        {"IPV6: YES\nADDRESS6: INTERFACE eth0\nPRIVATE: YES ; a LAN name\n", IPV6_YES, "eth0",
         PRIVATE_YES},
    };
    for (const accepted_case &c : cases) {
        SCOPED_TRACE("file \"" + c.lines + "\"");
        restart_log();
        std::string console;
        EXPECT_EQ(load_from(required + c.lines, console), 1);
        EXPECT_EQ(log_content(), "");
        EXPECT_EQ(agent_settings.ipv6_mode, c.mode);
        EXPECT_STREQ(agent_settings.interface6, c.interface);
        EXPECT_EQ(agent_settings.private_mode, c.private_mode);
        EXPECT_STREQ(last_address, "5.6.7.8");
    }
}

TEST_F(load_settings_file, EachGivenIpv6KeyAddsOneDumpLine)
{
    std::string console;
    // The keys are given in another order than the expected lines, with IPV6 and TLS at the end,
    // so the test would notice a dump that followed the file.
    load_from(required + "VERBOSE: 2\nIPV6PARAM: myipv6\nADDRESS6: INTERFACE eth0\n"
                         "CHECKIP6: checkip6.example.net\nPRIVATE: Yes\nIPV6: yes\nTLS: yes\n",
              console);
    std::string file = log_content();
    const std::string tail = "   Verbose: 2\n"
                             "   Tls: yes\n"
                             "   Ipv6: yes\n"
                             "   Checkip6: checkip6.example.net\n"
                             "   Address6: INTERFACE eth0\n"
                             "   Ipv6param: myipv6\n"
                             "   Private: Yes\n";
    EXPECT_NE(file.find(tail), std::string::npos) << file;
    // Searches behind the expected block for a second line. "Ipv6" is also the start of
    // "Ipv6param", so a repeat of either would be found.
    EXPECT_EQ(file.find("Ipv6", file.find(tail) + tail.size()), std::string::npos) << file;
}

} // namespace

namespace
{

// PROTOCOL takes one whole word, so "CLOUDFLARE API" gets this message just as "json" does.
const char bad_protocol[] = "*** ERROR - \"PROTOCOL\" in \"KELVRA.INI\" must be CLASSIC or "
                            "CLOUDFLARE.";
const char bad_zone_id[] = "*** ERROR - \"ZONEID\" in \"KELVRA.INI\" must be at most 63 letters "
                           "and digits.";

// PROTOCOL chooses the update path; ZONEID goes into the API's paths as it is, so only letters
// and digits, and only for the API; the API needs no USERID.
TEST_F(load_settings_file, ProtocolAndZoneIdAreCheckedBeforeAnyCall)
{
    struct protocol_case {
        std::string lines;
        int result;
        std::string message;
        int32_t mode;
    };
    // Leaves USERID out on purpose: with PROTOCOL CLOUDFLARE it is enough, while with "classic"
    // the same lines must fail on the missing userid.
    const std::string token = "PASSWORD: t0ken\nHOSTNAME: home.example.com\n";
    // A ZONEID with "/", "?" or "=" is refused because those characters would change the request
    // path it is put into. 64 letters are one more than allowed. The last row has a well-formed
    // ZONEID, refused because PROTOCOL is left at its classic default.
    const protocol_case cases[] = {
        {required, 1, "", PROTOCOL_CLASSIC},
        {required + "PROTOCOL: classic\n", 1, "", PROTOCOL_CLASSIC},
        {token + "PROTOCOL: Cloudflare\n", 1, "", PROTOCOL_CLOUDFLARE},
        {token + "PROTOCOL: CLOUDFLARE\nZONEID: 023e105f4ecef8ad9ca31a8372d0c353\n", 1, "",
         PROTOCOL_CLOUDFLARE},
        {token + "PROTOCOL: classic\n", 0, "*** ERROR - No \"userid\" in \"KELVRA.INI\" file.",
         PROTOCOL_CLASSIC},
        {required + "PROTOCOL: json\n", 0, bad_protocol, PROTOCOL_CLASSIC},
        {required + "PROTOCOL: CLOUDFLARE API\n", 0, bad_protocol, PROTOCOL_CLASSIC},
        {token + "PROTOCOL: CLOUDFLARE\nZONEID: 023e105f/../../user\n", 0, bad_zone_id,
         PROTOCOL_CLOUDFLARE},
        {token + "PROTOCOL: CLOUDFLARE\nZONEID: 023e?name=x\n", 0, bad_zone_id,
         PROTOCOL_CLOUDFLARE},
        {token + "PROTOCOL: CLOUDFLARE\nZONEID: " + std::string(64, 'a') + "\n", 0, bad_zone_id,
         PROTOCOL_CLOUDFLARE},
        {required + "ZONEID: 023e105f4ecef8ad9ca31a8372d0c353\n", 0,
         "*** ERROR - \"ZONEID\" in \"KELVRA.INI\" needs PROTOCOL CLOUDFLARE.", PROTOCOL_CLASSIC},
    };
    for (const protocol_case &c : cases) {
        SCOPED_TRACE("file \"" + c.lines + "\"");
        restart_log();
        std::string console;
        EXPECT_EQ(load_from(c.lines, console), c.result);
        std::vector<std::string> expected;
        if (!c.message.empty())
            expected.push_back(c.message);
        EXPECT_EQ(stamped_texts(log_content()), expected);
        // The mode is compared after a load that passed; for a refused file the result and the
        // message are what counts.
        if (c.result == 1) {
            EXPECT_EQ(agent_settings.protocol_mode, c.mode);
        }
    }
}

} // namespace

// CHECKIP and CHECKIP6 lists: blanks beside the commas dropped, each entry a host name or a DNS
// source; AGREE as a count the family's list can meet.
TEST_F(load_settings_file, SourceListsAndAgreementAreCheckedAtTheStart)
{
    // One entry more than the 8 a list may hold; a row with eight passes.
    const std::string nine = "a1,a2,a3,a4,a5,a6,a7,a8,a9";
    // An empty message marks a row that must load. The last three fields are then compared with
    // the settings; refused rows fill them with "" and 0, and the loop does not read them.
    struct source_case {
        std::string lines;
        std::string message; // "": the start goes on
        std::string checkip;
        std::string checkip6;
        int32_t agree_count;
    };
    // An entry is a host name, or "dns:" and a service with an optional "@server". Names keep
    // their spelling, and an empty entry between two commas is refused. AGREE yes means 2, while
    // NO or no AGREE means 1. The count is held against the family in use: under IPV6 ONLY, AGREE
    // 2 fails with one CHECKIP6 entry although CHECKIP has two. Without a CHECKIP line the list
    // counts as one source, so AGREE 2 fails there too.
    const source_case cases[] = {
        {"CHECKIP: ip.example , dns:opendns ,dns:Google@ns.example\n", "",
         "ip.example,dns:opendns,dns:Google@ns.example", "", 1},
        {"CHECKIP: dns:cloudflare@127.0.0.5\n", "", "dns:cloudflare@127.0.0.5", "", 1},
        {"IPV6: YES\nCHECKIP6: dns:cloudflare@fd00:1::5, ip6.example\nCHECKIP: a,b\nAGREE: yes\n",
         "", "a,b", "dns:cloudflare@fd00:1::5,ip6.example", 2},
        {"CHECKIP: a,b,c\nAGREE: 3\n", "", "a,b,c", "", 3},
        {"CHECKIP: a,b\nAGREE: NO\n", "", "a,b", "", 1},
        {"CHECKIP: a1,a2,a3,a4,a5,a6,a7,a8\n", "", "a1,a2,a3,a4,a5,a6,a7,a8", "", 1},
        {"CHECKIP: " + nine + "\n",
         "*** ERROR - \"CHECKIP\" in \"KELVRA.INI\" holds 9 sources; at most 8 are tried.", "", "",
         0},
        {"CHECKIP: a.example,,b.example\n",
         "*** ERROR - \"CHECKIP\" in \"KELVRA.INI\": \"\" is not a host name.", "", "", 0},
        {"CHECKIP: a.example, dns:quad9\n",
         "*** ERROR - \"CHECKIP\" in \"KELVRA.INI\": \"dns:quad9\" names no DNS service (opendns, "
         "google or cloudflare) and server.",
         "", "", 0},
        {"CHECKIP: dns:opendns@\n",
         "*** ERROR - \"CHECKIP\" in \"KELVRA.INI\": \"dns:opendns@\" names no DNS service "
         "(opendns, google or cloudflare) and server.",
         "", "", 0},
        {"CHECKIP: dns:google@ns_1.example\n",
         "*** ERROR - \"CHECKIP\" in \"KELVRA.INI\": \"ns_1.example\" is not a host name.", "", "",
         0},
        // A page or DNS server at an address of the other family could never be reached.
        {"CHECKIP: a.example, fd00::1\n",
         "*** ERROR - \"CHECKIP\" in \"KELVRA.INI\": \"fd00::1\" is an IPv6 address: the IPv4 "
         "check connects over IPv4 alone.",
         "", "", 0},
        {"IPV6: ONLY\nCHECKIP6: a.example, dns:google@192.0.2.53\n",
         "*** ERROR - \"CHECKIP6\" in \"KELVRA.INI\": \"192.0.2.53\" is an IPv4 address: the "
         "IPv6 check connects over IPv6 alone.",
         "", "", 0},
        {"CHECKIP: a.example, FD00::1\n",
         "*** ERROR - \"CHECKIP\" in \"KELVRA.INI\": \"FD00::1\" is not a host name.", "", "", 0},
        {"CHECKIP: 192.0.2.80, dns:opendns\n", "", "192.0.2.80,dns:opendns", "", 1},
        {"AGREE: 2\n",
         "*** ERROR - \"AGREE\" in \"KELVRA.INI\" asks 2 sources to agree, but \"CHECKIP\" names "
         "1.",
         "", "", 0},
        {"IPV6: ONLY\nCHECKIP6: a\nCHECKIP: a,b\nAGREE: 2\n",
         "*** ERROR - \"AGREE\" in \"KELVRA.INI\" asks 2 sources to agree, but \"CHECKIP6\" names "
         "1.",
         "", "", 0},
        {"CHECKIP: a,b\nAGREE: 1\n",
         "*** ERROR - \"AGREE\" in \"KELVRA.INI\" must be NO, YES or a number from 2 to 8.", "", "",
         0},
        {"CHECKIP: a,b\nAGREE: 9\n",
         "*** ERROR - \"AGREE\" in \"KELVRA.INI\" must be NO, YES or a number from 2 to 8.", "", "",
         0},
    };
    for (const source_case &c : cases) {
        SCOPED_TRACE("file \"" + c.lines + "\"");
        restart_log();
        std::string console;
        // Kept in a variable because the row decides below which result is right, and the file
        // must be loaded just once for the log to hold a single message.
        int loaded = load_from(required + c.lines, console);
        if (c.message.empty()) {
            EXPECT_EQ(loaded, 1);
            EXPECT_EQ(log_content(), "");
            EXPECT_EQ(std::string(agent_settings.checkip), c.checkip);
            EXPECT_EQ(std::string(agent_settings.checkip6), c.checkip6);
            EXPECT_EQ(agent_settings.agree_count, c.agree_count);
        } else {
            EXPECT_EQ(loaded, 0);
            EXPECT_EQ(stamped_texts(log_content()), std::vector<std::string>{c.message});
        }
    }
}
