// Two update cycles in one process against the simulated hosts: what an answer leaves for the
// next cycle of the same run, which a run of one cycle cannot show.
#include "agent_run.h"

#include "agent/agent.h"
#include "endpoints.h"
#include "log/log.h"
#include "settings/settings.h"
#include "testbed/netns.h"
#include "testbed/process.h"
#include "tests/common/log_lines.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <ostream>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{

using namespace e2e;

const char NEW_IP[] = "203.0.113.45";
// LASTIP.TXT starts each case with this address, which differs from the one the IP check reports,
// so the first cycle has a change to send. Both lines keep their line end because they are
// compared with the file's whole text.
const char OLD_LINE[] = "203.0.113.9\n";
const char NEW_LINE[] = "203.0.113.45\n";
const char REFUSAL[] = "*** ERROR in update_cycle() - the provider refused the update; the agent "
                       "will try again after a restart.";
// Sizes the arrays of cycles_case and bounds the loops that fill and check them, so a higher count
// needs another column in every row of the table.
constexpr int CYCLES = 2;
constexpr int SIM_READY_MS = 5000;
constexpr int SIM_STOP_MS = 3000;
// Bounds the whole child: starting the simulators, running the cycles and stopping the simulators
// again, not the cycles alone.
constexpr int CHILD_LIMIT_MS = 20000;
constexpr size_t WHY_SIZE = 512;
constexpr size_t TEXT_SIZE = 4096;

// One row of the two-cycle table. Index i of sent and lastip belongs to cycle i, and the test
// joins the two into the same text that the child writes to its "seen" file.
struct cycles_case {
    const char *name;
    std::vector<std::string> update_args;
    std::string answer; // the update host's body, when not empty
    // Update requests the update host read in each cycle, and LASTIP.TXT after it.
    int sent[CYCLES];
    const char *lastip[CYCLES];
    // Whether the log holds the REFUSAL line exactly once over both cycles. It stands for that one
    // text only: the API row with the missing record is refused too, yet expects false.
    bool refusal_logged;
    // Through the API's stand-in: its records file, and every call counted.
    bool api = false;
    std::string records = "";
};

const char API_TOKEN[] = "cycle-test-token";
const char API_ZONE[] = "023e105f4ecef8ad9ca31a8372d0c353";
// The zone here must be the one written to zones.txt, and the host the one HOSTNAME names in the
// API settings. The address is the old one, as in LASTIP.TXT.
const std::string API_RECORD =
    std::string(API_ZONE) + " 372e67954025e0ba6aaa6d586b9e0b59 A home.example.com 203.0.113.9\n";

void PrintTo(const cycles_case &c, std::ostream *os)
{
    *os << c.name;
}

const cycles_case cycles_cases[] = {
    {"GoodIsNotSentAgain", {}, "", {1, 0}, {NEW_LINE, NEW_LINE}, false},
    {"ResetIsSentAtTheNextCycle",
     {"--misbehave", "reset"},
     "",
     {1, 1},
     {OLD_LINE, OLD_LINE},
     false},
    {"TryLaterIsSentAtTheNextCycle", {"--status", "503"}, "", {1, 1}, {OLD_LINE, OLD_LINE}, false},
    {"DnsErrorIsSentAtTheNextCycle", {}, "dnserr", {1, 1}, {OLD_LINE, OLD_LINE}, false},
    // The check rewrites LASTIP.TXT at every cycle; it is put back every time.
    {"RefusedIsNotSentAgainInThisRun", {}, "nohost", {1, 0}, {OLD_LINE, OLD_LINE}, true},
    {"Refused401IsNotSentAgainInThisRun",
     {"--user", "someone-else"},
     "",
     {2, 0},
     {OLD_LINE, OLD_LINE},
     true},
    // Through the API: the zones, the record and the PATCH, then nothing while unchanged.
    {"ApiDoneIsNotSentAgain", {}, "", {3, 0}, {NEW_LINE, NEW_LINE}, false, true, API_RECORD},
    // A missing record is refused, and so not asked for again in this run.
    {"ApiMissingRecordIsNotAskedAgain", {}, "", {2, 0}, {OLD_LINE, OLD_LINE}, false, true, ""},
    {"ApiServerTroubleIsSentAtTheNextCycle",
     {"--status", "502"},
     "",
     {1, 1},
     {OLD_LINE, OLD_LINE},
     false,
     true,
     API_RECORD},
    // After a 429 no call goes out until the pause is over, however soon the next cycle comes.
    {"ApiPauseHoldsTheNextCycle",
     {"--status", "429"},
     "",
     {1, 0},
     {OLD_LINE, OLD_LINE},
     false,
     true,
     API_RECORD},
};

