/*
 * Runs the agent through a scenario inside a private network namespace, against simulator
 * processes, and gathers what each run left for the tests to assert on. run_scenario fills the
 * scratch directory and forks; the child enters the namespace and takes the runs in order,
 * stopping at the first failure. Results cross back to the parent as files in that directory:
 * one_run leaves files named after the run's number, and run_scenario reads them into run_result,
 * or reads harness-error when the child failed. The agent appends to one log over the runs, so
 * each run's part is cut out by the log size recorded at its end.
 */
#include "agent_run.h"

#include "endpoints.h"
#include "profile_folders.h"
#include "testbed/netns.h"
#include "testbed/process.h"
#include "testbed/test_pki.h"
#include "tests/common/log_lines.h"
#include "tests/common/thread_state.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <linux/rtnetlink.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace e2e
{

const char USERID[] = "kelvra-user";
const char PASSWORD[] = "Pw-7q!Zx#9";
// settings_text writes the plain password; this form and the Base64 one below are further
// spellings that credentials_nowhere looks for in the agent's output.
const char ENCODED_PASSWORD[] = "Pw-7q%21Zx%239";
const char HOSTNAME[] = "home.kelvra.test";
const char CREDENTIALS_BASE64[] = "a2UtpwRtDWUwELX8GEgqO9GqReznIV==";
const char PKI_DIR[] = "pki";
// add_ipv6_addresses puts this address and the next on lo when the scenario sets ipv6; the
// checkip6 simulator and an update simulator over IPv6 listen on them.
const char CHECKIP6_ADDRESS[] = "fd00:1::2";
const char UPDATE6_ADDRESS[] = "fd00:1::3";

namespace
{

constexpr size_t WHY_SIZE = 512;
constexpr size_t LINE_SIZE = 256;
constexpr int READY_TIMEOUT_MS = 5000;
constexpr int SIM_STOP_TIMEOUT_MS = 3000;
// Bounds the wait for a moment and the wait for a log line, each counted from its own start.
constexpr int MOMENT_TIMEOUT_MS = 5000;
// Granted once for the child's set-up and once more for each run. Two runs with a timeout of 10000
// ms give the child 15000 + 2 * (10000 + 15000) = 65000 ms.
constexpr int CHILD_SLACK_MS = 15000;
constexpr useconds_t POLL_STEP_US = 2000;
// Fine enough to catch the agent between two of its first steps.
constexpr useconds_t LOG_POLL_STEP_US = 50;
// The two cuts that console_mirrors_log applies to a log line to get its console form: first to
// this length, then, after trimming, to the width below.
constexpr size_t CONSOLE_COPY_LIMIT = 255;
constexpr size_t CONSOLE_WIDTH = 53;
constexpr int EXIT_HARNESS_FAILED = 1;
constexpr size_t READ_PIECE_SIZE = 4096;
// The number of directories nftw may hold open at once while the scratch tree is removed. It is no
// limit on the depth of the tree.
constexpr int REMOVE_OPEN_DIRS = 16;

// hosts_text spells out the same two IPv4 addresses as text, so a change here needs the same
// change there.
const char CHECKIP_ADDRESS[] = "127.0.0.2";
const char UPDATE_ADDRESS[] = "127.0.0.3";
// Ends with the empty line that closes a request's header block, so it has to be the last part of
// any request built with it.
const char FIXED_HEADERS[] = "User-Agent: Orvane Computer Systems - Device Vantorel - 12.0\r\n"
                             "Accept: */*\r\n"
                             "Accept-Language: en-us,en;q=0.5\r\n"
                             "Accept-Charset: ISO-8859-1,utf-8;q=0.7,*;q=0.7\r\n"
                             "Connection: keep-alive\r\n"
                             "\r\n";

std::string in_dir(const std::string &dir, const std::string &name)
{
    return dir + "/" + name;
}

// Run 0 and "console" give DIR/run0-console. directory_state knows the harness's own files by
// "run" followed by a digit, so the two must change together.
std::string run_file(const std::string &dir, size_t run, const char *what)
{
    return in_dir(dir, "run" + std::to_string(run) + "-" + what);
}

// Rewrites in place, so a bind mount of the file sees the new text.
bool write_file(const std::string &path, const std::string &text)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    // Everything goes out in one write call; a short count is reported as a failure, not
    // continued.
    ssize_t written = write(fd, text.data(), text.size());
    bool ok = written == static_cast<ssize_t>(text.size());
    // A delayed write error can show up as late as close, so its result counts too.
    if (close(fd) != 0)
        ok = false;
    return ok;
}

// Reads up to end of file and not by the file's size, because /proc files report a size of 0. An
// empty file gives true and an empty text; a missing one gives false and an empty text. After a
// read error the result is false, but text keeps the bytes that came before it.
bool read_file(const std::string &path, std::string &text)
{
    text.clear();
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char piece[READ_PIECE_SIZE];
    ssize_t n;
    while ((n = read(fd, piece, sizeof piece)) > 0)
        text.append(piece, static_cast<size_t>(n));
    close(fd);
    return n == 0;
}

// The bytes of the file from offset on; empty when it cannot be read.
std::string read_from(const std::string &path, long long offset)
{
    std::string text;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return text;
    char piece[READ_PIECE_SIZE];
    ssize_t n;
    // pread takes the position as an argument, so offset has to advance by hand. An offset at or
    // past the end reads 0 bytes and gives an empty text.
    while ((n = pread(fd, piece, sizeof piece, static_cast<off_t>(offset))) > 0) {
        text.append(piece, static_cast<size_t>(n));
        offset += n;
    }
    close(fd);
    return text;
}

// A missing file and one that is not regular both count as 0 bytes. This lets callers ask for ">
// 0" before a capture file exists, and gives a KELVRA.LOG that is a directory the size 0.
long long file_size(const std::string &path)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return 0;
    return static_cast<long long>(st.st_size);
}

// Packets sent on loopback in this namespace so far (each is received on it too), or -1.
long loopback_packets()
{
    std::string text;
    if (!read_file("/proc/net/dev", text))
        return -1;
    // The blank in front keeps an interface whose name merely ends in "lo" from matching; the
    // kernel pads short names with blanks on the left.
    size_t at = text.find(" lo:");
    if (at == std::string::npos)
        return -1;
    // "lo: rx_bytes rx_packets 6 more rx fields tx_bytes tx_packets ..."
    const char *p = text.c_str() + at + 4;
    // Index 0 is rx_bytes, 1 rx_packets, 2 to 7 the six further rx fields, 8 tx_bytes and 9
    // tx_packets, so ten numbers are needed to reach the one returned.
    long values[10] = {};
    for (long &value : values) {
        char *end = nullptr;
        value = strtol(p, &end, 10);
        if (end == p)
            return -1;
        p = end;
    }
    return values[9];
}

std::string trimmed(std::string text)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    return text;
}

