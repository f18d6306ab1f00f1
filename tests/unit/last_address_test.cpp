/*
 * Checks how the agent's small state files are read, written and kept, in files of the test's own.
 * Data passes through globals: the loaders fill last_address and last_address6, and the savers
 * write out current_address and current_address6, so a test sets or clears these before the call.
 * The time in LASTDONE.TXT goes by argument and return value instead. A save writes a file named
 * with ".new" and renames it over the old one, which the tests on inodes, failed renames and
 * planted links depend on.
 */
#include "settings/last_address.h"
#include "settings/last_address6.h"
#include "unit_fixture.h"

#include <functional>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{

using unit::file_exists;
using unit::read_file;
using unit::stamped_texts;
using unit::write_file;

class last_address_file : public unit::temp_dir_test
{
};

// The first line counts even when it is empty, so an address on the second line is not taken. Of a
// longer line the first 31 characters are kept: the forty digits come back as 31.
TEST_F(last_address_file, LoadTakesTheFirstLineWithoutItsLineEnd)
{
    const std::string forty = "1234567890123456789012345678901234567890";
    struct load_case {
        std::string content;
        std::string loaded;
    };
    const load_case cases[] = {
        {"192.0.2.44\r\n", "192.0.2.44"},
        {"192.0.2.44\n", "192.0.2.44"},
        {"192.0.2.44", "192.0.2.44"},
        {"192.0.2.44\n198.51.100.1\n", "192.0.2.44"},
        {forty + "\n", forty.substr(0, 31)},
        {" 192.0.2.44\n", " 192.0.2.44"},
        {"\n192.0.2.44\n", ""},
        {"\r\n192.0.2.44\n", ""},
        {"", ""},
        {"not an address at all\n", "not an address at all"},
        {"192.0.2.44 \t\r\n", "192.0.2.44 "},
        {"192.0.2.44\xA0\n", "192.0.2.44\xA0"},
    };
    for (const load_case &c : cases) {
        SCOPED_TRACE("file \"" + c.content + "\"");
        write_file("LASTIP.TXT", c.content);
        // Cleared so that the address of the case before cannot pass for a result, above all where
        // an empty one is expected.
        memset(last_address, 0, sizeof last_address);
        load_last_address();
        EXPECT_EQ(std::string(last_address), c.loaded);
        EXPECT_EQ(last_address[sizeof last_address - 1], '\0');
    }
}

// A missing file is an ordinary state: nothing is printed, and reading does not create the file.
TEST_F(last_address_file, LoadWithoutAFileLeavesItEmpty)
{
    unit::console_capture capture("console.out");
    load_last_address();
    EXPECT_EQ(capture.finish(), "");
    EXPECT_STREQ(last_address, "");
    EXPECT_FALSE(file_exists("LASTIP.TXT"));
}

TEST_F(last_address_file, SaveWritesTheCurrentAddressAndALineFeed)
{
    // The old content is longer than the new address, so a write that did not replace the whole
    // file would leave a tail behind.
    write_file("LASTIP.TXT", "255.255.255.255\r\nsecond line\n");
    strcpy(current_address, "10.0.0.1");
    save_last_address();
    EXPECT_EQ(read_file("LASTIP.TXT"), "10.0.0.1\n");

    strcpy(current_address, "203.0.113.254");
    save_last_address();
    EXPECT_EQ(read_file("LASTIP.TXT"), "203.0.113.254\n");

    memset(last_address, 0, sizeof last_address);
    load_last_address();
    EXPECT_STREQ(last_address, "203.0.113.254");
}