// Replaces the file's whole text; an empty text leaves an empty file, which is how the child
// reports success. The text must hold no zero byte, since fputs() stops there.
bool write_text(const std::string &path, const std::string &text)
{
    FILE *file = fopen(path.c_str(), "w");
    if (file == nullptr)
        return false;
    bool ok = fputs(text.c_str(), file) >= 0;
    // The close comes first in the condition so that it happens even after a failed write. Its
    // result counts too, because buffered text may reach the disk only here.
    return fclose(file) == 0 && ok;
}

// KELVRA.INI as an operator keeps it: readable by its owner alone.
bool write_settings(const std::string &path, const std::string &text)
{
    // chmod() sets the mode exactly, whatever the umask made of the file that fopen() created.
    return write_text(path, text) && chmod(path.c_str(), 0600) == 0;
}

// A file that cannot be opened reads as an empty text, the same as an empty file. For a capture
// that does not exist yet this gives a count of zero; where the difference matters, the caller
// must check something else first.
std::string read_text(const std::string &path)
{
    std::string text;
    FILE *file = fopen(path.c_str(), "r");
    if (file == nullptr)
        return text;
    char piece[TEXT_SIZE];
    size_t n;
    while ((n = fread(piece, 1, sizeof piece, file)) > 0)
        text.append(piece, n);
    fclose(file);
    return text;
}

// Counts from the start of the capture, so the result is a running total and callers subtract the
// previous one. For the API the mark is the end of the request line, which counts a call whatever
// its method or path; otherwise only requests for the update path count.
size_t update_requests(const std::string &capture, bool api)
{
    size_t count = 0;
    const std::string request = api ? " HTTP/1.0\r\n" : "GET /nic/update?";
    for (size_t at = capture.find(request); at != std::string::npos;
         at = capture.find(request, at + 1))
        count++;
    return count;
}

// Starts one simulator in dir, where its relative file names are looked up, and waits until it is
// ready. The process id comes back even when the wait fails, so the caller must test failure, not
// the id, and still stop any process with a positive id.
pid_t start_sim(const std::string &dir, const char *name, std::vector<std::string> args,
                std::string &failure)
{
    std::string ready = dir + "/" + name + ".ready";
    std::vector<const char *> argv = {KELVRA_SIM_BINARY, "--ready", ready.c_str()};
    for (const std::string &arg : args)
        argv.push_back(arg.c_str());
    // The list ends with a null pointer, as exec-style calls need. Its other entries point into
    // ready and args, which live until this function returns.
    argv.push_back(nullptr);
    char why[WHY_SIZE] = "";
    std::string errors = dir + "/" + name + ".err";
    pid_t pid = start_process(argv.data(), dir.c_str(), nullptr, errors.c_str(), why, sizeof why);
    int port = 0;
    // A negative id skips the wait, and why then holds the reason from start_process().
    if (pid < 0 || !wait_ready_file(ready.c_str(), pid, SIM_READY_MS, &port, why, sizeof why))
        failure = std::string(name) + " simulator: " + why;
    return pid;
}

// Runs body in a forked child, whose console lines would mix with the test's output: its
// failure, or an empty text.
std::string in_child(const std::string &dir, const std::function<std::string()> &body)
{
    // Empties the buffer before the fork, so that the child does not start with a copy of text the
    // parent has yet to print.
    fflush(stdout);
    // The namespace, the working directory, the open log and the loaded settings belong to a
    // process. Setting them up in a fork gives each case a fresh agent and leaves the test process
    // as it was.
    pid_t child = fork();
    if (child < 0)
        return std::string("fork: ") + strerror(errno);
    if (child == 0) {
        int null_fd = open("/dev/null", O_WRONLY);
        if (null_fd < 0 || dup2(null_fd, STDOUT_FILENO) < 0)
            _exit(1);
        // The exit code tells only whether the text was written: a body that fails still exits
        // with 0 and gives its reason in the file. _exit() keeps the copied test program from
        // running its exit handlers.
        _exit(write_text(dir + "/failure", body()) ? 0 : 1);
    }
    int status = 0;
    if (!wait_child(child, CHILD_LIMIT_MS, &status))
        return "the cycles took too long";
    // This check must come before the file is read: a child that died early leaves no file, which
    // read_text() would return as an empty text, meaning success.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return "the child ended with wait status " + std::to_string(status);
    return read_text(dir + "/failure");
}

