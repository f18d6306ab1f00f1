// The program runner with real programs: what reaches them, what comes back, how they end.
#include "net_fixture.h"
#include "platform/program.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <dirent.h>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{

using clock_type = std::chrono::steady_clock;

std::vector<std::string> out_lines;
std::vector<std::string> err_lines;
std::atomic<bool> line_came{false};
// A program that writes without end is kept as far as this.
constexpr size_t KEPT_LINES = 1000;

void keep_line(int stream, const char *line)
{
    std::vector<std::string> &lines = stream == plat::PROGRAM_STDOUT ? out_lines : err_lines;
    if (lines.size() < KEPT_LINES)
        lines.push_back(line);
    line_came = true;
}

// Runs "/bin/sh -c script" through a small program file, since the runner passes no arguments.
plat::program_end run_script(const std::string &script, int limit_seconds = 5,
                             int grace_seconds = 1)
{
    out_lines.clear();
    err_lines.clear();
    line_came = false;
    char path[] = "/tmp/kelvra-program-XXXXXX";
    int fd = mkstemp(path);
    std::string text = "#!/bin/sh\n" + script + "\n";
    EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    fchmod(fd, 0700);
    close(fd);
    char facts[] = "FACT=one two";
    char *environment[] = {facts, nullptr};
    plat::program_end end;
    plat::run_program(path, environment, limit_seconds, grace_seconds, keep_line, &end);
    unlink(path);
    return end;
}

TEST(run_program, hands_on_each_line_of_stdout_and_stderr)
{
    plat::program_end end =
        run_script("echo \"fact=$FACT\"; echo \"args=$#\"; echo oops >&2; printf 'crlf\\r\\n'; "
                   "printf 'no line end'");
    EXPECT_EQ(end.spawn_error, 0);
    EXPECT_TRUE(end.exited);
    EXPECT_EQ(end.exit_status, 0);
    EXPECT_EQ(out_lines,
              (std::vector<std::string>{"fact=one two", "args=0", "crlf", "no line end"}));
    EXPECT_EQ(err_lines, std::vector<std::string>{"oops"});
}

// The agent blocks the stop signals and ignores SIGPIPE; none of that reaches the program,
// nor the agent's descriptors, nor its process group.
TEST(run_program, starts_the_program_clean)
{
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGINT);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &stops, nullptr), 0);
    signal(SIGPIPE, SIG_IGN);
    plat::program_end end = run_script("grep -E '^Sig(Blk|Ign)' /proc/self/status; "
                                       "echo stdin=$(wc -c); "
                                       "ls /proc/self/fd | sort -n | tr '\\n' ' '; echo; "
                                       "[ \"$(cut -d' ' -f5 /proc/$$/stat)\" = \"$$\" ] && "
                                       "echo own-group");
    pthread_sigmask(SIG_UNBLOCK, &stops, nullptr);
    signal(SIGPIPE, SIG_DFL);
    ASSERT_TRUE(end.exited);
    ASSERT_GE(out_lines.size(), 4u);
    // Signals 1 to 31; the C library keeps those above for itself.
    for (size_t i = 0; i < 2; i++)
        EXPECT_EQ(std::stoull(out_lines[i].substr(out_lines[i].find('\t') + 1), nullptr, 16) &
                      0x7FFFFFFFull,
                  0u)
            << out_lines[i];
    EXPECT_EQ(out_lines[2], "stdin=0");
    // 3 is ls's own view of the folder.
    EXPECT_EQ(out_lines[3], "0 1 2 3 ");
    EXPECT_EQ(out_lines.size() > 4 ? out_lines[4] : "", "own-group");
}

TEST(run_program, tells_an_exit_status_a_signal_and_a_start_that_failed)
{
    plat::program_end end = run_script("exit 7");
    EXPECT_TRUE(end.exited);
    EXPECT_EQ(end.exit_status, 7);
    end = run_script("kill -USR1 $$");
    EXPECT_FALSE(end.exited);
    EXPECT_EQ(end.signal_number, SIGUSR1);

    char *environment[] = {nullptr};
    plat::run_program("/nonexistent/program", environment, 5, 1, keep_line, &end);
    EXPECT_EQ(end.spawn_error, ENOENT);
}

// A long line comes in pieces, none lost.
TEST(run_program, a_line_longer_than_its_buffer_comes_in_pieces)
{
    const size_t piece = plat::PROGRAM_LINE_SIZE - 1;
    run_script("head -c " + std::to_string(piece * 2 + 10) + " /dev/zero | tr '\\0' x; echo");
    ASSERT_EQ(out_lines.size(), 3u);
    EXPECT_EQ(out_lines[0], std::string(piece, 'x'));
    EXPECT_EQ(out_lines[1], std::string(piece, 'x'));
    EXPECT_EQ(out_lines[2], std::string(10, 'x'));
}

// Past the limit the group hears SIGTERM; a program that ignores it gets SIGKILL after the grace,
// and so does the child it left running.
TEST(run_program, past_the_limit_sigterm_then_sigkill)
{
    auto start = clock_type::now();
    plat::program_end end = run_script("echo begun; trap 'echo term' TERM; "
                                       "sleep 30 & echo $! >&2; "
                                       "while :; do sleep 0.05; done",
                                       1, 1);
    double taken = nettest::seconds_since(start);
    EXPECT_TRUE(end.timed_out);
    EXPECT_TRUE(end.killed);
    EXPECT_FALSE(end.exited);
    EXPECT_EQ(end.signal_number, SIGKILL);
    EXPECT_GE(taken, 2.0);
    EXPECT_LT(taken, 4.0);
    EXPECT_EQ(out_lines, (std::vector<std::string>{"begun", "term"}));
    // The pid of the child it left, then whatever the shell says of the sleep that TERM ended.
    ASSERT_GE(err_lines.size(), 1u);
    pid_t left = static_cast<pid_t>(std::stol(err_lines[0]));
    EXPECT_TRUE(testcommon::wait_until([&] { return kill(left, 0) != 0; }));
}

