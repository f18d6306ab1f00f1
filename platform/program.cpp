#include "platform/program.h"

#include "platform/lock.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace plat
{

namespace
{

constexpr size_t READ_PIECE_SIZE = 4096;
constexpr long MILLISECONDS_PER_SECOND = 1000;

// Held while the running program is signalled or reaped, so no signal ever reaches a process
// that took its number after it.
mutex program_lock;
pid_t running_pid = -1;
// Becomes readable when the child ends, even before it is reaped, so a thread can wait for the end
// by poll() and leave the waitpid() to reap().
int running_pidfd = -1;
int running_grace_seconds = 0;
// Set by end_running_program() and not cleared again here, so each later run_program() ends with
// ECANCELED in spawn_error.
bool stopping = false;

long milliseconds_now()
{
    struct timespec now;
    // The monotonic clock keeps deadlines right when the system time is set. 12 s and 345678901 ns
    // give 12000 + 345 = 12345.
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long>(now.tv_sec) * MILLISECONDS_PER_SECOND +
           now.tv_nsec / (1000000000L / MILLISECONDS_PER_SECOND);
}

// One pipe's read end and the line being gathered from it, which may span several reads. An fd of
// -1 marks a stream that has ended, and poll() passes over a negative descriptor.
struct output_stream {
    int fd;
    int number;
    size_t length;
    char line[PROGRAM_LINE_SIZE];
};

void hand_on_line(output_stream &s, void (*on_line)(int, const char *))
{
    // length is at most PROGRAM_LINE_SIZE - 1 here, so the terminator fits. The text is valid only
    // during the callback, as the buffer is filled again afterwards.
    s.line[s.length] = '\0';
    on_line(s.number, s.line);
    s.length = 0;
}

// Reads what is there; false once the stream has ended.
bool read_output(output_stream &s, void (*on_line)(int, const char *))
{
    char piece[READ_PIECE_SIZE];
    ssize_t got = read(s.fd, piece, sizeof piece);
    if (got < 0 && (errno == EINTR || errno == EAGAIN))
        return true;
    if (got <= 0) {
        if (s.length > 0)
            hand_on_line(s, on_line);
        close(s.fd);
        s.fd = -1;
        return false;
    }
    for (ssize_t i = 0; i < got; i++) {
        if (piece[i] == '\n') {
            if (s.length > 0 && s.line[s.length - 1] == '\r')
                s.length--;
            hand_on_line(s, on_line);
            continue;
        }
        s.line[s.length++] = piece[i] == '\0' ? ' ' : piece[i];
        if (s.length == PROGRAM_LINE_SIZE - 1)
            hand_on_line(s, on_line);
    }
    return true;
}

// Returns 0 or an error number; posix_spawn() gives the number as its result, not through errno.
int start(const char *path, char *const environment[], int out_fd, int err_fd, pid_t *pid)
{
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // The copies made by dup2 do not carry the close-on-exec flag of the pipe ends, so they stay
    // open in the program. Descriptors from 3 up are closed after this, once the copies exist.
    posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
    posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    // The agent blocks the stop signals and ignores SIGPIPE; the program starts as any other.
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    // Group 0 means a new group numbered like the child's pid, which is what lets kill(-pid) reach
    // the program and the children that stay in its group.
    posix_spawnattr_setpgroup(&attributes, 0);
    // Without these flags the mask, the default signals and the group set above would be ignored.
    posix_spawnattr_setflags(
        &attributes,
        static_cast<short>(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP));
    char *const arguments[] = {const_cast<char *>(path), nullptr};
    int error = posix_spawn(pid, path, &actions, &attributes, arguments, environment);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    return error;
}

// True when the process behind the pidfd has ended within the time given.
bool ends_within(int pidfd, long milliseconds)
{
    struct pollfd ended = {pidfd, POLLIN, 0};
    long deadline = milliseconds_now() + milliseconds;
    for (;;) {
        // Worked out anew in each round, so an interrupted poll() does not lengthen the wait.
        long left = deadline - milliseconds_now();
        int n = poll(&ended, 1, static_cast<int>(left < 0 ? 0 : left));
        if (n < 0 && errno == EINTR)
            continue;
        return n > 0;
    }
}

// The program by its own number too when it moved itself into another group of its session
// (until it is reaped its number stays its own); one still in its group hears the signal once.
void signal_program(pid_t pid, int signal_number)
{
    kill(-pid, signal_number);
    if (getpgid(pid) != pid)
        kill(pid, signal_number);
}

void signal_group(pid_t pid, int signal_number)
{
    hold_lock hold(program_lock);
    signal_program(pid, signal_number);
}

void reap(pid_t pid, program_end *end)
{
    // Once waitpid() succeeds the kernel may give the pid to another process, so the reaping and
    // the reset of running_pid must look like one step to end_running_program().
    hold_lock hold(program_lock);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR)
        continue;
    // An exit with 3 gives exited true, status 3 and signal 0; an end by SIGKILL gives exited
    // false, status 0 and signal 9.
    end->exited = WIFEXITED(status);
    end->exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 0;
    end->signal_number = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    end->stopped = stopping;
    close(running_pidfd);
    running_pidfd = -1;
    running_pid = -1;
}

} // namespace