// Monotonic, so setting the wall clock does not disturb a timeout. The value has no meaning as a
// date; use differences of two readings.
long now_ms()
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// Without map_update_host the update host gets no line from the flag, so this file does not
// resolve it unless more_hosts does. The pairs in more_hosts are address first, name second.
std::string hosts_text(const scenario &s, bool map_update_host)
{
    std::string text = "127.0.0.1 localhost\n127.0.0.2 " CHECKIP_HOST "\n";
    if (map_update_host)
        text += "127.0.0.3 " UPDATE_HOST "\n";
    for (const auto &host : s.more_hosts)
        text += host.first + " " + host.second + "\n";
    return text;
}

// The simulator in the role, its files named after the label.
pid_t start_sim(const std::string &dir, size_t run, const char *label, const char *role,
                const char *address, const sim_plan &plan, std::string &why)
{
    std::string listen_text = std::string(address) + ":" + std::to_string(plan.port);
    const char *listen = listen_text.c_str();
    // Label "checkip" in run 0 gives run0-checkip.ready, .capture and .err. run_scenario builds
    // the same capture names again to read them, so labels within a run must differ.
    std::string ready = run_file(dir, run, (std::string(label) + ".ready").c_str());
    std::string capture = run_file(dir, run, (std::string(label) + ".capture").c_str());
    std::string errors = run_file(dir, run, (std::string(label) + ".err").c_str());
    bool dns = strcmp(role, "dns") == 0;
    std::vector<const char *> argv = {dns ? KELVRA_DNS_SIM_BINARY : KELVRA_SIM_BINARY,
                                      "--listen",
                                      listen,
                                      "--ready",
                                      ready.c_str(),
                                      "--capture",
                                      capture.c_str()};
    if (!dns) {
        argv.push_back("--role");
        argv.push_back(role);
    }
    // A plan with its own program replaces the whole command line, so none of the options above
    // reach it and readiness is awaited on the file the plan names. argv is emptied before ready
    // is assigned, because it holds a pointer into the old text of ready.
    if (!plan.program.empty()) {
        argv.clear();
        ready = plan.ready_file;
    }
    // Both choices are members of plan, so arg refers to the strings in the plan itself and the
    // stored pointers stay valid after the loop.
    for (const std::string &arg : plan.program.empty() ? plan.args : plan.program)
        argv.push_back(arg.c_str());
    argv.push_back(nullptr);
    // Tables whose cases share a directory would find the last case's ready file at once.
    if (plan.program.empty())
        unlink(ready.c_str());
    char reason[WHY_SIZE] = "";
    pid_t pid =
        start_process(argv.data(), dir.c_str(), nullptr, errors.c_str(), reason, sizeof reason);
    if (pid < 0) {
        why = std::string("starting the ") + label + " simulator: " + reason;
        return -1;
    }
    int port = 0;
    if (!wait_ready_file(ready.c_str(), pid, READY_TIMEOUT_MS, &port, reason, sizeof reason)) {
        why = std::string("the ") + label + " simulator did not come up: " + reason;
        int status = 0;
        // The process is running although it did not report ready, so it is stopped here; the
        // caller gets -1 and could not stop it.
        stop_child(pid, SIM_STOP_TIMEOUT_MS, &status);
        return -1;
    }
    return pid;
}

// Accepts -1, the value of a simulator that was not started, so the clean-up paths of one_run can
// pass every pid they hold without checking.
void stop_sim(pid_t pid)
{
    int status = 0;
    if (pid > 0)
        stop_child(pid, SIM_STOP_TIMEOUT_MS, &status);
}

// The number of the system call the main thread is blocked in, or -1 while it runs.
long main_thread_syscall(pid_t pid)
{
    return testcommon::syscall_shown("/proc/" + std::to_string(pid) + "/syscall");
}

// Gives 0 when the status cannot be read, for instance because the process is gone, which fails a
// test for two or more threads.
int thread_count(pid_t pid)
{
    std::string text;
    if (!read_file("/proc/" + std::to_string(pid) + "/status", text))
        return 0;
    const char field[] = "\nThreads:";
    size_t at = text.find(field);
    // sizeof field counts the terminating zero, so one less lands right behind the colon; atoi
    // skips the blank space in front of the number.
    return at == std::string::npos ? 0 : atoi(text.c_str() + at + sizeof field - 1);
}

// The agent's threads, in order of their ids.
std::vector<std::string> task_dirs(pid_t pid)
{
    std::vector<std::string> dirs;
    std::string base = "/proc/" + std::to_string(pid) + "/task";
    DIR *tasks = opendir(base.c_str());
    if (tasks == nullptr)
        return dirs;
    std::vector<long> ids;
    while (struct dirent *entry = readdir(tasks))
        if (entry->d_name[0] >= '0' && entry->d_name[0] <= '9')
            ids.push_back(atol(entry->d_name));
    closedir(tasks);
    // Sorted as numbers, so 999 comes before 1000. all_at_rest depends on the main thread being
    // the first entry.
    std::sort(ids.begin(), ids.end());
    for (long id : ids)
        dirs.push_back(base + "/" + std::to_string(id));
    return dirs;
}

// Pass the field with its leading newline and its colon. The newline ties the match to the start
// of a line: "voluntary_ctxt_switches:" alone also occurs inside "nonvoluntary_ctxt_switches:". A
// missing field gives -1.
long status_field(const std::string &status, const char *field)
{
    size_t at = status.find(field);
    return at == std::string::npos ? -1 : atol(status.c_str() + at + strlen(field));
}

// "TID VOLUNTARY INVOLUNTARY" for every thread, one a line.
std::string thread_switches(pid_t pid)
{
    std::string lines;
    for (const std::string &dir : task_dirs(pid)) {
        std::string status;
        // A thread can end between the listing and this read; it is then left out.
        if (!read_file(dir + "/status", status))
            continue;
        lines += dir.substr(dir.rfind('/') + 1) + " " +
                 std::to_string(status_field(status, "\nvoluntary_ctxt_switches:")) + " " +
                 std::to_string(status_field(status, "\nnonvoluntary_ctxt_switches:")) + "\n";
    }
    return lines;
}

// Each thread's /proc/PID/task/TID/syscall line, after its id.
std::string thread_calls(pid_t pid)
{
    std::string lines;
    for (const std::string &dir : task_dirs(pid)) {
        std::string call;
        // The result is not needed: read_file empties call first, so a thread that has just ended
        // shows up as its id with nothing behind it.
        read_file(dir + "/syscall", call);
        lines += dir.substr(dir.rfind('/') + 1) + ": " + trimmed(call) + "\n";
    }
    return lines;
}

// Blocked in a wait that no timer ends: a futex, signal or poll wait without a timeout.
bool waits_without_timer(const std::string &call)
{
    // The line holds the call number in decimal, then its arguments in hex, which base 0 handles
    // alike. So fields[0] is the call and fields[n] its nth argument. A thread that runs shows the
    // word "running", which gives no field and so counts as not waiting.
    std::vector<unsigned long long> fields;
    const char *at = call.c_str();
    char *end = nullptr;
    for (unsigned long long v = strtoull(at, &end, 0); end != at; v = strtoull(at, &end, 0)) {
        fields.push_back(v);
        at = end;
    }
    if (fields.size() < 5)
        return false;
    // The timeout of futex is its fourth argument, and that of rt_sigtimedwait and ppoll the
    // third; each is a pointer, and a null one means to wait without limit.
    if (fields[0] == SYS_futex)
        return fields[4] == 0;
    if (fields[0] == SYS_rt_sigtimedwait || fields[0] == SYS_ppoll)
        return fields[3] == 0;
    // poll takes its timeout as an int, so only the low 32 bits of the field count: 0xffffffff
    // becomes -1, which is no limit.
    if (fields[0] == SYS_poll)
        return static_cast<int32_t>(fields[3] & 0xFFFFFFFF) == -1;
    return false;
}

