// PASSWORDFILE: the password from a file of its own or a systemd credential, and the warning
// for a KELVRA.INI that holds PASSWORD and others may read.
#include "log/log.h"
#include "settings/settings.h"
#include "unit_fixture.h"

#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace
{

using unit::stamped_texts;
using unit::write_file;

// Complete but for the password, so each test adds the lines that supply it.
const std::string without_password = "USERID: u\nHOSTNAME: h\n";

// Starts each test without the two variables a systemd unit sets, with the log open, and with
// folder naming the working directory. The environment belongs to the whole process, so it is
// cleared both before and after a test.
class credential_files : public unit::temp_dir_test
{
  protected:
    void SetUp() override
    {
        unit::temp_dir_test::SetUp();
        // The tests may themselves run under a unit; what that sets must not decide where settings
        // or passwords come from.
        unsetenv("CREDENTIALS_DIRECTORY");
        unsetenv("CONFIGURATION_DIRECTORY");
        char here[4096];
        ASSERT_NE(getcwd(here, sizeof here), nullptr);
        // Files are written by relative name, while PASSWORDFILE and the expected messages need
        // the absolute path. folder joins the two, so it is taken after the base class has set up.
        folder = here;
        open_test_log();
    }
    void TearDown() override
    {
        // A value set with setenv() lasts as long as the process and would reach the next test.
        unsetenv("CREDENTIALS_DIRECTORY");
        unsetenv("CONFIGURATION_DIRECTORY");
        unit::temp_dir_test::TearDown();
    }

    // Writes the settings, gives them this mode and returns what load_settings() says: 1 for a
    // start, 0 for a refusal. The default 0600 keeps the warning about readable settings out of
    // tests that look in the log for something else.
    int load(const std::string &ini, mode_t mode = 0600)
    {
        write_file("KELVRA.INI", ini);
        // Set apart from the writing, since the mode a new file gets depends on the umask and a
        // file left by an earlier row may keep its old one.
        chmod("KELVRA.INI", mode);
        unit::console_capture capture("console.out");
        int result = load_settings();
        capture.finish();
        return result;
    }

    // Gives each row a log of its own. The log is closed before its file goes, since an open file
    // that is unlinked goes on taking what is written, out of reach of its name.
    void restart_log()
    {
        close_log();
        unlink("KELVRA.LOG");
        open_test_log();
    }

    std::string folder;
};

TEST_F(credential_files, gives_the_first_line_as_it_is_from_a_path_or_a_credential)
{
    mkdir("creds", 0700);
    struct taken_case {
        const char *name;
        std::string file;
        std::string content;
        // What PASSWORDFILE says; empty stands for the absolute path of file.
        std::string value;
        std::string password;
    };
    // 127 characters are the most a password holds; the next test has 128 refused.
    const std::string longest(127, 'x');
    // The blank inside s3cret pass belongs to the password. The line end does not, be it a line
    // feed, CR LF or none at all, and second on the next line is ignored.
    const taken_case cases[] = {
        {"CredentialWithLineFeed", "creds/kelvra-password", "s3cret pass\n", "kelvra-password",
         "s3cret pass"},
        {"CredentialWithoutLineEnd", "creds/pw", "no-line-end", "pw", "no-line-end"},
        {"AbsolutePathWithCrLfAndMoreLines", "pw.txt", "first\r\nsecond\n", "", "first"},
        {"LongestPassword", "long.txt", longest + "\n", "", longest},
    };
    // creds holds no KELVRA.INI, so the settings still come from the folder, while a bare name
    // such as pw is looked up in creds. Absolute paths have to work with the variable set as well.
    setenv("CREDENTIALS_DIRECTORY", (folder + "/creds").c_str(), 1);
    for (const taken_case &c : cases) {
        SCOPED_TRACE(c.name);
        restart_log();
        write_file(c.file, c.content);
        std::string value = c.value.empty() ? folder + "/" + c.file : c.value;
        ASSERT_EQ(load(without_password + "PASSWORDFILE: " + value + "\n"), 1);
        EXPECT_EQ(std::string(agent_settings.password), c.password);
        // A password taken without trouble leaves no line in the log.
        EXPECT_EQ(log_content(), "");
    }
}

TEST_F(credential_files, that_cannot_give_a_password_refuses_the_start_with_its_line)
{
    mkdir("creds", 0700);
    mkdir("folder", 0755);
    // Each of the first three files breaks one rule: an empty first line, a tab, 128 characters
    // where 127 fit. pw is good, so the rows that name it are refused for the way they name it or
    // for the PASSWORD beside it.
    write_file("creds/empty", "\n");
    write_file("creds/control", "pass\tword\n");
    write_file("creds/long", std::string(128, 'y') + "\n");
    write_file("creds/pw", "p\n");
    std::string creds = folder + "/creds";
    struct refusal_case {
        const char *name;
        // Whether $CREDENTIALS_DIRECTORY is set for the row. The same bare name, kelvra-password,
        // gives a file that is not there with it, and a message about absent credentials without
        // it.
        bool credentials_given;
        std::string lines;
        std::string message;
    };
    // creds/pw exists as seen from the working folder and is refused all the same: a value is an
    // absolute path or a bare name. The name .. has no slash but would lead out of the credentials
    // folder, so it is refused too.
    const refusal_case cases[] = {
        {"MissingCredential", true, "PASSWORDFILE: kelvra-password\n",
         "*** ERROR - \"PASSWORDFILE\" in \"KELVRA.INI\" cannot be read: \"" + creds +
             "/kelvra-password\" (No such file or directory)."},
        {"MissingPath", false, "PASSWORDFILE: /nonexistent/kelvra-password\n",
         "*** ERROR - \"PASSWORDFILE\" in \"KELVRA.INI\" cannot be read: "
         "\"/nonexistent/kelvra-password\" (No such file or directory)."},
        {"AFolder", false, "PASSWORDFILE: " + folder + "/folder\n",
         "*** ERROR - \"PASSWORDFILE\" in \"KELVRA.INI\" cannot be read: \"" + folder +
             "/folder\" (Is a directory)."},
        {"CredentialWithoutCredentials", false, "PASSWORDFILE: kelvra-password\n",
         "*** ERROR - \"PASSWORDFILE\" in \"KELVRA.INI\" names the credential "
         "\"kelvra-password\", but the agent was given no credentials ($CREDENTIALS_DIRECTORY is "
         "not set)."},
        {"RelativePath", true, "PASSWORDFILE: creds/pw\n",
         "*** ERROR - \"PASSWORDFILE\" in \"KELVRA.INI\" must be an absolute path or the name of "
         "a credential: \"creds/pw\"."},
        {"ParentFolder", true, "PASSWORDFILE: ..\n",
         "*** ERROR - \"PASSWORDFILE\" in \"KELVRA.INI\" must be an absolute path or the name of "
         "a credential: \"..\"."},
        {"EmptyFirstLine", true, "PASSWORDFILE: empty\n",
         "*** ERROR - \"PASSWORDFILE\" in \"KELVRA.INI\": the first line of \"" + creds +
             "/empty\" is empty or holds control characters."},
        {"ControlCharacter", true, "PASSWORDFILE: control\n",
         "*** ERROR - \"PASSWORDFILE\" in \"KELVRA.INI\": the first line of \"" + creds +
             "/control\" is empty or holds control characters."},
        {"TooLong", true, "PASSWORDFILE: long\n",
         "*** ERROR - \"PASSWORDFILE\" in \"KELVRA.INI\": the first line of \"" + creds +
             "/long\" is longer than the 127 characters a password holds."},
        {"BothPasswordAndFile", true, "PASSWORD: p\nPASSWORDFILE: pw\n",
         "*** ERROR - \"PASSWORD\" and \"PASSWORDFILE\" in \"KELVRA.INI\" exclude each other: "
         "keep one."},
    };
    for (const refusal_case &c : cases) {
        SCOPED_TRACE(c.name);
        restart_log();
        // Both branches act, since the variable keeps its value from the row before.
        if (c.credentials_given)
            setenv("CREDENTIALS_DIRECTORY", creds.c_str(), 1);
        else
            unsetenv("CREDENTIALS_DIRECTORY");
        EXPECT_EQ(load(without_password + c.lines), 0);
        // The whole list is compared, so a refusal must give its one message and nothing beside
        // it.
        EXPECT_EQ(stamped_texts(log_content()), std::vector<std::string>{c.message});
    }
}

TEST_F(credential_files, settings_that_others_may_read_are_warned_about_only_when_they_hold_it)
{
    mkdir("etc", 0755);
    write_file("pw", "p\n");
    struct mode_case {
        const char *name;
        std::string lines;
        mode_t mode;
        // Where the operator's own file is, when not here: the unit's $CONFIGURATION_DIRECTORY.
        bool kept_elsewhere;
        // Used together with kept_elsewhere; 0 in the rows without a kept file.
        mode_t kept_mode;
        // Empty when no warning is due.
        std::string warned_file;
        std::string mode_text;
    };
    const std::string here = folder + "/KELVRA.INI";
    const std::string kept = folder + "/etc/KELVRA.INI";
    // 0640 is enough for a warning, so the group counts among the others. The last two rows cross
    // the modes: a 0600 copy with a 0644 kept file warns about the kept file, and a 0644 copy with
    // a 0600 kept file gives no warning, so the kept file's mode decides when there is one.
    const mode_case cases[] = {
        {"OwnerAlone", "PASSWORD: p\n", 0600, false, 0, "", ""},
        {"GroupMayRead", "PASSWORD: p\n", 0640, false, 0, here, "640"},
        {"AnyoneMayRead", "PASSWORD: p\n", 0644, false, 0, here, "644"},
        {"PasswordFromAFileInstead", "PASSWORDFILE: " + folder + "/pw\n", 0644, false, 0, "", ""},
        {"UnitCopyIsPrivateButTheKeptFileIsNot", "PASSWORD: p\n", 0600, true, 0644, kept, "644"},
        {"KeptFilePrivate", "PASSWORD: p\n", 0644, true, 0600, "", ""},
    };
    for (const mode_case &c : cases) {
        SCOPED_TRACE(c.name);
        restart_log();
        if (c.kept_elsewhere) {
            write_file(kept, "PASSWORD: p\n");
            chmod(kept.c_str(), c.kept_mode);
            setenv("CONFIGURATION_DIRECTORY", (folder + "/etc").c_str(), 1);
        } else {
            unsetenv("CONFIGURATION_DIRECTORY");
        }
        // The warning does not stop the start: the load must give 1 in every row.
        EXPECT_EQ(load(without_password + c.lines, c.mode), 1);
        std::vector<std::string> expected;
        if (!c.warned_file.empty())
            expected.push_back("*** WARNING - \"" + c.warned_file +
                               "\" holds the PASSWORD and others than its owner may read it "
                               "(mode " +
                               c.mode_text + "): chmod 600 \"" + c.warned_file + "\".");
        // Without a warned file the expected list stays empty, so a warning too many fails just as
        // a missing one does.
        EXPECT_EQ(stamped_texts(log_content()), expected);
    }
}

} // namespace

