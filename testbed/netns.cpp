/*
 * Puts the calling process into network and mount namespaces of its own, and offers a trial of the
 * same steps in a child. The order is fixed: unshare, make the mounts private, provide /etc/hosts,
 * bind the given hosts file over it, bind a resolver file, bring up lo. The first step that fails
 * leaves its reason in the caller's buffer and stops the sequence. Nothing done before it is
 * rolled back, so the trial runs in a forked process, whose namespaces go away with it.
 */
#include "testbed/netns.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{

constexpr size_t MAP_LINE_SIZE = 64;
constexpr size_t TEMP_PATH_SIZE = 64;
constexpr size_t REASON_SIZE = 256;
constexpr int CHECK_TIMEOUT_MS = 10000;

const char RESOLV_TEXT[] = "nameserver 127.0.0.1\n";
const char CHECK_HOSTS_TEXT[] = "127.0.0.1 localhost\n";

// Reads errno, so it has to be reached with the failed call's value intact; cleanup in between
// must save and restore it.
int fail(char *why, size_t why_size, const char *what)
{
    snprintf(why, why_size, "%s: %s", what, strerror(errno));
    return 0;
}

// The path must exist, as nothing is created here. The text goes out in a single write() because
// the kernel takes an id map only whole, and a short write counts as failure.
int write_whole_file(const char *path, const char *text, size_t length)
{
    int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    ssize_t written = write(fd, text, length);
    int saved = errno;
    close(fd);
    errno = saved;
    return written == static_cast<ssize_t>(length);
}

// For the outside id 1000 the line is "0 1000 1": id 0 inside stands for 1000 outside, in a range
// of one id.
int map_to_root(const char *map_path, unsigned outside_id, char *why, size_t why_size)
{
    char line[MAP_LINE_SIZE];
    int n = snprintf(line, sizeof line, "0 %u 1\n", outside_id);
    if (n < 0 || static_cast<size_t>(n) >= sizeof line) {
        snprintf(why, why_size, "id map line for %u does not fit", outside_id);
        return 0;
    }
    if (!write_whole_file(map_path, line, static_cast<size_t>(n)))
        return fail(why, why_size, map_path);
    return 1;
}

int unshare_namespaces(char *why, size_t why_size)
{
    // Both ids are read before unshare(), since in a new user namespace without a map they would
    // show as the overflow id.
    uid_t uid = geteuid();
    gid_t gid = getegid();
    // Root first tries without a user namespace. EPERM, as when a container withholds the
    // capability, leads on to the attempt below; another error is final.
    if (uid == 0) {
        if (unshare(CLONE_NEWNET | CLONE_NEWNS) == 0)
            return 1;
        if (errno != EPERM)
            return fail(why, why_size, "unshare(CLONE_NEWNET|CLONE_NEWNS)");
    }
    // The new user namespace brings the capabilities that the other two namespaces and the later
    // mounts need.
    if (unshare(CLONE_NEWUSER | CLONE_NEWNET | CLONE_NEWNS) != 0)
        return fail(why, why_size, "unshare(CLONE_NEWUSER|CLONE_NEWNET|CLONE_NEWNS)");
    // Without "deny" an unprivileged process may not write its gid map.
    if (!write_whole_file("/proc/self/setgroups", "deny", 4) && errno != ENOENT)
        return fail(why, why_size, "/proc/self/setgroups");
    if (!map_to_root("/proc/self/uid_map", static_cast<unsigned>(uid), why, why_size))
        return 0;
    return map_to_root("/proc/self/gid_map", static_cast<unsigned>(gid), why, why_size);
}