// An unchanged cycle leaves a file that holds the address alone as it is, and makes any other
// one the address and a line feed again.
TEST_F(last_address_file, KeepRewritesOnlyAFileThatDoesNotHoldTheAddressAlone)
{
    struct keep_case {
        const char *name;
        const char *content; // null: no file; "FIFO": a named pipe in its place
        bool rewritten;
    };
    const keep_case cases[] = {
        {"AddressAlone", "10.0.0.1\n", false},
        {"NoFile", nullptr, true},
        {"NoLineFeed", "10.0.0.1", true},
        {"CarriageReturn", "10.0.0.1\r\n", true},
        {"SecondLine", "10.0.0.1\nsecond\n", true},
        {"OtherAddressSameSize", "10.0.0.2\n", true},
        {"Longer", "10.0.0.12\n", true},
        {"Empty", "", true},
        {"NamedPipe", "FIFO", true},
    };
    strcpy(current_address, "10.0.0.1");
    for (const keep_case &c : cases) {
        SCOPED_TRACE(c.name);
        // Removes what the case before left, so that mkfifo() finds the name free and the case
        // with no file has none.
        unlink("LASTIP.TXT");
        if (c.content != nullptr && strcmp(c.content, "FIFO") == 0)
            ASSERT_EQ(mkfifo("LASTIP.TXT", 0644), 0);
        else if (c.content != nullptr)
            write_file("LASTIP.TXT", c.content);
        struct stat before = {};
        bool existed = stat("LASTIP.TXT", &before) == 0;
        // Success is 1 whether the file was rewritten or left as it was; the inode tells the two
        // apart.
        EXPECT_EQ(keep_last_address(), 1);
        struct stat after = {};
        ASSERT_EQ(stat("LASTIP.TXT", &after), 0);
        EXPECT_EQ(read_file("LASTIP.TXT"), "10.0.0.1\n");
        // The file is written aside and renamed over the old one: a new inode, or the old one.
        EXPECT_EQ(!existed || after.st_ino != before.st_ino, c.rewritten);
    }
}

// Where the file cannot be replaced, the log says so, with the file's name and the reason.
TEST_F(last_address_file, UnwritableFileIsLoggedWithItsReason)
{
    // A folder under the file's name makes the rename fail, since a file cannot be renamed over a
    // directory; Linux reports this as error 21.
    ASSERT_EQ(mkdir("LASTIP.TXT", 0755), 0);
    open_test_log();
    strcpy(current_address, "10.0.0.1");
    EXPECT_EQ(save_last_address(), 0);
    EXPECT_EQ(unit::stamped_texts(log_content()),
              std::vector<std::string>{"*** ERROR 21 in write_state_file() - \"LASTIP.TXT\" is not "
                                       "saved: renaming \"LASTIP.TXT.new\" failed (Is a "
                                       "directory)."});
    // After the failed rename the file written aside is removed as well.
    EXPECT_FALSE(file_exists("LASTIP.TXT.new"));
    load_last_address();
    EXPECT_STREQ(last_address, "");
}

// Only a dotted quad goes into a request; the line as stored is still what is compared.
TEST_F(last_address_file, OnlyADottedQuadIsSent)
{
    // The check is strict: a blank before or after, a leading zero as in "02", an octet of 256 or
    // an IPv6 address gives an empty text. So does an address followed by "&hostname=", which
    // would otherwise carry a parameter of its own into the request.
    struct send_case {
        std::string content;
        std::string sent;
    };
    const send_case cases[] = {
        {"192.0.2.44\n", "192.0.2.44"},
        {"255.255.255.255\r\n", "255.255.255.255"},
        {"1.2.3.4&hostname=evil.kv.test\n", ""},
        {"root:x:0:0:root:/root:/bin/bash\n", ""},
        {" 192.0.2.44\n", ""},
        {"192.0.2.44 \n", ""},
        {"192.0.2.256\n", ""},
        {"192.0.2\n", ""},
        {"192.0.02.44\n", ""},
        {"2001:db8::1\n", ""},
        {"", ""},
    };
    for (const send_case &c : cases) {
        SCOPED_TRACE("file \"" + c.content + "\"");
        write_file("LASTIP.TXT", c.content);
        memset(last_address, 0, sizeof last_address);
        load_last_address();
        EXPECT_EQ(std::string(last_address_to_send()), c.sent);
        // The expected text is the content up to its first CR or LF. This holds while a case's
        // first line has at most 31 characters, the most that the loader keeps.
        EXPECT_EQ(std::string(last_address), c.content.substr(0, c.content.find_first_of("\r\n")))
            << "the stored line is kept for the comparison";
    }
}

// The three state files, each with its reader and its writer.
struct state_file_case {
    const char *name;
    // Each loader's result is turned into text, so that addresses and a time can be compared in
    // one loop.
    std::function<std::string()> load; // what the reader found, as text
    std::function<void()> save;
    const char *saved;
};