// The main thread asleep between cycles, every other thread in a wait without a timer.
// Whether a netlink socket in the namespace listens to the IPv6 address events.
bool address_events_heard()
{
    std::string text;
    if (!read_file("/proc/net/netlink", text))
        return false;
    // The first line is the table's heading, so reading starts behind the first newline.
    size_t line = text.find('\n');
    while (line != std::string::npos && line + 1 < text.size()) {
        unsigned long long groups = 0;
        // The fourth column is the mask of multicast groups in hex, with group n at bit n - 1.
        // RTNLGRP_IPV6_IFADDR is 9, so a socket that shows 00000100 listens.
        if (sscanf(text.c_str() + line + 1, "%*s %*d %*d %llx", &groups) == 1 &&
            (groups & (1ull << (RTNLGRP_IPV6_IFADDR - 1))) != 0)
            return true;
        line = text.find('\n', line + 1);
    }
    return false;
}

// At rest means that the main thread is blocked in its wait between cycles and that the other
// threads wait without a timer. With watching, the main thread has to be in poll with a listening
// netlink socket present; otherwise it has to be in rt_sigtimedwait. The threads are read one
// after another, so this is a series of glances and not one snapshot.
bool all_at_rest(pid_t pid, bool watching = false)
{
    long call = main_thread_syscall(pid);
    if (watching ? (call != SYS_poll && call != SYS_ppoll) || !address_events_heard()
                 : call != SYS_rt_sigtimedwait)
        return false;
    std::vector<std::string> dirs = task_dirs(pid);
    // Starts at 1 because the main thread is judged above by its own rule; its wait may well have
    // a timeout.
    for (size_t i = 1; i < dirs.size(); i++) {
        std::string text;
        if (!read_file(dirs[i] + "/syscall", text) || !waits_without_timer(text))
            return false;
    }
    // With the main thread alone the answer is false, so an agent that has not started its other
    // threads yet does not pass for one at rest.
    return dirs.size() > 1;
}

// A TCP socket of the namespace whose connection request has had no answer yet.
bool connect_under_way(pid_t pid)
{
    std::string table;
    if (!read_file("/proc/" + std::to_string(pid) + "/net/tcp", table))
        return false;
    // Each line: "sl local remote st ...", the state in hex; 02 is SYN_SENT.
    for (size_t at = table.find('\n'); at != std::string::npos; at = table.find('\n', at + 1)) {
        char state[3] = "";
        // Behind the last newline there is no text left, so sscanf finds no state and the loop
        // ends without a match.
        if (sscanf(table.c_str() + at + 1, "%*s %*s %*s %2s", state) == 1 &&
            strcmp(state, "02") == 0)
            return true;
    }
    return false;
}

// The call number comes from /proc, which shows one while the thread is blocked, so "in openat"
// here means stuck in the open, as on a named pipe without a writer. A capture file with bytes in
// it tells the wait for a reply from an earlier poll of the same run.
bool moment_reached(stop_moment moment, bool at_rest, bool watching, pid_t pid,
                    const std::string &checkip_capture, const std::string &update_capture)
{
    long call = main_thread_syscall(pid);
    switch (moment) {
    case stop_moment::sleeping:
        return at_rest ? all_at_rest(pid, watching) : call == SYS_rt_sigtimedwait;
    case stop_moment::opening_settings:
        // The thread that takes the stop signals is the second; only KELVRA.INI's open can block.
        return (call == SYS_openat || call == SYS_open) && thread_count(pid) >= 2;
    case stop_moment::waiting_for_reply:
        return (call == SYS_poll || call == SYS_ppoll) && file_size(checkip_capture) > 0;
    case stop_moment::update_silent:
        return (call == SYS_poll || call == SYS_ppoll) && file_size(update_capture) > 0;
    case stop_moment::connect_unanswered:
        return (call == SYS_poll || call == SYS_ppoll) && connect_under_way(pid);
    case stop_moment::opening_file:
        return (call == SYS_openat || call == SYS_open) && file_size(update_capture) > 0;
    case stop_moment::none:
        break;
    }
    // Reached for stop_moment::none, which holds at once, so wait_moment returns without a pause.
    return true;
}

// The stop handler blocks its signals before anything else, so a blocked one means it is in place.
bool blocks_signal(pid_t pid, int signal_number)
{
    std::string text;
    if (!read_file("/proc/" + std::to_string(pid) + "/status", text))
        return false;
    const char field[] = "\nSigBlk:";
    size_t at = text.find(field);
    if (at == std::string::npos)
        return false;
    unsigned long long mask = strtoull(text.c_str() + at + sizeof field - 1, nullptr, 16);
    // Signal n is bit n - 1 of the mask: SIGTERM, 15, is bit 14, or 0x4000. The status file of the
    // process shows the main thread's mask.
    return ((mask >> (signal_number - 1)) & 1) != 0;
}

// WNOWAIT leaves an ended child unreaped, so that wait_agent can still collect its status and
// resource usage. With WNOHANG and a child still running, waitid succeeds and si_pid stays 0,
// which is why info is cleared first. A failing waitid counts as ended, so the polling loops stop.
bool has_ended(pid_t pid)
{
    siginfo_t info;
    memset(&info, 0, sizeof info);
    return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
           info.si_pid == pid;
}

bool wait_moment(const run_plan &plan, pid_t pid, const std::string &checkip_capture,
                 const std::string &update_capture)
{
    for (long start = now_ms(); now_ms() - start < MOMENT_TIMEOUT_MS; usleep(POLL_STEP_US)) {
        if (moment_reached(plan.moment, plan.at_rest, plan.watching_address, pid, checkip_capture,
                           update_capture))
            return true;
        // Ends the wait early when the agent is gone, so a crash at start does not cost the full
        // five seconds.
        if (has_ended(pid))
            return false;
    }
    return false;
}

bool wait_logged(pid_t pid, const std::string &log_path, long long from, const std::string &text)
{
    for (long start = now_ms(); now_ms() - start < MOMENT_TIMEOUT_MS; usleep(LOG_POLL_STEP_US)) {
        // Reads from the log size noted before the agent started, so the same line from an earlier
        // run does not match. The whole tail is read each time, so a line that arrives in two
        // writes is still found.
        if (read_from(log_path, from).find(text) != std::string::npos)
            return true;
        if (has_ended(pid))
            return false;
    }
    return false;
}

