// Thousands of exchanges in one process leave descriptors and memory as they were, and the real
// agent's cycle runs clean under a memory checker.
#include "agent_run.h"

#include "agent/agent.h"
#include "endpoints.h"
#include "http/transact.h"
#include "log/log.h"
#include "net/monitor.h"
#include "platform/thread.h"
#include "platform/watch_state.h"
#include "settings/last_address.h"
#include "settings/settings.h"
#include "testbed/netns.h"
#include "testbed/process.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{

using namespace e2e;

// Measures the agent's own exchange code in a forked child and the whole agent under valgrind. The
// child enters a private network namespace, starts the simulators, warms up, then takes one
// reading before and one after the measured rounds. It hands its numbers and its first failure
// back through two files in the scenario folder, and the parent does the asserting. The valgrind
// test instead goes through run_scenario() and judges the report by the exit code, the error
// summary and the leak totals.
const char NEW_IP[] = "203.0.113.45";
// Allocations made once, on first use, must fall before the first reading, or they would count as
// growth.
constexpr int WARM_UP_ROUNDS = 10;
// The count is looked at between rounds, so a run ends on a whole round: with 8 kinds, 375 rounds
// give exactly 3000.
constexpr int EXCHANGES = 3000;
// Slack for the resident size alone; descriptors and heap bytes must come out equal.
constexpr long RSS_SLACK_KB = 64;
constexpr int SIM_READY_MS = 5000;
constexpr int SIM_STOP_MS = 3000;
// Covers the child's whole life: starting the simulators, the warm-up, the measured exchanges and
// stopping the simulators.
constexpr int CHILD_LIMIT_MS = 110000;
constexpr size_t WHY_SIZE = 512;
constexpr size_t TEXT_SIZE = 4096;
// Differs from the exit codes 0 and 2 that the cases expect, so a memcheck error cannot pass for
// the agent's own result.
constexpr int VALGRIND_ERROR_EXIT = 99;
constexpr int VALGRIND_TIMEOUT_MS = 60000;

// One kind of exchange: its role, the host name, the simulator behind it and the status it must
// give.
struct exchange_kind {
    exchange_role role;
    const char *host;
    const char *address;
    // Empty for a kind that gets no simulator, which is how its connection comes to be refused.
    std::vector<std::string> args;
    // What transact() must return: the HTTP status, or 0 when the connection is refused. The kinds
    // with a cut body and a false length still expect 200.
    int32_t status;
};

// Every host name resolves through the namespace's own hosts file; 127.0.0.9 has no listener.
const exchange_kind kinds[] = {
    {ROLE_CHECK,
     "checkip-plain.kelvra.test",
     "127.0.0.2",
     {"--role", "checkip", "--address", NEW_IP},
     200},
    {ROLE_CHECK,
     "checkip-chunked.kelvra.test",
     "127.0.0.4",
     {"--role", "checkip", "--address", NEW_IP, "--framing", "chunked"},
     200},
    {ROLE_CHECK,
     "checkip-cut.kelvra.test",
     "127.0.0.5",
     {"--role", "checkip", "--address", NEW_IP, "--misbehave", "close-mid-body"},
     200},
    {ROLE_CHECK,
     "checkip-huge.kelvra.test",
     "127.0.0.6",
     {"--role", "checkip", "--address", NEW_IP, "--misbehave", "big-length"},
     200},
    {ROLE_CHECK, "checkip-refused.kelvra.test", "127.0.0.9", {}, 0},
    {ROLE_UPDATE,
     "update-good.kelvra.test",
     "127.0.0.3",
     {"--role", "update", "--user", USERID, "--password", PASSWORD},
     200},
    {ROLE_UPDATE,
     "update-badauth.kelvra.test",
     "127.0.0.7",
     {"--role", "update", "--user", "someone-else", "--password", PASSWORD},
     401},
    {ROLE_UPDATE,
     "update-to-end.kelvra.test",
     "127.0.0.8",
     {"--role", "update", "--user", USERID, "--password", PASSWORD, "--framing", "close"},
     200},
};
constexpr int KINDS = sizeof kinds / sizeof kinds[0];

