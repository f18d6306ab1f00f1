/*
 * Starts child processes and waits for them, or for a file they write, in polling loops.
 * start_process() learns through a pipe whether exec worked: the pipe just closes on success and
 * carries an errno when a step in the child fails. A pid it returns is the caller's to reap,
 * through wait_child() or stop_child(). wait_ready_file() only looks at the child without reaping
 * it, so the pid stays good for those calls.
 */
#include "testbed/process.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{

constexpr int POLL_STEP_MS = 10;
constexpr size_t READY_TEXT_SIZE = 32;

int open_output(const char *path, char *why, size_t why_size)
{
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        snprintf(why, why_size, "cannot open %s: %s", path, strerror(errno));
    return fd;
}

void close_if_open(int fd)
{
    if (fd >= 0)
        close(fd);
}

// Only async-signal-safe calls from here on: the parent may have other threads.
[[noreturn]] void run_child(const char *const argv[], const char *cwd, int stdout_fd, int stderr_fd,
                            int report_fd)
{
    int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    // The copy that dup2() makes lacks the close-on-exec flag, so it survives exec while the
    // descriptor it came from closes.
    int ok = null_fd >= 0 && dup2(null_fd, 0) == 0;
    if (ok && stdout_fd >= 0)
        ok = dup2(stdout_fd, 1) == 1;
    if (ok && stderr_fd >= 0)
        ok = dup2(stderr_fd, 2) == 2;
    if (ok && cwd != nullptr)
        ok = chdir(cwd) == 0;
    if (ok)
        execvp(argv[0], const_cast<char *const *>(argv));
    // A failed step skips the ones after it, so errno still belongs to that step.
    int error = errno;
    if (write(report_fd, &error, sizeof error) < 0)
        _exit(126);
    _exit(127);
}

// WNOWAIT leaves an ended child waitable, so wait_child() can still fetch its status. A failing
// waitid(), as for a child already reaped, counts as ended.
int child_has_ended(pid_t pid)
{
    siginfo_t info;
    memset(&info, 0, sizeof info);
    if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
        return 1;
    // For a child that is still running, WNOHANG leaves si_pid at 0.
    return info.si_pid == pid;
}

int read_port(const char *path, int *port)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    char text[READY_TEXT_SIZE] = "";
    ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    // Without a line end the number may be incomplete: "80" could still grow into "8080".
    if (n <= 0 || strchr(text, '\n') == nullptr)
        return 0;
    char *end = nullptr;
    long value = strtol(text, &end, 10);
    // The digits must run right up to the line end and give a port: "8080" passes, "8080 x" and
    // "70000" do not.
    if (end == text || *end != '\n' || value <= 0 || value > 65535)
        return 0;
    *port = static_cast<int>(value);
    return 1;
}

} // namespace

pid_t start_process(const char *const argv[], const char *cwd, const char *stdout_path,
                    const char *stderr_path, char *why, size_t why_size)
{
    int stdout_fd = -1;
    int stderr_fd = -1;
    if (stdout_path != nullptr && (stdout_fd = open_output(stdout_path, why, why_size)) < 0)
        return -1;
    if (stderr_path != nullptr && (stderr_fd = open_output(stderr_path, why, why_size)) < 0) {
        close_if_open(stdout_fd);
        return -1;
    }
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) {
        snprintf(why, why_size, "pipe: %s", strerror(errno));
        close_if_open(stdout_fd);
        close_if_open(stderr_fd);
        return -1;
    }
    pid_t pid = fork();
    if (pid == 0)
        run_child(argv, cwd, stdout_fd, stderr_fd, report[1]);
    int fork_error = errno;
    // The write end must be closed here before the read below, which would otherwise wait for ever
    // after a successful exec.
    close(report[1]);
    close_if_open(stdout_fd);
    close_if_open(stderr_fd);
    if (pid < 0) {
        close(report[0]);
        snprintf(why, why_size, "fork: %s", strerror(fork_error));
        return -1;
    }
    // The report pipe closes on a successful exec; an errno arrives only on failure.
    int child_error = 0;
    ssize_t n;
    do {
        n = read(report[0], &child_error, sizeof child_error);
    } while (n < 0 && errno == EINTR);
    close(report[0]);
    if (n > 0) {
        // The caller gets no pid for this child, so it is reaped here and leaves no zombie.
        waitpid(pid, nullptr, 0);
        snprintf(why, why_size, "cannot start %s: %s", argv[0], strerror(child_error));
        return -1;
    }
    return pid;
}

int wait_ready_file(const char *path, pid_t pid, int timeout_ms, int *port, char *why,
                    size_t why_size)
{
    // The file is looked at before the child, so a port already written wins over a child that has
    // ended. Only the sleeps are counted: a limit of 50 ms means six looks with five sleeps
    // between them.
    for (int waited = 0;; waited += POLL_STEP_MS) {
        if (read_port(path, port))
            return 1;
        if (pid > 0 && child_has_ended(pid)) {
            snprintf(why, why_size, "process %d ended before writing %s", static_cast<int>(pid),
                     path);
            return 0;
        }
        if (waited >= timeout_ms) {
            snprintf(why, why_size, "%s not ready after %d ms", path, timeout_ms);
            return 0;
        }
        usleep(POLL_STEP_MS * 1000);
    }
}

int wait_child(pid_t pid, int timeout_ms, int *wait_status)
{
    for (int waited = 0;; waited += POLL_STEP_MS) {
        pid_t done = waitpid(pid, wait_status, WNOHANG);
        if (done == pid)
            return 1;
        // Here pid is no child that can be waited for, as when it was reaped before; nothing is
        // killed and no status is set.
        if (done < 0 && errno != EINTR)
            return 0;
        if (waited >= timeout_ms)
            break;
        usleep(POLL_STEP_MS * 1000);
    }
    // The status then tells of the SIGKILL, unless the child ended by itself just before it.
    kill(pid, SIGKILL);
    waitpid(pid, wait_status, 0);
    return 0;
}

int stop_child(pid_t pid, int timeout_ms, int *wait_status)
{
    kill(pid, SIGTERM);
    return wait_child(pid, timeout_ms, wait_status);
}