// The address savers fill the current address themselves before they save, so a row can run
// without any setup.
const state_file_case state_files[] = {
    {"LASTIP.TXT",
     [] {
         load_last_address();
         return std::string(last_address);
     },
     [] {
         strcpy(current_address, "192.0.2.44");
         save_last_address();
     },
     "192.0.2.44\n"},
    {"LASTIP6.TXT",
     [] {
         load_last_address6();
         return std::string(last_address6);
     },
     [] {
         strcpy(current_address6, "2001:db8::44");
         save_last_address6();
     },
     "2001:db8::44\n"},
    {"LASTDONE.TXT", [] { return std::to_string(load_last_done_time()); },
     [] { save_last_done_time(1700000000); }, "1700000000\n"},
};

// Runs body in a child, which may take at most limit_ms: false when it took longer.
bool ends_within(const std::function<void()> &body, int limit_ms)
{
    pid_t child = fork();
    if (child == 0) {
        body();
        // Leaves at once, without the exit handlers and the buffered output that the child copied
        // from the test process.
        _exit(0);
    }
    // The descriptor becomes readable when the child ends, which lets poll() wait for that with a
    // time limit. If it cannot be opened, the result is false and the child is killed.
    int pid_fd = static_cast<int>(syscall(SYS_pidfd_open, child, 0));
    struct pollfd ended = {pid_fd, POLLIN, 0};
    bool in_time = pid_fd >= 0 && poll(&ended, 1, limit_ms) == 1;
    // A child still blocked has to be killed first, or the waitpid() below would wait for it
    // without limit.
    if (!in_time)
        kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    if (pid_fd >= 0)
        close(pid_fd);
    return in_time;
}

// A named pipe or a folder in a state file's place is said and passed over, never waited on.
TEST_F(last_address_file, AStateFileThatIsNoRegularFileIsPassedOver)
{
    for (const state_file_case &f : state_files) {
        for (const char *kind : {"named pipe", "folder"}) {
            SCOPED_TRACE(std::string(f.name) + " as a " + kind);
            ASSERT_EQ(std::string(kind) == "folder" ? mkdir(f.name, 0755) : mkfifo(f.name, 0644),
                      0);
            open_test_log();
            unit::console_capture capture("console.out");
            std::string found = "not read";
            // Opening a named pipe to read normally blocks until a writer comes, and none does
            // here, so the reader runs in a child with five seconds to finish.
            EXPECT_TRUE(ends_within(
                [&] {
                    found = f.load();
                    // The child's copy of found does not reach the test, so the text is passed on
                    // in a file.
                    write_file("found", found);
                },
                5000))
                << "the reader waited on it";
            capture.finish();
            close_log();
            // A reader that passes its file over gives what it gives for no value: -1 for the
            // time, an empty text for an address.
            EXPECT_EQ(unit::read_file("found"), f.name == std::string("LASTDONE.TXT") ? "-1" : "");
            EXPECT_EQ(stamped_texts(log_content()),
                      std::vector<std::string>{"*** ERROR in read_state_file() - \"" +
                                               std::string(f.name) +
                                               "\" is not a regular file; it is passed over."});
            // The log goes too, so that the next round compares its own line alone.
            unlink("KELVRA.LOG");
            unlink("found");
            // unlink() does not remove a directory, so the folder needs rmdir().
            if (std::string(kind) == "folder")
                rmdir(f.name);
            else
                unlink(f.name);
        }
    }
}

// A link planted where the writer puts the new file aside is removed, never written through.
TEST_F(last_address_file, ALinkInPlaceOfTheNewFileIsNotFollowed)
{
    for (const state_file_case &f : state_files) {
        SCOPED_TRACE(f.name);
        write_file("target", "untouched\n");
        std::string aside = std::string(f.name) + ".new";
        // The link has the very name the writer uses for its new file; opened and followed, it
        // would send the new content into "target".
        ASSERT_EQ(symlink("target", aside.c_str()), 0);
        f.save();
        EXPECT_EQ(read_file("target"), "untouched\n");
        // The state file must hold the saved text, which also shows that the link itself was not
        // renamed into its place: reading through it would give "untouched".
        EXPECT_EQ(read_file(f.name), f.saved);
        EXPECT_FALSE(file_exists(aside));
        unlink("target");
    }
}

} // namespace
