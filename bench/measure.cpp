// kelvra-measure RESULT CMD [ARGS...]: runs CMD and writes to RESULT one line
// "WALL_US CPU_US MAXRSS_KB EXIT": wall time, user+sys CPU time and peak resident size of CMD
// and every child it waited for, from wait4. Exits with CMD's exit code.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{

constexpr int EXIT_USAGE = 2;
constexpr int EXIT_NO_COMMAND = 127;
constexpr int EXIT_SIGNALLED_BASE = 128;
constexpr long MICROSECONDS_PER_SECOND = 1000000;
constexpr long NANOSECONDS_PER_MICROSECOND = 1000;

long microseconds(const struct timeval &t)
{
    return static_cast<long>(t.tv_sec) * MICROSECONDS_PER_SECOND + static_cast<long>(t.tv_usec);
}

long microseconds_between(const struct timespec &from, const struct timespec &to)
{
    // The nanosecond part may be negative and still sums correctly: from 1.9 s to 2.1 s is 1000000
    // - 800000 = 200000.
    return static_cast<long>(to.tv_sec - from.tv_sec) * MICROSECONDS_PER_SECOND +
           (to.tv_nsec - from.tv_nsec) / NANOSECONDS_PER_MICROSECOND;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 3) {
        fprintf(stderr, "usage: kelvra-measure RESULT CMD [ARGS...]\n");
        return EXIT_USAGE;
    }
    // Opened ahead of the clock and the fork, so that an unwritable RESULT stops the run before
    // CMD starts and the opening is not timed.
    FILE *result = fopen(argv[1], "w");
    if (result == nullptr) {
        fprintf(stderr, "kelvra-measure: cannot write %s: %s\n", argv[1], strerror(errno));
        return EXIT_USAGE;
    }
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    pid_t child = fork();
    if (child == 0) {
        fclose(result);
        // argv ends in a null pointer, so argv + 2 is already the terminated argument list execvp
        // needs. It returns only on failure.
        execvp(argv[2], argv + 2);
        fprintf(stderr, "kelvra-measure: cannot run %s: %s\n", argv[2], strerror(errno));
        // _exit skips the exit handlers and stdio buffers inherited from the parent. The parent
        // records the 127 as if CMD itself had returned it.
        _exit(EXIT_NO_COMMAND);
    }
    if (child < 0) {
        fprintf(stderr, "kelvra-measure: fork: %s\n", strerror(errno));
        fclose(result);
        return EXIT_USAGE;
    }
    int status = 0;
    struct rusage usage;
    memset(&usage, 0, sizeof usage);
    pid_t waited;
    // A signal may interrupt the wait; the child is still there then, so the wait is simply
    // repeated.
    while ((waited = wait4(child, &status, 0, &usage)) < 0 && errno == EINTR)
        continue;
    struct timespec end;
    // Read before any checking or printing, so only the run of CMD and the fork are timed.
    clock_gettime(CLOCK_MONOTONIC, &end);
    if (waited != child) {
        fprintf(stderr, "kelvra-measure: wait4: %s\n", strerror(errno));
        fclose(result);
        return EXIT_USAGE;
    }
    // A command ended by a signal gets the shell's kind of code: signal 9 gives 128 + 9 = 137.
    int code = WIFEXITED(status) ? WEXITSTATUS(status) : EXIT_SIGNALLED_BASE + WTERMSIG(status);
    int written =
        fprintf(result, "%ld %ld %ld %d\n", microseconds_between(start, end),
                microseconds(usage.ru_utime) + microseconds(usage.ru_stime), usage.ru_maxrss, code);
    // The line may sit in the stdio buffer until fclose, so a full disk can show up only here.
    // Testing fclose first also closes the file when fprintf has failed.
    if (fclose(result) != 0 || written < 0) {
        fprintf(stderr, "kelvra-measure: cannot write %s\n", argv[1]);
        return EXIT_USAGE;
    }
    return code;
}