// In the namespace child: the cycles, and after each the requests seen and LASTIP.TXT.
std::string cycles_in_namespace(const std::string &dir, const cycles_case &c)
{
    char why[WHY_SIZE] = "";
    // Each host gets a loopback address of its own, so that both simulators can listen on port 80.
    std::string hosts =
        "127.0.0.1 localhost\n127.0.0.2 " CHECKIP_HOST "\n127.0.0.3 " UPDATE_HOST "\n";
    // SERVER is the update host's name, so the API calls reach the same address and port as plain
    // updates do, and TLS is off because the simulator is started for plain connections.
    std::string api_settings =
        std::string("PROTOCOL: CLOUDFLARE\nSERVER: " UPDATE_HOST "\nTLS: NO\nPASSWORD: ") +
        API_TOKEN + "\nHOSTNAME: home.example.com\nPERIOD: 1\n";
    // The hosts file has to exist before the namespace is entered, which takes its path. All files
    // are written for every case; those that a case does not use are simply not named to the
    // simulator.
    if (!write_text(dir + "/hosts", hosts) ||
        !write_settings(dir + "/KELVRA.INI", c.api ? api_settings : settings_text(1, 0)) ||
        !write_text(dir + "/zones.txt", std::string(API_ZONE) + " example.com\n") ||
        !write_text(dir + "/records.txt", c.records) ||
        !write_text(dir + "/LASTIP.TXT", OLD_LINE) || !write_text(dir + "/answer.txt", c.answer))
        return "cannot write the agent's files";
    // The simulators are started after this, so that they inherit the namespace in which the agent
    // will look for them.
    if (!enter_private_netns((dir + "/hosts").c_str(), why, sizeof why))
        return std::string("entering the namespace: ") + why;
    std::string failure;
    pid_t checkip =
        start_sim(dir, "checkip",
                  {"--listen", "127.0.0.2:80", "--role", "checkip", "--address", NEW_IP}, failure);
    std::vector<std::string> update_args = {"--listen",  "127.0.0.3:80",  "--role",     "update",
                                            "--user",    USERID,          "--password", PASSWORD,
                                            "--capture", "update.capture"};
    if (c.api)
        update_args = {"--listen",   "127.0.0.3:80", "--role",    "api",
                       "--password", API_TOKEN,      "--zones",   "zones.txt",
                       "--record",   "records.txt",  "--capture", "update.capture"};
    // The case's arguments follow the common ones and may repeat an option: the 401 case gives a
    // second --user and counts on the later one taking effect.
    update_args.insert(update_args.end(), c.update_args.begin(), c.update_args.end());
    if (!c.answer.empty())
        update_args.insert(update_args.end(), {"--body-file", "answer.txt"});
    pid_t update = failure.empty() ? start_sim(dir, "update", update_args, failure) : -1;
    // The order matters: the log's relative name is resolved in the folder that chdir() has just
    // entered, and each step runs only when the one before it succeeded.
    if (failure.empty() && (chdir(dir.c_str()) != 0 || !open_log("KELVRA.LOG") || !load_settings()))
        failure = "cannot set the agent up: " + std::string(strerror(errno));
    std::string seen;
    size_t before = 0;
    // The cycles follow each other without a wait. The capture keeps growing, so each count is a
    // difference: totals of 2 and 2 after the two cycles are noted as 2 and 0. The line end of
    // LASTIP.TXT separates one cycle's entry from the next.
    for (int cycle = 0; failure.empty() && cycle < CYCLES; cycle++) {
        update_cycle();
        size_t now = update_requests(read_text(dir + "/update.capture"), c.api);
        seen += std::to_string(now - before) + " " + read_text(dir + "/LASTIP.TXT");
        before = now;
    }
    close_log();
    int status = 0;
    // Reached after a failure as well. A simulator that started but never got ready has a positive
    // id and is stopped too; one that was never started has -1 and is skipped.
    for (pid_t pid : {checkip, update})
        if (pid > 0)
            stop_child(pid, SIM_STOP_MS, &status);
    if (failure.empty() && !write_text(dir + "/seen", seen))
        failure = "cannot write what the cycles saw";
    return failure;
}