// Waits with wait4 for the resource usage; false after killing the agent when time is up.
bool wait_agent(pid_t pid, int timeout_ms, int &status, struct rusage &usage)
{
    for (long start = now_ms();; usleep(POLL_STEP_US)) {
        pid_t done = wait4(pid, &status, WNOHANG, &usage);
        if (done == pid)
            return true;
        // An interrupted call is tried again; any other error means there is nothing to wait for.
        if (done < 0 && errno != EINTR)
            return false;
        if (now_ms() - start > timeout_ms)
            break;
    }
    kill(pid, SIGKILL);
    // Blocks until the killed agent is reaped, so no zombie is left and status and usage are
    // filled in although the result is false.
    wait4(pid, &status, 0, &usage);
    return false;
}

// The test's IPv6 addresses on lo, without duplicate detection so they serve at once.
std::string add_ipv6_addresses()
{
    for (const char *address : {CHECKIP6_ADDRESS, UPDATE6_ADDRESS}) {
        std::string command = std::string("ip -6 addr add ") + address + "/128 dev lo nodad";
        if (system(command.c_str()) != 0)
            return command + " failed";
    }
    return "";
}

// Each in the namespace's shell; false, with the one that failed in why, at the first failure.
bool run_commands(const std::vector<std::string> &commands, std::string &why)
{
    // system gives 0 only when the shell ran and the command succeeded, so a shell that could not
    // be started counts as a failure as well. An empty list succeeds and leaves why alone.
    for (const std::string &command : commands) {
        if (system(command.c_str()) != 0) {
            why = command + " failed";
            return false;
        }
    }
    return true;
}

bool send_signals(const std::vector<int> &signals, pid_t agent)
{
    for (int signal_number : signals)
        if (kill(agent, signal_number) != 0)
            return false;
    return true;
}

std::string run_commands_at_moment(const run_plan &plan, const std::string &dir, size_t k,
                                   pid_t agent)
{
    // The idle time comes before the counts are kept. one_run saved threads-at-moment just before
    // this call, so the two files together show how often each thread was switched while the agent
    // was left alone.
    usleep(static_cast<useconds_t>(plan.idle_ms) * 1000);
    if (!write_file(run_file(dir, k, "threads-before-commands"), thread_switches(agent)))
        return "cannot keep the threads' switch counts";
    std::string why;
    // The result is dropped because why says the same: it stays empty when the commands succeeded.
    run_commands(plan.commands_at_moment, why);
    return why;
}

// Each entry of the agent's directory but the harness's own, with what tells a change: its
// kind, size, inode and times of change.
std::string directory_state(const std::string &dir)
{
    std::vector<std::string> entries;
    DIR *d = opendir(dir.c_str());
    if (d == nullptr)
        return "";
    for (struct dirent *e = readdir(d); e != nullptr; e = readdir(d)) {
        std::string name = e->d_name;
        // "run" must be followed by a digit to count as the harness's own: run0-console is left
        // out, runner.txt is kept.
        bool harness = name == "." || name == ".." || name == "hosts" || name == "harness-error" ||
                       (name.compare(0, 3, "run") == 0 && name.size() > 3 && isdigit(name[3]));
        struct stat st;
        // lstat describes a symbolic link itself and not its target. An entry that vanished since
        // readdir is left out.
        if (harness || lstat(in_dir(dir, name).c_str(), &st) != 0)
            continue;
        char facts[LINE_SIZE];
        snprintf(facts, sizeof facts, " %o %lld %llu %lld.%09ld %lld.%09ld", st.st_mode,
                 static_cast<long long>(st.st_size), static_cast<unsigned long long>(st.st_ino),
                 static_cast<long long>(st.st_mtim.tv_sec), st.st_mtim.tv_nsec,
                 static_cast<long long>(st.st_ctim.tv_sec), st.st_ctim.tv_nsec);
        // facts starts with a blank, and changed_names takes the name up to the first blank, so
        // names in this directory should not contain one.
        entries.push_back(name + facts);
    }
    closedir(d);
    // readdir promises no order; sorting gives an unchanged directory the same text each time.
    std::sort(entries.begin(), entries.end());
    std::string text;
    for (const std::string &entry : entries)
        text += entry + "\n";
    return text;
}

// The names whose line differs between two directory states, one a line.
std::string changed_names(const std::string &before, const std::string &after)
{
    std::vector<std::string> names;
    // Both directions are needed: a new file has a line only in after, a removed one only in
    // before. A file that grew from 10 to 20 bytes has an unmatched line in each and is listed
    // twice, which the sort and unique below reduce to one.
    for (const std::string *state : {&before, &after}) {
        const std::string &other = state == &before ? after : before;
        size_t start = 0;
        for (size_t end = state->find('\n'); end != std::string::npos;
             start = end + 1, end = state->find('\n', start)) {
            std::string line = state->substr(start, end - start + 1);
            if (other.find(line) == std::string::npos)
                names.push_back(line.substr(0, line.find(' ')));
        }
    }
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    std::string text;
    for (const std::string &name : names)
        text += name + "\n";
    return text;
}

