// Put in front of libc for one run of the agent (LD_PRELOAD), it makes the system show a fault
// that cannot be had on demand otherwise. KELVRA_FAULT names it:
//   no-thread          no thread can be started: pthread_create fails with EAGAIN;
//   stop-at-log-close  when the main thread has closed KELVRA.LOG, a SIGTERM goes out, and the
//                      main thread goes on only once a thread that took it waits on a lock;
//   slow-exit          _exit on any other thread than the main one waits until the main thread
//                      has stopped on a lock, so whatever it still does before that shows;
//   count-received     nothing changes: the bytes the agent takes from its sockets (recv, and
//                      read on a socket, as the TLS library does) are counted, and the total is
//                      written to RECEIVED.TXT in the working folder when the process ends;
//   hold-record        the open of a file written aside (NAME.new) opens the named pipe
//                      HOLD.FIFO in the working folder for writing instead, so the agent stays
//                      there, after the update's answer and before its record, until killed.
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

namespace
{

constexpr long WAIT_LIMIT_MS = 20000;
constexpr long POLL_STEP_NS = 1000000;
constexpr int SETTLED_READINGS = 20;
constexpr size_t PATH_SIZE = 64;
constexpr size_t SYSCALL_TEXT_SIZE = 32;

bool fault_is(const char *name)
{
    const char *fault = getenv("KELVRA_FAULT");
    return fault != nullptr && strcmp(fault, name) == 0;
}

bool on_main_thread()
{
    return syscall(SYS_gettid) == getpid();
}

// The system call the thread is blocked in, -1 when it runs or cannot be read.
long thread_syscall(long tid)
{
    char path[PATH_SIZE];
    snprintf(path, sizeof path, "/proc/self/task/%ld/syscall", tid);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    char text[SYSCALL_TEXT_SIZE] = "";
    ssize_t n = read(fd, text, sizeof text - 1);
    syscall(SYS_close, fd);
    if (n <= 0 || text[0] < '0' || text[0] > '9')
        return -1;
    return strtol(text, nullptr, 10);
}

// True when a thread other than the caller, the main one when asked, waits on a lock.
bool other_thread_waits_on_lock(bool main_only)
{
    long self = syscall(SYS_gettid);
    DIR *tasks = opendir("/proc/self/task");
    if (tasks == nullptr)
        return false;
    bool found = false;
    for (struct dirent *entry; !found && (entry = readdir(tasks)) != nullptr;) {
        long tid = strtol(entry->d_name, nullptr, 10);
        if (tid <= 0 || tid == self || (main_only && tid != getpid()))
            continue;
        found = thread_syscall(tid) == SYS_futex;
    }
    closedir(tasks);
    return found;
}

// Waits until the condition has held for a run of readings, or the limit is reached.
void wait_until_settled(bool main_only)
{
    struct timespec step = {0, POLL_STEP_NS};
    int held = 0;
    for (long waited = 0; held < SETTLED_READINGS && waited < WAIT_LIMIT_MS; waited++) {
        held = other_thread_waits_on_lock(main_only) ? held + 1 : 0;
        nanosleep(&step, nullptr);
    }
}

bool other_threads_live()
{
    DIR *tasks = opendir("/proc/self/task");
    if (tasks == nullptr)
        return false;
    int count = 0;
    for (struct dirent *entry; (entry = readdir(tasks)) != nullptr;)
        count += strtol(entry->d_name, nullptr, 10) > 0 ? 1 : 0;
    closedir(tasks);
    return count > 1;
}

bool names_the_log(int fd)
{
    struct stat open_file;
    struct stat named;
    return fstat(fd, &open_file) == 0 && stat("KELVRA.LOG", &named) == 0 &&
           open_file.st_ino == named.st_ino && open_file.st_dev == named.st_dev;
}

bool signal_pending(int signal_number)
{
    sigset_t pending;
    return sigpending(&pending) == 0 && sigismember(&pending, signal_number) == 1;
}

std::atomic<long long> received_bytes{0};

void note_received(ssize_t n)
{
    if (n > 0)
        received_bytes += n;
}

void write_received_count()
{
    if (!fault_is("count-received"))
        return;
    char text[SYSCALL_TEXT_SIZE];
    int length = snprintf(text, sizeof text, "%lld\n", received_bytes.load());
    int fd = open("RECEIVED.TXT", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    ssize_t written = write(fd, text, static_cast<size_t>(length));
    (void)written;
    syscall(SYS_close, fd);
}

__attribute__((destructor)) void at_process_end()
{
    write_received_count();
}

} // namespace

extern "C" ssize_t recv(int fd, void *buffer, size_t size, int flags)
{
    using recv_fn = ssize_t (*)(int, void *, size_t, int);
    static recv_fn real = reinterpret_cast<recv_fn>(dlsym(RTLD_NEXT, "recv"));
    ssize_t n = real(fd, buffer, size, flags);
    note_received(n);
    return n;
}

extern "C" ssize_t read(int fd, void *buffer, size_t size)
{
    using read_fn = ssize_t (*)(int, void *, size_t);
    static read_fn real = reinterpret_cast<read_fn>(dlsym(RTLD_NEXT, "read"));
    ssize_t n = real(fd, buffer, size);
    struct stat file;
    if (n > 0 && fault_is("count-received") && fstat(fd, &file) == 0 && S_ISSOCK(file.st_mode))
        note_received(n);
    return n;
}

extern "C" int open(const char *path, int flags, ...)
{
    using open_fn = int (*)(const char *, int, ...);
    static open_fn real = reinterpret_cast<open_fn>(dlsym(RTLD_NEXT, "open"));
    mode_t mode = 0;
    if ((flags & O_CREAT) != 0) {
        va_list arguments;
        va_start(arguments, flags);
        mode = static_cast<mode_t>(va_arg(arguments, unsigned int));
        va_end(arguments);
    }
    size_t length = strlen(path);
    if (fault_is("hold-record") && length > 4 && strcmp(path + length - 4, ".new") == 0)
        return real("HOLD.FIFO", O_WRONLY | O_CLOEXEC);
    return real(path, flags, mode);
}

extern "C" int pthread_create(pthread_t *thread, const pthread_attr_t *attributes,
                              void *(*start)(void *), void *argument)
{
    if (fault_is("no-thread"))
        return EAGAIN;
    using create_fn = int (*)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);
    static create_fn real = reinterpret_cast<create_fn>(dlsym(RTLD_NEXT, "pthread_create"));
    return real(thread, attributes, start, argument);
}

extern "C" int close(int fd)
{
    using close_fn = int (*)(int);
    static close_fn real = reinterpret_cast<close_fn>(dlsym(RTLD_NEXT, "close"));
    static bool sent = false;
    bool the_log = !sent && fault_is("stop-at-log-close") && on_main_thread() && names_the_log(fd);
    int result = real(fd);
    if (the_log) {
        sent = true;
        kill(getpid(), SIGTERM);
        // With another thread still there, it may take the signal: let it reach the lock first.
        // Alone, the main thread finds the signal waiting for it.
        if (other_threads_live()) {
            struct timespec step = {0, POLL_STEP_NS};
            for (long waited = 0; signal_pending(SIGTERM) && waited < WAIT_LIMIT_MS; waited++)
                nanosleep(&step, nullptr);
            wait_until_settled(false);
        }
    }
    return result;
}

extern "C" void _exit(int code)
{
    using exit_fn = void (*)(int);
    static exit_fn real = reinterpret_cast<exit_fn>(dlsym(RTLD_NEXT, "_exit"));
    if (fault_is("slow-exit") && !on_main_thread())
        wait_until_settled(true);
    write_received_count();
    real(code);
    abort();
}