// Cycles whose address and answer change from one to the next: what a refusal keeps back.
constexpr int FLAP_CYCLES = 3;
const char ADDRESS_A[] = "203.0.113.45";
const char ADDRESS_B[] = "198.51.100.7";

const char OLD_ADDRESS6[] = "2001:db8:9::7";
const char NEW_ADDRESS6[] = "2001:db8:45::7";

// One row of the three-cycle table; index i of every array describes cycle i. page6 is given for
// all cycles or for none, because its first entry alone decides whether IPv6 is on.
struct flap_case {
    const char *name;
    const char *address[FLAP_CYCLES]; // the IP check's address in each cycle
    const char *answer[FLAP_CYCLES];  // the update host's body in each cycle
    int sent[FLAP_CYCLES];
    // With IPv6 on: the IPv6 check's page in each cycle, over LASTIP6.TXT's OLD_ADDRESS6.
    const char *page6[FLAP_CYCLES] = {};
};

void PrintTo(const flap_case &c, std::ostream *os)
{
    *os << c.name;
}

// In the first row A is refused, B is put off, and A stays unsent although the host would now say
// "good": 1, 1, 0. In the third row B is accepted in between, which lifts the refusal, so A goes
// out again: 1, 1, 1. The last row refuses two address pairs in turn and then returns to the
// first, so remembering only the latest refusal would not pass.
const flap_case flap_cases[] = {
    {"RefusedComesBackAfterTryLater",
     {ADDRESS_A, ADDRESS_B, ADDRESS_A},
     {"abuse", "911", "good"},
     {1, 1, 0}},
    {"RefusedComesBackAfterAnotherRefusal",
     {ADDRESS_A, ADDRESS_B, ADDRESS_A},
     {"nohost", "badauth", "good"},
     {1, 1, 0}},
    {"RefusedIsSentAfterAnUpdateIsDone",
     {ADDRESS_A, ADDRESS_B, ADDRESS_A},
     {"abuse", "good", "good"},
     {1, 1, 1}},
    // The first request carried the last IPv6 address beside the new IPv4 one; found again, the
    // same pair is the same refused request.
    {"RefusalCoversTheOtherFamilysLastAddress",
     {ADDRESS_A, ADDRESS_A, ADDRESS_A},
     {"nohost", "nohost", "nohost"},
     {1, 0, 0},
     {"no address here", OLD_ADDRESS6, OLD_ADDRESS6}},
    {"RefusalCoversBothFoundAddresses",
     {ADDRESS_A, ADDRESS_A, ADDRESS_A},
     {"nohost", "nohost", "nohost"},
     {1, 0, 0},
     {NEW_ADDRESS6, NEW_ADDRESS6, "no address here"}},
    {"AnotherIpv6AddressIsANewRequest",
     {ADDRESS_A, ADDRESS_A, ADDRESS_A},
     {"nohost", "nohost", "good"},
     {1, 1, 0},
     {"no address here", NEW_ADDRESS6, OLD_ADDRESS6}},
};