// Returns an empty string on success, else the reason, which ends the scenario. The order matters:
// files and pipes first, then the simulators, each awaited until ready, then the readings from
// before the run, and the agent last, so that nothing the harness prepares is counted as the
// agent's doing.
std::string one_run(const scenario &s, const std::string &dir, size_t k)
{
    const run_plan &plan = s.runs[k];
    if (!write_file(in_dir(dir, "hosts"), hosts_text(s, plan.map_update_host)))
        return "cannot rewrite the hosts file";
    // An empty ini leaves KELVRA.INI as the set-up or the previous run left it.
    if (!plan.ini.empty() && !write_file(in_dir(dir, "KELVRA.INI"), plan.ini))
        return "cannot rewrite KELVRA.INI";
    std::string why;
    for (const std::string &fifo : plan.fifos)
        if (mkfifo(in_dir(dir, fifo).c_str(), 0644) != 0)
            return "cannot make the named pipe " + fifo;
    pid_t checkip = -1;
    pid_t update = -1;
    if (plan.checkip.run &&
        (checkip = start_sim(dir, k, "checkip", "checkip", CHECKIP_ADDRESS, plan.checkip, why)) < 0)
        return why;
    // From here on, a simulator that fails to start must take those already running with it,
    // because namespace_child ends without stopping any.
    if (plan.update.run &&
        (update = start_sim(dir, k, "update", "update",
                            plan.update_over_ipv6 ? UPDATE6_ADDRESS : UPDATE_ADDRESS, plan.update,
                            why)) < 0) {
        stop_sim(checkip);
        return why;
    }
    pid_t checkip6 = -1;
    if (plan.checkip6.run && (checkip6 = start_sim(dir, k, "checkip6", "checkip", CHECKIP6_ADDRESS,
                                                   plan.checkip6, why)) < 0) {
        stop_sim(checkip);
        stop_sim(update);
        return why;
    }

    std::vector<pid_t> servers;
    for (const extra_server &server : plan.servers) {
        pid_t pid = start_sim(dir, k, server.label.c_str(), server.dns ? "dns" : "checkip",
                              server.address.c_str(), server.plan, why);
        if (pid < 0)
            break;
        servers.push_back(pid);
    }
    // A short list means that the loop stopped at a server that failed, with its reason in why.
    if (servers.size() < plan.servers.size()) {
        for (pid_t pid : servers)
            stop_sim(pid);
        stop_sim(checkip);
        stop_sim(update);
        stop_sim(checkip6);
        return why;
    }

    std::string console = run_file(dir, k, "console");
    std::string errors = run_file(dir, k, "stderr");
    std::vector<const char *> argv;
    // A wrapper's words come before the agent's binary. The harness watches and signals the pid it
    // starts here, so in a run with a stop signal the wrapper has to exec the agent in the same
    // process.
    for (const std::string &arg : plan.wrapper)
        argv.push_back(arg.c_str());
    argv.push_back(KELVRA_BINARY);
    for (const std::string &arg : plan.args)
        argv.push_back(arg.c_str());
    argv.push_back(nullptr);
    char reason[WHY_SIZE] = "";
    std::string log_path = in_dir(dir, "KELVRA.LOG");
    // Noted before the start, so wait_logged sees just what this run adds.
    long long log_start = file_size(log_path);
    long packets_before = loopback_packets();
    std::string files_before = directory_state(dir);
    long start = now_ms();
    pid_t agent = start_process(argv.data(), dir.c_str(), console.c_str(), errors.c_str(), reason,
                                sizeof reason);
    if (agent < 0) {
        for (pid_t pid : servers)
            stop_sim(pid);
        stop_sim(checkip);
        stop_sim(update);
        stop_sim(checkip6);
        return std::string("starting the agent: ") + reason;
    }
    bool ready_at_signal = false;
    long signalled = -1;
    // Without a stop signal the agent is expected to end by itself, and one_run goes straight to
    // waiting for it. Otherwise the steps below lead up to the signal; the first one that fails
    // fills why, which skips the rest.
    if (plan.stop_signal != 0) {
        std::string log;
        std::string status;
        if (!wait_moment(plan, agent, run_file(dir, k, "checkip.capture"),
                         run_file(dir, k, "update.capture"))) {
            why = "the agent never reached the moment chosen for the signal; its threads were "
                  "in these system calls:\n" +
                  thread_calls(agent);
        } else if (!run_commands(plan.commands_before_signals, why)) {
            why = "before the signals: " + why;
        } else if (!send_signals(plan.signals_at_moment, agent)) {
            why = "cannot send the signals of the moment";
        } else if (!write_file(run_file(dir, k, "threads-at-moment"), thread_switches(agent))) {
            why = "cannot keep the threads' switch counts";
        } else if (!read_file("/proc/" + std::to_string(agent) + "/status", status) ||
                   !write_file(run_file(dir, k, "status-at-moment"), status)) {
            why = "cannot keep the agent's status";
        } else if (!plan.commands_at_moment.empty()) {
            why = run_commands_at_moment(plan, dir, k, agent);
        }
        // Also taken when there were no commands; it is used below only when there were some.
        long commands_done = now_ms();
        if (why.empty() && !plan.signal_when_logged.empty() &&
            !wait_logged(agent, log_path, log_start, plan.signal_when_logged))
            why = "the agent never logged \"" + plan.signal_when_logged + "\"";
        // wait_moment reads the moment from a plan, so a copy carries the second one; at_rest and
        // watching_address stay as the plan has them.
        run_plan after = plan;
        after.moment = plan.moment_after_logged;
        if (why.empty() && plan.moment_after_logged != stop_moment::none &&
            !wait_moment(after, agent, run_file(dir, k, "checkip.capture"),
                         run_file(dir, k, "update.capture")))
            why =
                "the agent never came back to the moment after \"" + plan.signal_when_logged + "\"";
        if (why.empty() && !plan.commands_at_moment.empty() &&
            !write_file(run_file(dir, k, "commands-to-logged"),
                        std::to_string(now_ms() - commands_done)))
            why = "cannot keep the time from the commands to the line";
        if (why.empty() && plan.signal_delay_us > 0)
            usleep(static_cast<useconds_t>(plan.signal_delay_us));
        // Copied before the signal goes out, so that the lines logged up to then can be told from
        // those of the shutdown. An agent without a log yet is no failure.
        if (why.empty() && read_file(in_dir(dir, "KELVRA.LOG"), log) &&
            !write_file(run_file(dir, k, "log-at-signal"), log))
            why = "cannot keep the log as it was at the signal";
        // Comes after the copy above, which needs the log under its usual name.
        if (why.empty() && !plan.rotate_log_to.empty() &&
            rename(log_path.c_str(), in_dir(dir, plan.rotate_log_to).c_str()) != 0)
            why = "cannot rename KELVRA.LOG to " + plan.rotate_log_to;
        if (why.empty() &&
            !write_file(run_file(dir, k, "threads-at-signal"), thread_switches(agent)))
            why = "cannot keep the threads' switch counts";
        // Has to be read before the signal is sent, since the agent may be gone right after it.
        ready_at_signal = why.empty() && blocks_signal(agent, plan.stop_signal);
        // After a failed step the agent is killed, so the wait below ends soon and the simulators
        // are still stopped in the ordinary way.
        kill(agent, why.empty() ? plan.stop_signal : SIGKILL);
        signalled = now_ms();
    }
    int status = 0;
    struct rusage usage;
    memset(&usage, 0, sizeof usage);
    // The timeout counts from here and not from the agent's start. The waits for the moment and
    // the log line come on top, and the slack in run_scenario's limit has to cover them.
    bool in_time = wait_agent(agent, plan.timeout_ms, status, usage);
    long ended = now_ms();
    long elapsed = ended - start;
    // Taken before the named pipes are removed, so their removal does not show up as a change made
    // by the run.
    std::string files_after = directory_state(dir);
    for (pid_t pid : servers)
        stop_sim(pid);
    stop_sim(checkip);
    stop_sim(update);
    stop_sim(checkip6);
    long packets_after = loopback_packets();
    // mkfifo fails on a name that exists, so the pipes must go before a later run can make them
    // again.
    for (const std::string &fifo : plan.fifos)
        unlink(in_dir(dir, fifo).c_str());
    // Checked only after the clean-up, so a failed run leaves no simulator or pipe behind either.
    if (!why.empty())
        return why;

    if (!write_file(run_file(dir, k, "files-changed"), changed_names(files_before, files_after)))
        return "cannot keep the names of the files the run changed";
    std::string lastip;
    // Copied because a later run may overwrite the file. A missing file is no failure: without the
    // copy, run_scenario reports it as not existing. The same goes for the two files below.
    if (read_file(in_dir(dir, "LASTIP.TXT"), lastip) &&
        !write_file(run_file(dir, k, "lastip"), lastip))
        return "cannot keep LASTIP.TXT";
    std::string lastip6;
    if (read_file(in_dir(dir, "LASTIP6.TXT"), lastip6) &&
        !write_file(run_file(dir, k, "lastip6"), lastip6))
        return "cannot keep LASTIP6.TXT";
    std::string lastfor;
    if (read_file(in_dir(dir, "LASTFOR.TXT"), lastfor) &&
        !write_file(run_file(dir, k, "lastfor"), lastfor))
        return "cannot keep LASTFOR.TXT";
    char line[LINE_SIZE];
    long packets = packets_before < 0 || packets_after < 0 ? -1 : packets_after - packets_before;
    // Eight numbers in the order in which run_scenario scans them, so change both together. "0 0
    // 5120 1200 340 -1 0 8" is a clean exit in time with a peak of 5120 KB, after 1200 ms, with
    // the log now 340 bytes long, no signal sent, no handler seen and 8 packets on loopback. The
    // log size is the running total, not this run's share.
    int n = snprintf(line, sizeof line, "%d %d %ld %ld %lld %ld %d %ld\n", status, in_time ? 0 : 1,
                     usage.ru_maxrss, elapsed, file_size(in_dir(dir, "KELVRA.LOG")),
                     signalled < 0 ? -1 : ended - signalled, ready_at_signal ? 1 : 0, packets);
    if (n < 0 || static_cast<size_t>(n) >= sizeof line ||
        !write_file(run_file(dir, k, "result"), line))
        return "cannot write the run's result";
    return "";
}