// One reading of the process. A descriptor count or resident size that could not be read is -1,
// which the parent's checks for more than 0 turn into a failure.
struct usage {
    int descriptors;
    size_t heap_bytes;
    long rss_kb;
};

// The readings take nothing from the heap they measure: a directory stream or a FILE, freed
// just before the exchanges, would move blocks between malloc's bins and its per-thread cache,
// which counts as in use, and show a growth that is no leak.
int open_descriptors()
{
    int fd = open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    // Aligned for the record type, because the kernel's bytes are read in place through a cast
    // pointer.
    alignas(struct dirent64) char entries[TEXT_SIZE];
    int count = 0;
    long n;
    // Each call returns as many whole records as fit; 0 marks the end of the directory and a
    // negative value an error.
    while ((n = syscall(SYS_getdents64, fd, entries, sizeof entries)) > 0) {
        for (long at = 0; at < n;) {
            const struct dirent64 *entry = reinterpret_cast<const struct dirent64 *>(entries + at);
            // Skips "." and ".."; the other names are descriptor numbers. With 0, 1 and 2 open and
            // this directory as 3, the count reaches 4 and the function returns 3.
            count += entry->d_name[0] != '.';
            // Records vary in length with their names, so the step to the next one comes from the
            // record itself.
            at += entry->d_reclen;
        }
    }
    close(fd);
    // The reading's own descriptor is not the process's.
    return n < 0 ? -1 : count - 1;
}

long resident_kb()
{
    int fd = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    // Zeroed and read one byte short, so the text stays terminated for strstr() and strtol().
    char status[TEXT_SIZE] = "";
    ssize_t n = read(fd, status, sizeof status - 1);
    close(fd);
    // The leading newline ties the match to the start of a line. The searched text is 7 characters
    // long, so line + 7 is just past the colon, where strtol() skips the blanks and stops at the
    // unit.
    const char *line = n > 0 ? strstr(status, "\nVmRSS:") : nullptr;
    return line == nullptr ? -1 : strtol(line + 7, nullptr, 10);
}

usage measure()
{
    // Braces evaluate their values from left to right, so the descriptors are counted first and
    // the resident size is read last.
    return {open_descriptors(), mallinfo2().uordblks, resident_kb()};
}

bool write_text(const std::string &path, const std::string &text)
{
    FILE *file = fopen(path.c_str(), "w");
    if (file == nullptr)
        return false;
    bool ok = fputs(text.c_str(), file) >= 0;
    // fclose() writes out what is still buffered, so a full disk may show only here. It stands
    // before ok so that the stream is closed even after a failed fputs().
    return fclose(file) == 0 && ok;
}