// Works like cycles_in_namespace(), but changes what the hosts answer between cycles. The
// simulators run on through the case and only their files are rewritten, so they have to read
// those files anew for each request.
std::string flap_in_namespace(const std::string &dir, const flap_case &c)
{
    char why[WHY_SIZE] = "";
    bool ipv6 = c.page6[0] != nullptr;
    std::string hosts =
        "127.0.0.1 localhost\n127.0.0.2 " CHECKIP_HOST "\n127.0.0.3 " UPDATE_HOST "\n";
    if (ipv6)
        hosts += "::1 checkip6.kelvra.test\n";
    std::string ini =
        settings_text(1, 0, ipv6 ? "IPV6: YES\nCHECKIP6: checkip6.kelvra.test\n" : "");
    // The files hold the first cycle's texts before the simulators start, so each file named on a
    // command line exists by then. Without IPv6, LASTIP6.TXT and page6.txt are left empty.
    if (!write_text(dir + "/hosts", hosts) || !write_settings(dir + "/KELVRA.INI", ini) ||
        !write_text(dir + "/LASTIP.TXT", OLD_LINE) ||
        !write_text(dir + "/LASTIP6.TXT", ipv6 ? std::string(OLD_ADDRESS6) + "\n" : "") ||
        !write_text(dir + "/address.txt", c.address[0]) ||
        !write_text(dir + "/page6.txt", ipv6 ? c.page6[0] : "") ||
        !write_text(dir + "/answer.txt", c.answer[0]))
        return "cannot write the agent's files";
    if (!enter_private_netns((dir + "/hosts").c_str(), why, sizeof why))
        return std::string("entering the namespace: ") + why;
    std::string failure;
    pid_t checkip = start_sim(
        dir, "checkip",
        {"--listen", "127.0.0.2:80", "--role", "checkip", "--address-file", "address.txt"},
        failure);
    pid_t checkip6 = -1;
    if (ipv6 && failure.empty())
        checkip6 = start_sim(dir, "checkip6",
                             {"--listen", "::1:80", "--role", "checkip", "--framing", "close",
                              "--body-file", "page6.txt"},
                             failure);
    pid_t update = failure.empty()
                       ? start_sim(dir, "update",
                                   {"--listen", "127.0.0.3:80", "--role", "update", "--user",
                                    USERID, "--password", PASSWORD, "--capture", "update.capture",
                                    "--body-file", "answer.txt"},
                                   failure)
                       : -1;
    if (failure.empty() && (chdir(dir.c_str()) != 0 || !open_log("KELVRA.LOG") || !load_settings()))
        failure = "cannot set the agent up: " + std::string(strerror(errno));
    std::string seen;
    size_t before = 0;
    for (int cycle = 0; failure.empty() && cycle < FLAP_CYCLES; cycle++) {
        // The new address and answer must be in place before the cycle runs. A failure leaves the
        // loop instead of returning, so that the simulators are still stopped below.
        if (!write_text(dir + "/address.txt", c.address[cycle]) ||
            !write_text(dir + "/page6.txt", ipv6 ? c.page6[cycle] : "") ||
            !write_text(dir + "/answer.txt", c.answer[cycle])) {
            failure = "cannot write the cycle's address and answer";
            break;
        }
        update_cycle();
        size_t now = update_requests(read_text(dir + "/update.capture"), false);
        seen += std::to_string(now - before) + " ";
        before = now;
    }
    close_log();
    int status = 0;
    for (pid_t pid : {checkip, checkip6, update})
        if (pid > 0)
            stop_child(pid, SIM_STOP_MS, &status);
    if (failure.empty() && !write_text(dir + "/seen", seen))
        failure = "cannot write what the cycles saw";
    return failure;
}

class refusal_across_cycles : public ::testing::TestWithParam<flap_case>
{
};

TEST_P(refusal_across_cycles, keeps_a_refused_address_back_until_an_update_is_done)
{
    E2E_REQUIRE_NAMESPACES();
    const flap_case &c = GetParam();
    scenario_dir dir;
    // An empty path means there is no folder, and the file names built from it would then point
    // into the root directory.
    ASSERT_NE(dir.path(), "");
    ASSERT_EQ(in_child(dir.path(), [&] { return flap_in_namespace(dir.path(), c); }), "");
    std::string expected;
    // Builds the text in the child's own format, with a blank after every count: {1, 1, 0} becomes
    // "1 1 0 ".
    for (int sent : c.sent)
        expected += std::to_string(sent) + " ";
    EXPECT_EQ(read_text(dir.path() + "/seen"), expected) << "update requests in each cycle";
}

// The row's name becomes part of the test's name, so it must be unique in its table and use only
// characters GoogleTest accepts there, such as letters and digits.
INSTANTIATE_TEST_SUITE_P(e2e, refusal_across_cycles, ::testing::ValuesIn(flap_cases),
                         [](const ::testing::TestParamInfo<flap_case> &param) {
                             return std::string(param.param.name);
                         });

class update_cycles_in_one_run : public ::testing::TestWithParam<cycles_case>
{
};