[[noreturn]] void namespace_child(const scenario &s, const std::string &dir)
{
    std::string why;
    char reason[WHY_SIZE] = "";
    std::string hosts = in_dir(dir, "hosts");
    // An agent that a stop signal kills before its handler is in place leaves no core behind.
    struct rlimit no_core = {0, 0};
    // A step that succeeds makes its condition false, so control goes on to the next; the first
    // failure sets why and ends the chain. The hosts file must exist before its path goes to
    // enter_private_netns, and the trust file comes from the directory that run_scenario fills
    // before the fork.
    if (setrlimit(RLIMIT_CORE, &no_core) != 0)
        why = "cannot switch off core files";
    else if (!write_file(hosts, hosts_text(s, true)))
        why = "cannot write the hosts file";
    else if (!enter_private_netns(hosts.c_str(), reason, sizeof reason))
        why = std::string("entering the namespace: ") + reason;
    else if (!s.system_trust.empty() &&
             !install_trust_store(in_dir(in_dir(dir, PKI_DIR), s.system_trust).c_str(), reason,
                                  sizeof reason))
        why = std::string("standing in for the system's trust store: ") + reason;
    else if (s.ipv6)
        why = add_ipv6_addresses();
    // These run after the addresses are in place and before the first run, and are skipped once
    // why is set.
    for (size_t i = 0; why.empty() && i < s.namespace_commands.size(); i++)
        if (system(s.namespace_commands[i].c_str()) != 0)
            why = s.namespace_commands[i] + " failed";
    for (size_t k = 0; why.empty() && k < s.runs.size(); k++)
        why = one_run(s, dir, k);
    if (!why.empty()) {
        write_file(in_dir(dir, "harness-error"), why);
        // _exit skips the exit handlers and output buffers copied from the test process, which
        // belong to the parent.
        _exit(EXIT_HARNESS_FAILED);
    }
    _exit(0);
}

// Appends to both lists and does not clear them first.
void split_stamped(const std::string &text, std::vector<std::string> &stamped,
                   std::vector<std::string> &plain)
{
    testcommon::log_lines lines = testcommon::split_log(text);
    stamped.insert(stamped.end(), lines.stamped.begin(), lines.stamped.end());
    plain.insert(plain.end(), lines.plain.begin(), lines.plain.end());
}

// Removes control bytes such as CR from the end but keeps blanks, unlike trimmed. The cast keeps
// bytes from 0x80 up from counting as negative and being removed too.
std::string trimmed_tail(std::string text)
{
    while (!text.empty() && static_cast<unsigned char>(text.back()) < 0x20)
        text.pop_back();
    return text;
}

int remove_entry(const char *path, const struct stat *, int, struct FTW *)
{
    return remove(path);
}

std::string quoted(const std::vector<std::string> &lines)
{
    std::string text;
    for (const std::string &line : lines)
        text += "  [" + line + "]\n";
    return text;
}

} // namespace

// When mkdtemp fails path_ stays empty, which run_scenario reports and the destructor takes as
// nothing to remove.
scenario_dir::scenario_dir()
{
    char templ[] = "/tmp/kelvra-e2e-XXXXXX";
    if (mkdtemp(templ) != nullptr)
        path_ = templ;
}

scenario_dir::~scenario_dir()
{
    if (path_.empty())
        return;
    // A failed test keeps its directory, so the captures and logs can be looked at.
    if (::testing::Test::HasFailure()) {
        printf("kept the scenario directory %s\n", path_.c_str());
        return;
    }
    // FTW_DEPTH visits the contents before their directory, which must be empty when remove
    // reaches it. FTW_PHYS does not follow symbolic links, so files they point to outside the
    // directory stay.
    nftw(path_.c_str(), remove_entry, REMOVE_OPEN_DIRS, FTW_DEPTH | FTW_PHYS);
}

const std::string &namespace_unavailable_reason()
{
    // Asked once per process and then kept. An empty string means that namespaces work, so a
    // refusal without a text is given one.
    static std::string reason;
    static bool asked = false;
    if (!asked) {
        asked = true;
        char why[WHY_SIZE] = "";
        if (!netns_available(why, sizeof why))
            reason = why[0] != '\0' ? why : "no reason given";
    }
    return reason;
}