std::string read_text(const std::string &path)
{
    // A file that cannot be opened reads the same as an empty one, so a caller that takes "" for
    // success must know by other means that the file was written.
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

// One round: each kind once, the updates with the path for the address the round found.
std::string one_round(const char *path, int &done)
{
    for (const exchange_kind &kind : kinds) {
        // A check asks for the root page; an update sends the path the caller built.
        int32_t status = transact(kind.role, kind.host, kind.role == ROLE_CHECK ? "/" : path);
        // Counted before the status is judged, so the total includes the exchange that failed.
        done++;
        if (status != kind.status)
            return std::string(kind.host) + " answered " + std::to_string(status) + ", expected " +
                   std::to_string(kind.status);
    }
    // Right statuses are not enough: a round that leaves no address behind fails too.
    return current_address[0] == '\0' ? "no address found in the round" : "";
}

// Runs in the forked child and returns "" or the first failure. The order is fixed: the hosts file
// must exist before the namespace is entered with it, the simulators must be ready before the
// first exchange, and the log and settings must be open before the monitor thread starts. On a
// return before the readings, before and after keep the caller's zeros.
std::string exchanges_in_namespace(const std::string &dir, usage &before, usage &after, int &done)
{
    char why[WHY_SIZE] = "";
    std::string hosts = "127.0.0.1 localhost\n";
    for (const exchange_kind &kind : kinds)
        hosts += std::string(kind.address) + " " + kind.host + "\n";
    // Written while nothing has been started yet, so a failure here can return at once.
    if (!write_text(dir + "/hosts", hosts) ||
        !write_text(dir + "/KELVRA.INI", settings_text(0, 2)) ||
        chmod((dir + "/KELVRA.INI").c_str(), 0600) != 0)
        return "cannot write the hosts file or KELVRA.INI";
    if (!enter_private_netns((dir + "/hosts").c_str(), why, sizeof why))
        return std::string("entering the namespace: ") + why;

    std::vector<pid_t> sims;
    // Once simulators may be running, failures are kept here instead of returned, so control still
    // reaches the loop that stops them.
    std::string failure;
    for (int i = 0; i < KINDS && failure.empty(); i++) {
        // Nothing will listen at this kind's address.
        if (kinds[i].args.empty())
            continue;
        std::string n = std::to_string(i);
        // Each simulator has a loopback address to itself, so they can all use port 80.
        std::string listen = std::string(kinds[i].address) + ":80";
        std::string ready = dir + "/sim" + n + ".ready";
        std::vector<const char *> argv = {KELVRA_SIM_BINARY, "--listen", listen.c_str(), "--ready",
                                          ready.c_str()};
        // The vector holds bare pointers into strings that live until the end of this pass, which
        // is after start_process() has returned.
        for (const std::string &arg : kinds[i].args)
            argv.push_back(arg.c_str());
        argv.push_back(nullptr);
        std::string errors = dir + "/sim" + n + ".err";
        pid_t pid =
            start_process(argv.data(), dir.c_str(), nullptr, errors.c_str(), why, sizeof why);
        int port = 0;
        // When the start itself failed, the wait is skipped and the reason left by start_process()
        // is the one reported.
        if (pid < 0 || !wait_ready_file(ready.c_str(), pid, SIM_READY_MS, &port, why, sizeof why))
            failure = std::string("simulator for ") + kinds[i].host + ": " + why;
        // A simulator that started but never became ready is recorded as well, so it is stopped
        // with the others.
        if (pid > 0)
            sims.push_back(pid);
    }

    // KELVRA.LOG goes to /dev/null: VERBOSE 2 runs every logging and dump path at no cost.
    if (failure.empty() && (chdir(dir.c_str()) != 0 || symlink("/dev/null", "KELVRA.LOG") != 0 ||
                            !open_log("KELVRA.LOG") || !load_settings()))
        failure = "cannot set the agent up: " + std::string(strerror(errno));
    if (failure.empty()) {
        // Started before the first reading, so that what the thread costs is in both readings.
        monitor_tid = plat::begin_thread(monitor_thread, MONITOR_STACK_SIZE, nullptr);
        char path[UPDATE_PATH_SIZE] = "";
        // The check must come first, as the update path needs the address it finds. The path is
        // built once here and then serves all the rounds.
        if (transact(kinds[0].role, kinds[0].host, "/") != kinds[0].status ||
            !build_update_path(path))
            failure = "no address for the update path";
        // A counter of its own, so done starts the measured part at 0.
        int warm = 0;
        for (int round = 0; failure.empty() && round < WARM_UP_ROUNDS; round++)
            failure = one_round(path, warm);
        before = measure();
        while (failure.empty() && done < EXCHANGES)
            failure = one_round(path, done);
        after = measure();
        // Tells the monitor thread to end; the wait after it makes sure the thread is gone before
        // the log is closed.
        run_flag = 0;
        plat::DosWaitThread(&monitor_tid, plat::DCWW_WAIT);
        close_log();
    }
    // Reached after success and after any failure in the steps above, so no started simulator is
    // left behind.
    for (pid_t pid : sims) {
        int status = 0;
        stop_child(pid, SIM_STOP_MS, &status);
    }
    return failure;
}

// The work is done in a fork because it changes the whole process: its network namespace, working
// directory, log, settings and run_flag. None of that reaches the test runner, which sees only the
// exit status and the two files.
TEST(resources, steady_over_thousands_of_exchanges)
{
    E2E_REQUIRE_NAMESPACES();
    scenario_dir dir;
    ASSERT_NE(dir.path(), "");
    // Text still in the buffer would be copied into the child along with the rest of its memory.
    fflush(stdout);
    pid_t child = fork();
    ASSERT_GE(child, 0) << strerror(errno);
    if (child == 0) {
        // The agent's console lines would flood the test's output.
        int null_fd = open("/dev/null", O_WRONLY);
        if (null_fd < 0 || dup2(null_fd, STDOUT_FILENO) < 0)
            _exit(1);
        usage before = {};
        usage after = {};
        int done = 0;
        std::string failure = exchanges_in_namespace(dir.path(), before, after, done);
        char line[WHY_SIZE];
        // The parent's sscanf() reads these seven numbers in the same order, so the two formats
        // must change together.
        snprintf(line, sizeof line, "%d %d %d %zu %zu %ld %ld\n", done, before.descriptors,
                 after.descriptors, before.heap_bytes, after.heap_bytes, before.rss_kb,
                 after.rss_kb);
        // The failure goes to a file of its own, since its text may hold blanks and would upset
        // the row of numbers.
        bool written = write_text(dir.path() + "/result", line) &&
                       write_text(dir.path() + "/failure", failure);
        // _exit() leaves without unwinding, so the child's copy of dir does not clean up the
        // folder the parent is about to read, and no second test runner carries on. A failed
        // exchange still exits with 0; its reason is in the file.
        _exit(written ? 0 : 1);
    }
    int status = 0;
    ASSERT_TRUE(wait_child(child, CHILD_LIMIT_MS, &status)) << "the exchanges took too long";
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
    // Comes after the exit status has shown that the file was written, since a missing file would
    // also read as "".
    EXPECT_EQ(read_text(dir.path() + "/failure"), "");

    int done = 0;
    usage before = {};
    usage after = {};
    ASSERT_EQ(sscanf(read_text(dir.path() + "/result").c_str(), "%d %d %d %zu %zu %ld %ld", &done,
                     &before.descriptors, &after.descriptors, &before.heap_bytes, &after.heap_bytes,
                     &before.rss_kb, &after.rss_kb),
              7);
    printf("%d exchanges after warm-up (%d kinds, VERBOSE 2)\n"
           "  open descriptors  %d -> %d\n"
           "  heap in use       %zu -> %zu bytes\n"
           "  VmRSS             %ld -> %ld KiB\n",
           done, KINDS, before.descriptors, after.descriptors, before.heap_bytes, after.heap_bytes,
           before.rss_kb, after.rss_kb);
    // Shows that the measured loop ran to its end and did not compare two readings with little
    // between them.
    EXPECT_GE(done, EXCHANGES);
    // Equal readings prove nothing if both failed with -1.
    EXPECT_GT(before.descriptors, 0);
    EXPECT_EQ(after.descriptors, before.descriptors);
    if (SANITIZED_BUILD) {
        printf("  (a sanitizer keeps its own heap and holds freed memory back: only the "
               "descriptors count here)\n");
        return;
    }
    EXPECT_GT(before.heap_bytes, 0u);
    EXPECT_EQ(after.heap_bytes, before.heap_bytes);
    EXPECT_GT(before.rss_kb, 0);
    EXPECT_LE(after.rss_kb, before.rss_kb + RSS_SLACK_KB);
}

bool valgrind_installed()
{
    // A shell that cannot find the program exits with 127, so a missing valgrind gives false here.
    return system("valgrind --version >/dev/null 2>&1") == 0;
}

std::string summary_lines(const std::string &report)
{
    std::string lines;
    const char *const wanted[] = {"definitely lost:", "indirectly lost:", "possibly lost:",
                                  "still reachable:", "ERROR SUMMARY:",   "All heap blocks"};
    size_t at = 0;
    while (at < report.size()) {
        size_t end = report.find('\n', at);
        // The last line may lack its newline; at then moves past the end and the loop stops.
        if (end == std::string::npos)
            end = report.size();
        std::string line = report.substr(at, end - at);
        for (const char *w : wanted)
            if (line.find(w) != std::string::npos)
                lines += line + "\n";
        at = end + 1;
    }
    return lines;
}

// The bytes the report gives for a kind of leak ("definitely lost"), 0 when it names none.
long long leaked_bytes(const std::string &report, const std::string &kind)
{
    size_t at = report.find(kind + ": ");
    if (at == std::string::npos)
        return 0;
    std::string digits;
    // Reads up to the blank after the number and drops the thousands separators: "definitely lost:
    // 1,024 bytes" gives "1024". With no digits, atoll() returns 0.
    for (size_t i = at + kind.size() + 2; i < report.size() && report[i] != ' '; i++)
        if (report[i] != ',')
            digits += report[i];
    return atoll(digits.c_str());
}

// One run of the agent under memcheck. The update simulator must receive the same request exactly
// as many times as updates says.
struct memcheck_case {
    const char *name;
    int verbose;
    sim_plan checkip;
    sim_plan update;
    int updates;
    int exit_code; // 2 for a refused update
};

TEST(resources, one_cycle_is_clean_under_memcheck)
{
    E2E_REQUIRE_NAMESPACES();
    if (!valgrind_installed())
        GTEST_SKIP() << "valgrind is not installed";
    if (SANITIZED_BUILD)
        GTEST_SKIP() << "a sanitized agent cannot run under valgrind";
    // Between them the cases cover VERBOSE 2 and 1, plain and chunked replies, and an accepted and
    // a refused update. The refused one is sent twice, hence 2 updates.
    const memcheck_case cases[] = {
        {"dumps and an update", 2, checkip_sim(NEW_IP), update_sim(), 1, 0},
        {"chunks and two answers of 401", 1, checkip_sim(NEW_IP, {"--framing", "chunked"}),
         update_sim({"--user", "someone-else"}), 2, 2},
    };
    for (const memcheck_case &c : cases) {
        SCOPED_TRACE(c.name);
        scenario s;
        s.ini = settings_text(0, c.verbose);
        run_plan plan;
        plan.checkip = c.checkip;
        plan.update = c.update;
        plan.timeout_ms = VALGRIND_TIMEOUT_MS;
        // Definite and indirect losses count as errors and lead to the special exit code. Possible
        // losses and reachable blocks are only printed. The report's relative name puts it in the
        // agent's folder, where it is read back below.
        plan.wrapper = {
            "valgrind", "--leak-check=full", "--errors-for-leak-kinds=definite,indirect",
            "--error-exitcode=" + std::to_string(VALGRIND_ERROR_EXIT), "--log-file=memcheck.txt"};
        s.runs.push_back(plan);
        scenario_dir dir;
        std::vector<run_result> results;
        ASSERT_EQ(run_scenario(s, dir, results), "");
        const run_result &r = results[0];
        std::string report = read_text(dir.path() + "/memcheck.txt");
        printf("memcheck, %s:\n%s", c.name, summary_lines(report).c_str());
        // Fails for a wrong result of the agent and for memcheck's own code alike, and shows the
        // report in both cases.
        EXPECT_TRUE(exited_with(r, c.exit_code)) << report;
        EXPECT_EQ(r.update_bytes, repeated(update_request(update_path(NEW_IP)), c.updates));
        EXPECT_NE(report.find("ERROR SUMMARY: 0 errors"), std::string::npos) << report;
        // Also 0 when the report has no such line, as when all blocks were freed; the error
        // summary checked above shows that there was a report.
        EXPECT_EQ(leaked_bytes(report, "definitely lost"), 0) << report;
        EXPECT_EQ(leaked_bytes(report, "indirectly lost"), 0) << report;
        EXPECT_TRUE(credentials_nowhere(r));
    }
}

} // namespace
