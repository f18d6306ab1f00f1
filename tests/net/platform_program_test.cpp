// The program runner with real programs: what reaches them, what comes back, how they end.
#include "net_fixture.h"
#include "platform/program.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{

using clock_type = std::chrono::steady_clock;

std::vector<std::string> out_lines;
std::vector<std::string> err_lines;
std::atomic<bool> line_came{false};

void keep_line(int stream, const char *line)
{
    (stream == plat::PROGRAM_STDOUT ? out_lines : err_lines).push_back(line);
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
        run_script("echo \"fact=$FACT\"; echo \"args=$#\"; echo oops >&2; printf 'no line end'");
    EXPECT_EQ(end.spawn_error, 0);
    EXPECT_TRUE(end.exited);
    EXPECT_EQ(end.exit_status, 0);
    EXPECT_EQ(out_lines, (std::vector<std::string>{"fact=one two", "args=0", "no line end"}));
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