std::string run_scenario(const scenario &s, const scenario_dir &dir,
                         std::vector<run_result> &results)
{
    const std::string &d = dir.path();
    if (d.empty())
        return "no scenario directory";
    std::string ini = in_dir(d, "KELVRA.INI");
    // A pipe gets its mode from mkfifo, which the umask may narrow; a plain file gets exactly
    // ini_mode through chmod. With a pipe the ini text is not written here.
    if (s.ini_is_fifo ? mkfifo(ini.c_str(), s.ini_mode) != 0
                      : !write_file(ini, s.ini) || chmod(ini.c_str(), s.ini_mode) != 0)
        return "cannot make KELVRA.INI";
    if (s.has_lastip && !write_file(in_dir(d, "LASTIP.TXT"), s.lastip))
        return "cannot write LASTIP.TXT";
    if (s.has_lastip6 && !write_file(in_dir(d, "LASTIP6.TXT"), s.lastip6))
        return "cannot write LASTIP6.TXT";
    if (s.log_is_directory && mkdir(in_dir(d, "KELVRA.LOG").c_str(), 0755) != 0)
        return "cannot make KELVRA.LOG a directory";
    // Written after the settings and LASTIP files, so an entry with the same name replaces them.
    for (const auto &file : s.files)
        if (!write_file(in_dir(d, file.first), file.second))
            return "cannot write " + file.first;
    if (s.make_pki) {
        std::string pki = in_dir(d, PKI_DIR);
        // Every name and address the simulators may serve under goes into the certificates. The
        // pointers refer to strings in s, which outlives the call.
        std::vector<const char *> names = {UPDATE_HOST, CHECKIP_HOST};
        for (const auto &host : s.more_hosts)
            names.push_back(host.second.c_str());
        for (const std::string &address : s.certificate_addresses)
            names.push_back(address.c_str());
        char reason[WHY_SIZE] = "";
        if (mkdir(pki.c_str(), 0755) != 0 ||
            !make_test_pki(pki.c_str(), names.data(), names.size(), reason, sizeof reason))
            return std::string("making the test authority: ") + reason;
    }

    // Empties the buffer before the fork, so the child does not start with a copy of output still
    // to be written.
    fflush(stdout);
    pid_t child = fork();
    if (child < 0)
        return std::string("fork: ") + strerror(errno);
    if (child == 0)
        namespace_child(s, d);
    int limit = CHILD_SLACK_MS;
    for (const run_plan &plan : s.runs)
        limit += plan.timeout_ms + CHILD_SLACK_MS;
    int status = 0;
    if (!wait_child(child, limit, &status))
        return "the namespace child did not finish in time";
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::string why;
        // The child writes its reason before it exits with a failure; if it was killed there is
        // none, and the general text is returned.
        read_file(in_dir(d, "harness-error"), why);
        return why.empty() ? "the namespace child failed" : why;
    }

    std::string log;
    read_file(in_dir(d, "KELVRA.LOG"), log);
    // Where the log of the next run begins. With recorded sizes of 300 and 450, run 0 gets bytes 0
    // to 299 and run 1 bytes 300 to 449.
    long long log_done = 0;
    results.assign(s.runs.size(), run_result());
    for (size_t k = 0; k < s.runs.size(); k++) {
        run_result &r = results[k];
        std::string line;
        int wait_status = 0;
        int timed_out = 0;
        long long log_size = 0;
        int ready = 0;
        if (!read_file(run_file(d, k, "result"), line) ||
            sscanf(line.c_str(), "%d %d %ld %ld %lld %ld %d %ld", &wait_status, &timed_out,
                   &r.max_rss_kb, &r.elapsed_ms, &log_size, &r.signal_to_exit_ms, &ready,
                   &r.loopback_packets) != 8)
            return "no result of run " + std::to_string(k);
        r.handler_ready_at_signal = ready != 0;
        r.timed_out = timed_out != 0;
        r.exited = WIFEXITED(wait_status);
        r.exit_code = r.exited ? WEXITSTATUS(wait_status) : -1;
        r.term_signal = WIFSIGNALED(wait_status) ? WTERMSIG(wait_status) : 0;
        size_t run_start = static_cast<size_t>(log_done);
        // If the log is smaller than before, or shorter than the size recorded for the run,
        // log_text stays empty and is not cut from the wrong place.
        if (log_size >= log_done && static_cast<size_t>(log_size) <= log.size())
            r.log_text = log.substr(run_start, static_cast<size_t>(log_size - log_done));
        log_done = log_size;
        split_stamped(r.log_text, r.log, r.log_raw);
        std::string at_signal;
        std::vector<std::string> unstamped;
        // The copy holds the whole log up to the signal, so the part of earlier runs is cut off
        // here. Its unstamped lines are dropped.
        if (read_file(run_file(d, k, "log-at-signal"), at_signal) && run_start <= at_signal.size())
            split_stamped(at_signal.substr(run_start), r.log_at_signal, unstamped);
        // These files exist only for runs that took the step in question; for the others read_file
        // leaves the text empty.
        read_file(run_file(d, k, "threads-at-moment"), r.threads_at_moment);
        read_file(run_file(d, k, "threads-at-signal"), r.threads_at_signal);
        std::string moment_status;
        if (read_file(run_file(d, k, "status-at-moment"), moment_status))
            r.rss_anon_at_moment_kb = status_field(moment_status, "\nRssAnon:");
        read_file(run_file(d, k, "threads-before-commands"), r.threads_before_commands);
        std::string to_logged;
        if (read_file(run_file(d, k, "commands-to-logged"), to_logged))
            r.commands_to_logged_ms = atol(to_logged.c_str());
        read_file(run_file(d, k, "console"), r.console_text);
        read_file(run_file(d, k, "stderr"), r.stderr_text);
        split_stamped(r.console_text, r.console, r.console_raw);
        r.lastip_exists = read_file(run_file(d, k, "lastip"), r.lastip);
        read_file(run_file(d, k, "checkip.capture"), r.checkip_bytes);
        read_file(run_file(d, k, "checkip6.capture"), r.checkip6_bytes);
        for (const extra_server &server : s.runs[k].servers) {
            // The entry is added before the read, so server_captures keeps the order of the plan's
            // servers even when a capture is missing.
            r.server_captures.emplace_back();
            read_file(run_file(d, k, (server.label + ".capture").c_str()),
                      r.server_captures.back());
        }
        r.lastip6_exists = read_file(run_file(d, k, "lastip6"), r.lastip6);
        r.lastfor_exists = read_file(run_file(d, k, "lastfor"), r.lastfor);
        read_file(run_file(d, k, "update.capture"), r.update_bytes);
        read_file(run_file(d, k, "update.err"), r.update_sim_log);
        std::string changed;
        read_file(run_file(d, k, "files-changed"), changed);
        // Each name ends with a newline, so an empty file gives no names and no empty one is added
        // at the end.
        for (size_t start = 0, end = changed.find('\n'); end != std::string::npos;
             start = end + 1, end = changed.find('\n', start))
            r.files_changed.push_back(changed.substr(start, end - start));
    }
    return "";
}

// extra goes in as it is, so each line in it needs its own newline.
std::string settings_text(int period, int verbose, const std::string &extra)
{
    return std::string("; the test account\n") + "USERID: " + USERID + "\n" +
           "PASSWORD: " + PASSWORD + "\n" + "HOSTNAME: " + HOSTNAME + "\n" +
           "PERIOD: " + std::to_string(period) + "\n" + "VERBOSE: " + std::to_string(verbose) +
           "\n" + extra;
}

std::string install_profile_command(const scenario_dir &dir, const char *file)
{
    // The folder two levels above the package's profiles exists on any build machine.
    std::string folder = KELVRA_PACKAGE_PROFILES;
    // Cuts the last two parts off the path: /a/b/c/d becomes /a/b. The tmpfs mounted there hides
    // what the folder held, which is why mkdir -p has to make the lower folders again before the
    // copy.
    std::string share = folder.substr(0, folder.rfind('/'));
    share = share.substr(0, share.rfind('/'));
    return "mount -t tmpfs none " + share + " && mkdir -p " + folder + " && cp " + dir.path() +
           "/" + file + " " + folder + "/";
}

// The exact bytes expected in a capture, so the order and spelling of the headers matter.
std::string checkip_request()
{
    return std::string("GET / HTTP/1.0\r\nHost: " CHECKIP_HOST "\r\n") + FIXED_HEADERS;
}

std::string update_path(const std::string &address)
{
    return std::string("/nic/update?system=kelvra&hostname=") + HOSTNAME + "&myip=" + address +
           "&wildcard=OFF&backmx=NO&offline=NO";
}

// path goes in unchanged, as update_path builds it, so a test can ask for a deliberately different
// one.
std::string update_request(const std::string &path, const std::string &base64)
{
    return "GET " + path + " HTTP/1.0\r\nHost: " UPDATE_HOST "\r\nAuthorization: Basic " + base64 +
           "\r\n" + FIXED_HEADERS;
}

std::string file_text(const std::string &path)
{
    std::string text;
    read_file(path, text);
    return text;
}

std::string repeated(const std::string &text, int times)
{
    std::string all;
    for (int i = 0; i < times; i++)
        all += text;
    return all;
}