int bind_resolver(char *why, size_t why_size)
{
    struct stat existing;
    // Without an /etc/resolv.conf there is nothing to mount over, and the step succeeds with
    // nothing changed.
    if (stat("/etc/resolv.conf", &existing) != 0)
        return 1;
    char temp_path[TEMP_PATH_SIZE] = "/tmp/kelvra-resolv-XXXXXX";
    int fd = mkstemp(temp_path);
    if (fd < 0)
        return fail(why, why_size, "mkstemp for resolv.conf");
    ssize_t written = write(fd, RESOLV_TEXT, sizeof RESOLV_TEXT - 1);
    int saved = errno;
    close(fd);
    if (written != static_cast<ssize_t>(sizeof RESOLV_TEXT - 1)) {
        unlink(temp_path);
        errno = saved;
        return fail(why, why_size, "writing the private resolv.conf");
    }
    // mkstemp() creates the file with mode 0600, so it is opened up for readers with other ids
    // before it takes the place of the real one.
    if (chmod(temp_path, 0644) != 0 ||
        mount(temp_path, "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) {
        saved = errno;
        unlink(temp_path);
        errno = saved;
        return fail(why, why_size, "bind mount over /etc/resolv.conf");
    }
    // The mount keeps the file alive; its name is not needed any more.
    unlink(temp_path);
    return 1;
}

int loopback_up(char *why, size_t why_size)
{
    // The socket is only a handle for the interface ioctls; no datagram is sent on it.
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return fail(why, why_size, "socket for the loopback ioctl");
    struct ifreq request;
    memset(&request, 0, sizeof request);
    strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    // The current flags are read first so that adding IFF_UP keeps the others.
    int ok = ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    if (ok) {
        request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
        ok = ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    }
    int saved = errno;
    close(fd);
    errno = saved;
    if (!ok)
        return fail(why, why_size, "bringing up lo");
    return 1;
}

// A minimal system may have no /etc/hosts to mount over: inside the private mount namespace,
// /etc gets a writable layer on a tmpfs over /mnt, which the real /etc never sees.
int provide_hosts_file(char *why, size_t why_size)
{
    struct stat existing;
    if (stat("/etc/hosts", &existing) == 0)
        return 1;
    // An overlay needs its upper and work directories on the same writable filesystem, and this
    // tmpfs holds both.
    if (mount("tmpfs", "/mnt", "tmpfs", 0, "mode=0700") != 0)
        return fail(why, why_size, "tmpfs over /mnt for a layer on /etc");
    if (mkdir("/mnt/upper", 0755) != 0 || mkdir("/mnt/work", 0700) != 0)
        return fail(why, why_size, "directories of the layer on /etc");
    if (mount("overlay", "/etc", "overlay", 0,
              "lowerdir=/etc,upperdir=/mnt/upper,workdir=/mnt/work") != 0)
        return fail(why, why_size, "overlay on /etc");
    int fd = open("/etc/hosts", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return fail(why, why_size, "creating /etc/hosts in the layer");
    close(fd);
    return 1;
}

} // namespace

int enter_private_netns(const char *hosts_file, char *why, size_t why_size)
{
    if (!unshare_namespaces(why, why_size))
        return 0;
    // Has to come before the other mounts: where / is shared, they could spread to the namespace
    // outside.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return fail(why, why_size, "making / private");
    if (!provide_hosts_file(why, why_size))
        return 0;
    if (mount(hosts_file, "/etc/hosts", nullptr, MS_BIND, nullptr) != 0)
        return fail(why, why_size, "bind mount over /etc/hosts");
    if (!bind_resolver(why, why_size))
        return 0;
    return loopback_up(why, why_size);
}

int netns_available(char *why, size_t why_size)
{
    char hosts_path[TEMP_PATH_SIZE] = "/tmp/kelvra-hosts-XXXXXX";
    int hosts_fd = mkstemp(hosts_path);
    if (hosts_fd < 0)
        return fail(why, why_size, "mkstemp for the trial hosts file");
    ssize_t written = write(hosts_fd, CHECK_HOSTS_TEXT, sizeof CHECK_HOSTS_TEXT - 1);
    close(hosts_fd);
    if (written != static_cast<ssize_t>(sizeof CHECK_HOSTS_TEXT - 1)) {
        unlink(hosts_path);
        snprintf(why, why_size, "cannot write the trial hosts file %s", hosts_path);
        return 0;
    }
    int reason_pipe[2];
    if (pipe2(reason_pipe, O_CLOEXEC) != 0) {
        unlink(hosts_path);
        return fail(why, why_size, "pipe");
    }
    pid_t child = fork();
    if (child < 0) {
        int saved = errno;
        close(reason_pipe[0]);
        close(reason_pipe[1]);
        unlink(hosts_path);
        errno = saved;
        return fail(why, why_size, "fork");
    }
    if (child == 0) {
        close(reason_pipe[0]);
        char child_why[REASON_SIZE] = "";
        int ok = enter_private_netns(hosts_path, child_why, sizeof child_why);
        // The text travels without its terminator, which the parent's zeroed buffer supplies.
        // _exit() leaves alone the stdio buffers copied from the parent, which exit() would flush
        // a second time.
        if (!ok && write(reason_pipe[1], child_why, strlen(child_why)) < 0)
            _exit(2);
        _exit(ok ? 0 : 1);
    }
    // While the parent kept this end open, its read() would never meet the end of file.
    close(reason_pipe[1]);

    // The pipe reaches end of file when the child exits, so one bounded wait covers both.
    char reason[REASON_SIZE] = "";
    size_t got = 0;
    struct pollfd reader = {reason_pipe[0], POLLIN, 0};
    int timed_out = 0;
    for (;;) {
        int ready = poll(&reader, 1, CHECK_TIMEOUT_MS);
        if (ready <= 0) {
            timed_out = 1;
            break;
        }
        // One byte is held back for the terminator, so the loop stops at 255 bytes of reason.
        ssize_t n = read(reason_pipe[0], reason + got, sizeof reason - 1 - got);
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
        if (got == sizeof reason - 1)
            break;
    }
    close(reason_pipe[0]);
    // The kill must precede waitpid(), which has no time limit of its own.
    if (timed_out)
        kill(child, SIGKILL);
    int status = 0;
    pid_t done = waitpid(child, &status, 0);
    // The child mounts this file by name, so the name stays until the child has ended.
    unlink(hosts_path);

    if (timed_out) {
        snprintf(why, why_size, "trial child did not finish within %d ms", CHECK_TIMEOUT_MS);
        return 0;
    }
    // Exit code 1 means the steps failed, 2 that the reason could not be sent either; a death by
    // signal is a failure too.
    if (done == child && WIFEXITED(status) && WEXITSTATUS(status) == 0)
        return 1;
    if (got > 0)
        snprintf(why, why_size, "%s", reason);
    else
        snprintf(why, why_size, "trial child ended without a reason (wait status %d)", status);
    return 0;
}
