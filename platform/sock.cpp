#include "platform/sock.h"

#include "platform/lock.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace plat
{

namespace
{

// Each open socket is non-blocking with a wake-up descriptor beside it: a blocking call is a
// poll on both, and so_cancel() from another thread makes that poll return at once.
struct open_socket {
    bool in_use;
    int handle;
    int wake;
    // Set once a cancel has been written, so that the calls before it need not read the
    // wake-up descriptor to learn that none is pending.
    std::atomic<bool> cancel_sent;
};

constexpr int MAX_SOCKETS = 16;
plat::mutex table_lock;
open_socket table[MAX_SOCKETS] = {};

// Always returns -1, so a caller can record the error and return in one statement.
int fail(int linux_errno)
{
    set_sock_errno(bsd_error_code(linux_errno));
    return -1;
}

open_socket *entry_of(int handle)
{
    plat::hold_lock hold(table_lock);
    for (open_socket &entry : table)
        if (entry.in_use && entry.handle == handle)
            return &entry;
    return nullptr;
}

// The eventfd stays readable until it is read, and one read sets its count back to zero: three
// cancels in a row are used up together.
void read_cancel(open_socket *entry)
{
    entry->cancel_sent = false;
    uint64_t count;
    ssize_t drained = read(entry->wake, &count, sizeof count);
    (void)drained;
}

// Waits until the socket is ready for the given events, at most timeout_ms when that is not -1;
// 0, or -1 with the code recorded.
int wait_ready(int handle, short events, int timeout_ms = -1)
{
    open_socket *entry = entry_of(handle);
    if (entry == nullptr)
        return fail(ENOTSOCK);
    struct pollfd fds[2] = {{handle, events, 0}, {entry->wake, POLLIN, 0}};
    for (;;) {
        int n = poll(fds, 2, timeout_ms);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return fail(errno);
        if (n == 0)
            return fail(ETIMEDOUT);
        if (fds[1].revents != 0) {
            read_cancel(entry);
            set_sock_errno(SOCEINTR);
            return -1;
        }
        if (fds[0].revents != 0)
            return 0;
    }
}

// A cancel aimed at an earlier call that had already returned must not stop this one.
void drain_cancel(int handle)
{
    open_socket *entry = entry_of(handle);
    if (entry != nullptr && entry->cancel_sent)
        read_cancel(entry);
}

} // namespace

int sock_init()
{
    // Opens a socket only to learn whether the system grants one. Failure is reported as 1, not as
    // -1 like in the other calls.
    int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe < 0) {
        fail(errno);
        return 1;
    }
    close(probe);
    return 0;
}

int socket(int domain, int type, int protocol)
{
    int handle = ::socket(domain, type | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol);
    if (handle < 0)
        return fail(errno);
    int wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake < 0) {
        // close() may change errno, so the cause is kept first.
        int saved = errno;
        close(handle);
        return fail(saved);
    }
    plat::hold_lock hold(table_lock);
    for (open_socket &entry : table) {
        if (!entry.in_use) {
            entry.in_use = true;
            entry.handle = handle;
            entry.wake = wake;
            entry.cancel_sent = false;
            return handle;
        }
    }
    // With all 16 entries taken, both descriptors are given back and the caller sees the code for
    // EMFILE.
    close(wake);
    close(handle);
    return fail(EMFILE);
}

int connect(int handle, const struct sockaddr *address, int length)
{
    drain_cancel(handle);
    if (::connect(handle, address, static_cast<socklen_t>(length)) == 0)
        return 0;
    if (errno != EINPROGRESS)
        return fail(errno);
    // A connection attempt that is under way makes the socket writable when it ends, whether it
    // succeeded or failed; SO_ERROR then tells which.
    if (wait_ready(handle, POLLOUT) < 0)
        return -1;
    int error = 0;
    socklen_t size = sizeof error;
    if (getsockopt(handle, SOL_SOCKET, SO_ERROR, &error, &size) < 0)
        return fail(errno);
    if (error != 0)
        return fail(error);
    return 0;
}

int send(int handle, const char *bytes, int count, int flags)
{
    drain_cancel(handle);
    for (;;) {
        // MSG_NOSIGNAL: a peer that has gone away makes send fail, not the process die.
        ssize_t n = ::send(handle, bytes, static_cast<size_t>(count), flags | MSG_NOSIGNAL);
        // The count may be less than asked for, since the kernel takes what fits in its buffer;
        // sending the rest is up to the caller.
        if (n >= 0)
            return static_cast<int>(n);
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN)
            return fail(errno);
        if (wait_ready(handle, POLLOUT) < 0)
            return -1;
    }
}