// A program that moves itself into the agent's own group, out of reach of its group's signals,
// deaf to SIGTERM, still ends at the limit and its grace.
TEST(run_program, a_program_that_leaves_its_group_still_ends_at_the_limit)
{
    auto start = clock_type::now();
    plat::program_end end =
        run_script("exec perl -e '$| = 1; $SIG{TERM} = \"IGNORE\"; "
                   "setpgrp(0, getpgrp(getppid())) or die; print \"moved\\n\"; sleep 30'",
                   1, 1);
    double taken = nettest::seconds_since(start);
    EXPECT_TRUE(end.timed_out);
    EXPECT_TRUE(end.killed);
    EXPECT_EQ(end.signal_number, SIGKILL);
    EXPECT_LT(taken, 4.0);
    EXPECT_EQ(out_lines, std::vector<std::string>{"moved"});
}

// True while a process of the group lives; one that has ended counts as gone before whoever
// adopted it has reaped it.
bool group_lives(pid_t group)
{
    DIR *processes = opendir("/proc");
    if (processes == nullptr)
        return true;
    bool found = false;
    for (struct dirent *entry; !found && (entry = readdir(processes)) != nullptr;) {
        std::ifstream file(std::string("/proc/") + entry->d_name + "/stat");
        std::string stat;
        std::getline(file, stat);
        size_t name_end = stat.rfind(')');
        if (name_end == std::string::npos)
            continue;
        char state = 0;
        int parent = 0;
        int its_group = 0;
        if (sscanf(stat.c_str() + name_end + 1, " %c %d %d", &state, &parent, &its_group) == 3)
            found = its_group == group && state != 'Z' && state != 'X';
    }
    closedir(processes);
    return found;
}

struct leftover_case {
    const char *name;
    std::string script; // writes the program's pid on stderr first
    double min_seconds;
    double max_seconds;
    bool escapes; // a child that left the group, whose pid comes second on stderr
};

// The run ends with the program, taking what it left in its group along, whatever that does
// with the pipes; only a child that left the group lives on, and is not waited for.
TEST(run_program, ends_with_the_program_and_takes_its_group_along)
{
    const leftover_case cases[] = {
        {"writers that never stop",
         "echo $$ >&2; for i in 1 2 3 4 5 6 7 8; do "
         "yes 0123456789abcdef0123456789abcdef | head -c 1000000000 & done; sleep 0.3",
         0.2, 2.5, false},
        {"a silent child holding the pipes", "echo $$ >&2; sleep 30 &", 0, 1.0, false},
        {"a child with its output closed", "echo $$ >&2; sleep 30 >/dev/null 2>&1 &", 0, 1.0,
         false},
        // Each child is as the case has it before the program ends, so no signal comes early.
        {"a child that ignores SIGTERM", "echo $$ >&2; trap '' TERM; sleep 30 & trap - TERM", 0.9,
         2.5, false},
        {"a child that left the group",
         "echo $$ >&2; setsid sleep 30 & echo $! >&2; "
         "until [ \"$(cut -d' ' -f6 /proc/$!/stat)\" = $! ]; do :; done",
         0.9, 2.5, true},
    };
    for (const leftover_case &c : cases) {
        SCOPED_TRACE(c.name);
        auto start = clock_type::now();
        plat::program_end end = run_script(c.script, 20, 1);
        double taken = nettest::seconds_since(start);
        EXPECT_TRUE(end.exited);
        EXPECT_FALSE(end.timed_out);
        EXPECT_GE(taken, c.min_seconds);
        EXPECT_LT(taken, c.max_seconds);
        ASSERT_GE(err_lines.size(), c.escapes ? 2u : 1u);
        pid_t group = static_cast<pid_t>(std::stol(err_lines[0]));
        errno = 0;
        EXPECT_EQ(waitpid(group, nullptr, WNOHANG), -1) << "the program was not reaped";
        EXPECT_EQ(errno, ECHILD);
        EXPECT_TRUE(testcommon::wait_until([&] { return !group_lives(group); }))
            << "a process of its group outlived the run";
        if (!c.escapes)
            continue;
        pid_t escaped = static_cast<pid_t>(std::stol(err_lines[1]));
        EXPECT_EQ(kill(escaped, SIGKILL), 0) << "the child that left the group was ended";
    }
}

// A program that ends at SIGTERM is not killed.
TEST(run_program, a_program_that_ends_at_sigterm_gets_no_sigkill)
{
    plat::program_end end = run_script("sleep 30", 1, 5);
    EXPECT_TRUE(end.timed_out);
    EXPECT_FALSE(end.killed);
    EXPECT_EQ(end.signal_number, SIGTERM);
}

// The stop's path: the running program is ended from another thread and no other starts.
TEST(run_program, end_running_program_ends_it_and_keeps_others_from_starting)
{
    std::thread stopper([] {
        testcommon::wait_until([] { return line_came.load(); });
        plat::end_running_program();
    });
    auto start = clock_type::now();
    plat::program_end end = run_script("echo begun; exec sleep 30", 20, 1);
    stopper.join();
    EXPECT_LT(nettest::seconds_since(start), 5.0);
    EXPECT_TRUE(end.stopped);
    EXPECT_EQ(end.signal_number, SIGTERM);
    end = run_script("echo never");
    EXPECT_EQ(end.spawn_error, ECANCELED);
    EXPECT_TRUE(out_lines.empty());
}

} // namespace