void run_program(const char *path, char *const environment[], int limit_seconds, int grace_seconds,
                 void (*on_line)(int stream, const char *line), program_end *end)
{
    memset(end, 0, sizeof *end);
    int out[2];
    int err[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
        end->spawn_error = errno;
        return;
    }
    if (pipe2(err, O_CLOEXEC) != 0) {
        end->spawn_error = errno;
        close(out[0]);
        close(out[1]);
        return;
    }
    pid_t pid = -1;
    int pidfd = -1;
    {
        hold_lock hold(program_lock);
        int error = stopping ? ECANCELED : start(path, environment, out[1], err[1], &pid);
        if (error == 0) {
            pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
            if (pidfd < 0) {
                error = errno;
                kill(pid, SIGKILL);
                while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR)
                    continue;
            }
        }
        close(out[1]);
        close(err[1]);
        if (error != 0) {
            close(out[0]);
            close(err[0]);
            end->spawn_error = error;
            return;
        }
        running_pid = pid;
        running_pidfd = pidfd;
        running_grace_seconds = grace_seconds;
    }

    output_stream streams[2] = {{out[0], PROGRAM_STDOUT, 0, {}}, {err[0], PROGRAM_STDERR, 0, {}}};
    // Until the program has ended it is a zombie at worst, so its number, and its group's, stay
    // its own while the group is signalled.
    long deadline = milliseconds_now() + limit_seconds * MILLISECONDS_PER_SECOND;
    bool ended = false;
    bool terminated = false;
    bool killed = false;
    bool timed_out = false;
    bool program_killed = false;
    for (;;) {
        bool output_open = streams[0].fd >= 0 || streams[1].fd >= 0;
        if (ended && (killed || !output_open))
            break;
        struct pollfd fds[3] = {{ended ? -1 : pidfd, POLLIN, 0},
                                {killed ? -1 : streams[0].fd, POLLIN, 0},
                                {killed ? -1 : streams[1].fd, POLLIN, 0}};
        long left = deadline - milliseconds_now();
        int n = poll(fds, 3, killed ? -1 : static_cast<int>(left < 0 ? 0 : left));
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0) {
            // The limit, or the grace after SIGTERM, has passed.
            timed_out = timed_out || !ended;
            if (!terminated) {
                terminated = true;
                signal_group(pid, SIGTERM);
                deadline = milliseconds_now() + grace_seconds * MILLISECONDS_PER_SECOND;
            } else {
                killed = true;
                program_killed = !ended;
                signal_group(pid, SIGKILL);
            }
            continue;
        }
        for (int i = 0; i < 2; i++)
            if (fds[i + 1].revents != 0)
                read_output(streams[i], on_line);
        if (!ended && fds[0].revents != 0) {
            ended = true;
            // What it left in its group has its grace from now, within the run's limit.
            if (!terminated) {
                terminated = true;
                signal_group(pid, SIGTERM);
                long grace_end = milliseconds_now() + grace_seconds * MILLISECONDS_PER_SECOND;
                deadline = grace_end < deadline ? grace_end : deadline;
            }
        }
    }
    // Whatever is left of the group once the output has ended, or the grace has passed, is
    // ended; the agent does not wait for a child that left the group and holds the pipes.
    if (!killed)
        signal_group(pid, SIGKILL);
    for (output_stream &s : streams) {
        if (s.fd < 0)
            continue;
        if (s.length > 0)
            hand_on_line(s, on_line);
        close(s.fd);
        s.fd = -1;
    }
    reap(pid, end);
    end->timed_out = timed_out;
    end->killed = program_killed;
}

void end_running_program()
{
    hold_lock hold(program_lock);
    stopping = true;
    if (running_pid < 0)
        return;
    signal_program(running_pid, SIGTERM);
    // Whatever outlives the grace, or the program, in its group ends with it.
    ends_within(running_pidfd, running_grace_seconds * MILLISECONDS_PER_SECOND);
    signal_program(running_pid, SIGKILL);
}

} // namespace plat