namespace
{

int receive(int handle, char *buffer, int size, int flags, int timeout_ms)
{
    drain_cancel(handle);
    for (;;) {
        ssize_t n = ::recv(handle, buffer, static_cast<size_t>(size), flags);
        if (n >= 0)
            return static_cast<int>(n);
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN)
            return fail(errno);
        if (wait_ready(handle, POLLIN, timeout_ms) < 0)
            return -1;
    }
}

} // namespace

int recv(int handle, char *buffer, int size, int flags)
{
    return receive(handle, buffer, size, flags, -1);
}

int recv_within(int handle, char *buffer, int size, int timeout_ms)
{
    return receive(handle, buffer, size, 0, timeout_ms);
}

int soclose(int handle)
{
    int wake = -1;
    {
        // The entry leaves the table before its descriptors are closed. so_cancel() writes under
        // the same lock, so it cannot hit an eventfd number that has been closed and given to
        // something else.
        plat::hold_lock hold(table_lock);
        for (open_socket &entry : table) {
            if (entry.in_use && entry.handle == handle) {
                wake = entry.wake;
                entry.in_use = false;
                break;
            }
        }
    }
    if (wake < 0)
        return fail(ENOTSOCK);
    close(wake);
    if (close(handle) < 0)
        return fail(errno);
    return 0;
}

int so_cancel(int handle)
{
    plat::hold_lock hold(table_lock);
    for (open_socket &entry : table) {
        if (entry.in_use && entry.handle == handle) {
            uint64_t one = 1;
            // Adds one to the eventfd's count, which ends a poll() in wait_ready(). If no call is
            // waiting, the count stays until a wait meets it or drain_cancel() drops it.
            if (write(entry.wake, &one, sizeof one) < 0)
                return fail(errno);
            entry.cancel_sent = true;
            return 0;
        }
    }
    return fail(ENOTSOCK);
}

int so_nodelay(int handle)
{
    int on = 1;
    if (setsockopt(handle, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) < 0)
        return fail(errno);
    return 0;
}

void so_begin_call(int handle)
{
    drain_cancel(handle);
}

int so_wait(int handle, int for_write)
{
    // Drops no earlier cancel itself, so one that arrives between so_begin_call() and this wait
    // still ends it.
    return wait_ready(handle, for_write != 0 ? POLLOUT : POLLIN);
}

bool parse_address(int family, const char *text, void *address)
{
    if (family != AF_INET)
        return inet_pton(family, text, address) == 1;
    unsigned char octets[4];
    const char *at = text;
    for (int i = 0; i < 4; i++) {
        if (i > 0 && *at++ != '.')
            return false;
        const char *first = at;
        unsigned value = 0;
        while (*at >= '0' && *at <= '9') {
            // A leading zero would read as octal elsewhere, so it is no octet here.
            if (at > first && *first == '0')
                return false;
            value = value * 10 + static_cast<unsigned>(*at - '0');
            if (value > 255)
                return false;
            at++;
        }
        if (at == first)
            return false;
        octets[i] = static_cast<unsigned char>(value);
    }
    if (*at != '\0')
        return false;
    memcpy(address, octets, sizeof octets);
    return true;
}

uint32_t inet_addr(const char *text)
{
    struct in_addr address;
    return parse_address(AF_INET, text, &address) ? address.s_addr : INADDR_NONE;
}

bool address_text(int family, const void *address, char *text, size_t size)
{
    if (family != AF_INET || size < INET_ADDRSTRLEN)
        return inet_ntop(family, address, text, static_cast<socklen_t>(size)) != nullptr;
    const unsigned char *octets = static_cast<const unsigned char *>(address);
    char *p = text;
    for (int i = 0; i < 4; i++) {
        unsigned value = octets[i];
        if (value >= 100)
            *p++ = static_cast<char>('0' + value / 100);
        if (value >= 10)
            *p++ = static_cast<char>('0' + value / 10 % 10);
        *p++ = static_cast<char>('0' + value % 10);
        *p++ = i < 3 ? '.' : '\0';
    }
    return true;
}

uint16_t bswap(uint16_t value)
{
    // Swaps only where the machine is little-endian: there 0x0050 becomes 0x5000, while a
    // big-endian machine returns the value unchanged.
    return htons(value);
}

} // namespace plat