namespace
{

// Under a unit that hands the settings over as a credential, they are read from there; a
// KELVRA.INI left in the folder (such as a copy an older unit made) is not.
TEST_F(credential_files, settings_handed_over_as_a_credential_come_before_the_folder_s)
{
    mkdir("creds", 0700);
    mkdir("empty", 0700);
    // The two KELVRA.INI files name different accounts, so the userid after the load tells which
    // one was read.
    write_file("creds/KELVRA.INI", "USERID: from-credential\nPASSWORD: p\nHOSTNAME: h\n");
    struct source_case {
        const char *name;
        const char *credentials;
        std::string userid;
    };
    // A credentials folder without a KELVRA.INI must not stop the start: the working folder's file
    // is used, just as with no credentials at all.
    const source_case cases[] = {
        {"CredentialGiven", "creds", "from-credential"},
        {"CredentialsWithoutSettings", "empty", "from-folder"},
        {"NoCredentials", nullptr, "from-folder"},
    };
    for (const source_case &c : cases) {
        SCOPED_TRACE(c.name);
        restart_log();
        if (c.credentials != nullptr)
            setenv("CREDENTIALS_DIRECTORY", (folder + "/" + c.credentials).c_str(), 1);
        else
            unsetenv("CREDENTIALS_DIRECTORY");
        // Readable by others: only the folder's own file is warned about.
        ASSERT_EQ(load("USERID: from-folder\nPASSWORD: p\nHOSTNAME: h\n", 0644), 1);
        EXPECT_EQ(std::string(agent_settings.userid), c.userid);
        // The folder's file has mode 0644 and holds PASSWORD, so it gives one warning when it is
        // the one read. With the credential in use the log must stay empty, though the same file
        // still lies there.
        EXPECT_EQ(stamped_texts(log_content()).size(), c.userid == "from-folder" ? 1u : 0u)
            << log_content();
    }
}

} // namespace