// The caller's options follow the standard ones on the command line.
sim_plan checkip_sim(const std::string &address, std::vector<std::string> more)
{
    sim_plan plan;
    plan.args = {"--address", address};
    plan.args.insert(plan.args.end(), more.begin(), more.end());
    return plan;
}

sim_plan update_sim(std::vector<std::string> more)
{
    sim_plan plan;
    plan.args = {"--user", USERID, "--password", PASSWORD};
    plan.args.insert(plan.args.end(), more.begin(), more.end());
    return plan;
}

extra_server page_server(const std::string &label, const std::string &address,
                         const std::string &page_address, std::vector<std::string> more)
{
    return {label, address, false, checkip_sim(page_address, std::move(more))};
}

extra_server dns_server(const std::string &label, const std::string &address,
                        const std::string &service, const std::string &asker_address,
                        std::vector<std::string> more)
{
    extra_server server = {label, address, true, {}};
    // Replaces the plan's default port with the standard DNS port.
    server.plan.port = 53;
    server.plan.args = {"--service", service, "--address", asker_address};
    server.plan.args.insert(server.plan.args.end(), more.begin(), more.end());
    return server;
}

sim_plan silent()
{
    sim_plan plan;
    plan.run = false;
    return plan;
}

::testing::AssertionResult exited_with(const run_result &r, int code)
{
    // Checked first, because an agent that ran out of time was killed by the harness and would
    // otherwise be reported as ended by a signal.
    if (r.timed_out)
        return ::testing::AssertionFailure() << "the agent was still running when time was up";
    if (!r.exited)
        return ::testing::AssertionFailure() << "the agent was ended by signal " << r.term_signal;
    if (r.exit_code != code)
        return ::testing::AssertionFailure()
               << "exit code " << r.exit_code << ", expected " << code;
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult log_is(const run_result &r, const std::vector<std::string> &lines)
{
    // Demands the exact list and no unstamped line at all; log_has_in_order is the looser check.
    if (r.log == lines && r.log_raw.empty())
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "log lines:\n"
                                         << quoted(r.log) << "lines without a timestamp:\n"
                                         << quoted(r.log_raw) << "expected:\n"
                                         << quoted(lines);
}

::testing::AssertionResult log_has_in_order(const run_result &r,
                                            const std::vector<std::string> &lines)
{
    // Walks the log once and moves on to the next wanted line at each match, so other lines may
    // stand between. In a log of A, B, C the list A, C is found; for C, A the message names A as
    // missing.
    size_t next = 0;
    for (const std::string &line : r.log)
        if (next < lines.size() && line == lines[next])
            next++;
    if (next == lines.size())
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "missing, in this order, from [" << lines[next] << "] on; the log lines:\n"
           << quoted(r.log);
}

::testing::AssertionResult nowhere_in_output(const run_result &r, const std::string &text)
{
    // Searches the text as it stands, so bytes that appear in hex dumps are not found;
    // credentials_nowhere decodes those too.
    if (r.log_text.find(text) != std::string::npos)
        return ::testing::AssertionFailure() << "\"" << text << "\" is in the log";
    if (r.console_text.find(text) != std::string::npos)
        return ::testing::AssertionFailure() << "\"" << text << "\" is on the console";
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult console_mirrors_log(const run_result &r)
{
    std::vector<std::string> expected;
    for (const std::string &line : r.log)
        expected.push_back(
            trimmed_tail(line.substr(0, CONSOLE_COPY_LIMIT)).substr(0, CONSOLE_WIDTH));
    if (r.console == expected && r.console_raw.empty())
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "console lines:\n"
                                         << quoted(r.console) << "without a timestamp:\n"
                                         << quoted(r.console_raw) << "expected:\n"
                                         << quoted(expected);
}

::testing::AssertionResult lastip_is(const run_result &r, const char *expected)
{
    // A null expected means that the file must not exist; an empty string means that it exists and
    // is empty.
    if (expected == nullptr && !r.lastip_exists)
        return ::testing::AssertionSuccess();
    if (expected != nullptr && r.lastip_exists && r.lastip == expected)
        return ::testing::AssertionSuccess();
    if (!r.lastip_exists)
        return ::testing::AssertionFailure() << "LASTIP.TXT is missing";
    return ::testing::AssertionFailure() << "LASTIP.TXT holds \"" << r.lastip << "\"";
}

// Turns the hex dumps in a log back into the bytes they show, one string per block. A line made of
// dashes alone opens a block and the next one closes it; a block still open at the end of the log
// is not returned.
std::vector<std::string> dumped_blocks(const std::string &log_text)
{
    const size_t row_bytes = 16;
    const size_t first_field = 8; // six offset digits and two blanks
    std::vector<std::string> blocks;
    std::string block;
    bool inside = false;
    size_t at = 0;
    while (at < log_text.size()) {
        size_t end = log_text.find('\n', at);
        if (end == std::string::npos)
            end = log_text.size();
        std::string line = log_text.substr(at, end - at);
        at = end + 1;
        if (!line.empty() && line.find_first_not_of('-') == std::string::npos) {
            if (inside)
                blocks.push_back(block);
            block.clear();
            inside = !inside;
            continue;
        }
        // A row has to reach 8 + 3 * 16 = 56 characters to be taken, so shorter lines inside a
        // block are ignored.
        if (!inside || line.size() < first_field + 3 * row_bytes)
            continue;
        for (size_t i = 0; i < row_bytes; i++) {
            // Each byte takes two digits and a blank, so byte 0 is at column 8 and byte 2 at
            // column 14.
            const char *field = line.c_str() + first_field + 3 * i;
            // The first field that is not two hex digits ends the row, which handles a last row
            // with fewer than 16 bytes.
            if (!isxdigit(static_cast<unsigned char>(field[0])) ||
                !isxdigit(static_cast<unsigned char>(field[1])))
                break;
            char hex[3] = {field[0], field[1], '\0'};
            block.push_back(static_cast<char>(strtoul(hex, nullptr, 16)));
        }
    }
    return blocks;
}

::testing::AssertionResult credentials_nowhere(const run_result &r)
{
    const std::string secrets[] = {PASSWORD, ENCODED_PASSWORD, std::string(USERID) + ":" + PASSWORD,
                                   CREDENTIALS_BASE64};
    const std::pair<const char *, const std::string *> outputs[] = {
        {"the log", &r.log_text},
        {"the console", &r.console_text},
        {"stderr", &r.stderr_text},
        {"LASTIP.TXT", &r.lastip}};
    // Rows of a dump are joined before the search, so a secret that runs over from one row of 16
    // bytes into the next is still found.
    std::vector<std::string> blocks = dumped_blocks(r.log_text);
    for (const std::string &secret : secrets) {
        for (const auto &output : outputs)
            if (output.second->find(secret) != std::string::npos)
                return ::testing::AssertionFailure()
                       << "\"" << secret << "\" is in " << output.first;
        for (const std::string &block : blocks)
            if (block.find(secret) != std::string::npos)
                return ::testing::AssertionFailure()
                       << "\"" << secret << "\" is in a hex dump of the log";
    }
    return ::testing::AssertionSuccess();
}

} // namespace e2e