TEST_P(update_cycles_in_one_run, send_again_only_what_was_not_done)
{
    E2E_REQUIRE_NAMESPACES();
    const cycles_case &c = GetParam();
    scenario_dir dir;
    ASSERT_NE(dir.path(), "");
    ASSERT_EQ(in_child(dir.path(), [&] { return cycles_in_namespace(dir.path(), c); }), "");

    std::string expected;
    for (int cycle = 0; cycle < CYCLES; cycle++)
        expected += std::to_string(c.sent[cycle]) + " " + c.lastip[cycle];
    EXPECT_EQ(read_text(dir.path() + "/seen"), expected)
        << "requests in each cycle and LASTIP.TXT after it";
    std::vector<std::string> log =
        testcommon::split_log(read_text(dir.path() + "/KELVRA.LOG")).stamped;
    size_t refusals = 0;
    for (const std::string &line : log)
        refusals += line == REFUSAL;
    // The count covers both cycles, so a second cycle that logged the same refusal again would
    // fail the case.
    EXPECT_EQ(refusals, c.refusal_logged ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(e2e, update_cycles_in_one_run, ::testing::ValuesIn(cycles_cases),
                         [](const ::testing::TestParamInfo<cycles_case> &param) {
                             return std::string(param.param.name);
                         });

// The IP check's reply and the record of its address, with the folder of LASTIP.TXT as it is.
struct record_run {
    std::vector<std::string> checkip_args;
    // Set up before the first cycle and undone before the second, in the agent's folder.
    std::function<std::string(const std::string &)> spoil;
    // Either function may be left empty, which means no change before that cycle. A text returned
    // from one is a failure and ends the run.
    std::function<std::string(const std::string &)> mend;
};

// Four blocks of 4096 bytes: room for the settings and the address file, yet little enough for
// fill_up() to use up at once.
constexpr long SMALL_FS_BYTES = 16384;

// Counts the renames onto LASTIP.TXT in the folder watched.
int renames_onto_lastip(int watch_fd)
{
    // The bytes are read as inotify_event records, so the buffer needs their alignment. It must
    // also have room for at least one event with a long file name, or read() would fail.
    alignas(struct inotify_event) char events[TEXT_SIZE];
    int count = 0;
    for (;;) {
        // The descriptor does not block, so an empty queue makes read() fail and ends the count.
        // Reading also removes the events, so each call counts only the renames since the call
        // before.
        ssize_t n = read(watch_fd, events, sizeof events);
        if (n <= 0)
            return count;
        for (char *at = events; at < events + n;) {
            const struct inotify_event *event = reinterpret_cast<struct inotify_event *>(at);
            if (event->len > 0 && strcmp(event->name, "LASTIP.TXT") == 0)
                count++;
            // Events differ in length: len is the size of the name field that follows the fixed
            // part, padding included, and is 0 when there is no name.
            at += sizeof *event + event->len;
        }
    }
}

// Two cycles over the same address, the folder spoilt for the first and mended for the second;
// after each: the update requests, the renames onto LASTIP.TXT and the file's text.
std::string record_in_namespace(const std::string &dir, const record_run &run)
{
    char why[WHY_SIZE] = "";
    std::string hosts =
        "127.0.0.1 localhost\n127.0.0.2 " CHECKIP_HOST "\n127.0.0.3 " UPDATE_HOST "\n";
    // Only this subfolder becomes the small file system. The hosts file, the capture and the
    // "seen" file stay outside it and can be written while it is full or read-only.
    std::string folder = dir + "/agent";
    if (!write_text(dir + "/hosts", hosts) || mkdir(folder.c_str(), 0755) != 0)
        return "cannot write the agent's files";
    if (!enter_private_netns((dir + "/hosts").c_str(), why, sizeof why))
        return std::string("entering the namespace: ") + why;
    std::string size = "size=" + std::to_string(SMALL_FS_BYTES);
    // The mount hides whatever the folder held before, so the settings and LASTIP.TXT are written
    // only after it.
    if (mount("tmpfs", folder.c_str(), "tmpfs", 0, size.c_str()) != 0)
        return "cannot mount a small file system: " + std::string(strerror(errno));
    if (!write_settings(folder + "/KELVRA.INI", settings_text(1, 0)) ||
        !write_text(folder + "/LASTIP.TXT", OLD_LINE))
        return "cannot write the agent's files";
    std::string failure;
    std::vector<std::string> checkip_args = {"--listen", "127.0.0.2:80", "--role", "checkip"};
    checkip_args.insert(checkip_args.end(), run.checkip_args.begin(), run.checkip_args.end());
    pid_t checkip = start_sim(dir, "checkip", checkip_args, failure);
    pid_t update = failure.empty()
                       ? start_sim(dir, "update",
                                   {"--listen", "127.0.0.3:80", "--role", "update", "--user",
                                    USERID, "--password", PASSWORD, "--capture", "update.capture"},
                                   failure)
                       : -1;
    // The log stays outside the small file system, so that it can tell what failed there.
    if (failure.empty() && (chdir(folder.c_str()) != 0 ||
                            !open_log((dir + "/KELVRA.LOG").c_str()) || !load_settings()))
        failure = "cannot set the agent up: " + std::string(strerror(errno));
    int watch_fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    // The watch has to come after the mount, or it would be on the covered folder. Only arrivals
    // by rename are reported, so a new file written aside does not count until it takes the name
    // LASTIP.TXT.
    if (failure.empty() &&
        (watch_fd < 0 || inotify_add_watch(watch_fd, folder.c_str(), IN_MOVED_TO) < 0))
        failure = "cannot watch the agent's folder";
    std::string seen;
    size_t before = 0;
    for (int cycle = 0; failure.empty() && cycle < CYCLES; cycle++) {
        const auto &change = cycle == 0 ? run.spoil : run.mend;
        // Calling an empty std::function would throw, hence the test before the call. The text
        // returned is kept in failure, and leaving the loop still runs the clean-up.
        if (change && (failure = change(folder)) != "")
            break;
        update_cycle();
        size_t now = update_requests(read_text(dir + "/update.capture"), false);
        seen += std::to_string(now - before) + " " + std::to_string(renames_onto_lastip(watch_fd)) +
                " " + read_text(folder + "/LASTIP.TXT");
        before = now;
    }
    close_log();
    int status = 0;
    for (pid_t pid : {checkip, update})
        if (pid > 0)
            stop_child(pid, SIM_STOP_MS, &status);
    if (failure.empty() && !write_text(dir + "/seen", seen))
        failure = "cannot write what the cycles saw";
    return failure;
}

// The first lines of the log, as many as there are up to count.
std::vector<std::string> first_logged(const scenario_dir &dir, size_t count)
{
    std::vector<std::string> log =
        testcommon::split_log(read_text(dir.path() + "/KELVRA.LOG")).stamped;
    // Shortens the list only: resizing to count alone would pad a short log with empty lines and
    // blur the comparison.
    log.resize(std::min(log.size(), count));
    return log;
}

// A page that repeats its address is recorded once, when the reply has ended, and logged in
// full only for its first ten addresses.
TEST(lastip_record, written_once_per_reply)
{
    E2E_REQUIRE_NAMESPACES();
    scenario_dir dir;
    ASSERT_NE(dir.path(), "");
    std::string page;
    std::vector<std::string> log;
    // Of the 25 addresses the first 10 are logged one by one; the other 15 appear only as a number
    // in the summary line, which names the last one, the address that is kept and sent.
    for (int i = 1; i <= 25; i++) {
        std::string address = "192.0.2." + std::to_string(i);
        page += "Address " + address + "\r\n";
        if (i <= 10)
            log.push_back("IP Address = " + address);
    }
    log.push_back("IP Address: 15 more in this reply not logged; the last one, 192.0.2.25, is "
                  "kept.");
    log.push_back("good 192.0.2.25");
    ASSERT_TRUE(write_text(dir.path() + "/page.txt", page));
    record_run run;
    run.checkip_args = {"--framing", "close", "--body-file", dir.path() + "/page.txt"};
    ASSERT_EQ(in_child(dir.path(), [&] { return record_in_namespace(dir.path(), run); }), "");
    // The second cycle finds the same address, which LASTIP.TXT holds already: nothing written,
    // nothing sent.
    EXPECT_EQ(read_text(dir.path() + "/seen"), "1 1 192.0.2.25\n0 0 192.0.2.25\n")
        << "update requests, renames onto LASTIP.TXT and its text after each cycle";
    // Compares 12 lines: ten addresses, the summary and the answer. What the second cycle logs
    // after them is not looked at.
    EXPECT_EQ(first_logged(dir, log.size()), log);
}

struct record_failure_case {
    const char *name;
    std::function<std::string(const std::string &)> spoil;
    std::function<std::string(const std::string &)> mend;
    const char *logged;
};

void PrintTo(const record_failure_case &c, std::ostream *os)
{
    *os << c.name;
}

// Uses up the small file system with a file that stays there until the mend step removes it. Whole
// blocks go first, then single bytes take any space too small for a block.
std::string fill_up(const std::string &folder)
{
    int fd = open((folder + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return "cannot make the filler";
    char block[TEXT_SIZE] = {};
    while (write(fd, block, sizeof block) > 0) {
    }
    // errno is taken before the next writes can change it. Any error other than a full file system
    // means that the case is not set up as intended.
    bool full = errno == ENOSPC;
    while (write(fd, block, 1) > 0) {
    }
    // The descriptor must be closed here, since removing the file later frees its space only when
    // nothing holds it open.
    close(fd);
    return full ? "" : "the small file system never filled up";
}

// Passing MS_RDONLY makes the file system read-only and 0 makes it writable again; the size is
// that of the first mount. Turning it read-only fails while a file on it is open for writing, one
// more reason to keep the log elsewhere.
std::string remount(const std::string &folder, unsigned long read_only)
{
    std::string size = "size=" + std::to_string(SMALL_FS_BYTES);
    if (mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | read_only, size.c_str()) != 0)
        return "cannot remount the small file system: " + std::string(strerror(errno));
    return "";
}

// The two rows fail at different steps: on the full file system the new file can be created but
// not written, on the read-only one it cannot even be created. The numbers and texts are Linux's
// own for these errors, and the log line is compared whole.
const record_failure_case record_failure_cases[] = {
    {"FullFileSystem", fill_up,
     [](const std::string &folder) {
         return unlink((folder + "/filler").c_str()) == 0 ? "" : "cannot remove the filler";
     },
     "*** ERROR 28 in write_state_file() - \"LASTIP.TXT\" is not saved: writing "
     "\"LASTIP.TXT.new\" failed (No space left on device)."},
    {"ReadOnlyFileSystem", [](const std::string &folder) { return remount(folder, MS_RDONLY); },
     [](const std::string &folder) { return remount(folder, 0); },
     "*** ERROR 30 in write_state_file() - \"LASTIP.TXT\" is not saved: creating "
     "\"LASTIP.TXT.new\" failed (Read-only file system)."},
};

class lastip_record_failure : public ::testing::TestWithParam<record_failure_case>
{
};

// The update was done but its record failed: the log says why, the file keeps the old address
// (so the next start sends it again), nothing is left aside, and once the folder takes files
// again the next cycle records the address without sending it again.
TEST_P(lastip_record_failure, is_logged_and_leaves_the_old_address)
{
    E2E_REQUIRE_NAMESPACES();
    const record_failure_case &c = GetParam();
    scenario_dir dir;
    ASSERT_NE(dir.path(), "");
    record_run run;
    run.checkip_args = {"--address", NEW_IP};
    run.spoil = c.spoil;
    run.mend = c.mend;
    ASSERT_EQ(in_child(dir.path(), [&] { return record_in_namespace(dir.path(), run); }), "");
    EXPECT_EQ(read_text(dir.path() + "/seen"), std::string("1 0 ") + OLD_LINE + "0 1 " + NEW_LINE)
        << "update requests, renames onto LASTIP.TXT and its text after each cycle";
    // The order is checked too: the error comes after the provider's answer, so the update was
    // already accepted when saving the address failed.
    EXPECT_EQ(first_logged(dir, 3),
              (std::vector<std::string>{std::string("IP Address = ") + NEW_IP,
                                        std::string("good ") + NEW_IP, c.logged}));
}

INSTANTIATE_TEST_SUITE_P(e2e, lastip_record_failure, ::testing::ValuesIn(record_failure_cases),
                         [](const ::testing::TestParamInfo<record_failure_case> &param) {
                             return std::string(param.param.name);
                         });

} // namespace
