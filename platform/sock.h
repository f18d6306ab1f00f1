#pragma once

// Our own small socket library with the calling conventions the agent was written against:
// blocking calls on small integer handles, errors numbered 10000 plus the BSD number, and a
// cancel that another thread can aim at a blocked call.

#include <cstddef>
#include <cstdint>
#include <netinet/in.h>
#include <sys/socket.h>

namespace plat
{

constexpr int SOCEBASE = 10000;
constexpr int SOCEINTR = SOCEBASE + 4;
constexpr int SOCEFAULT = SOCEBASE + 14;
constexpr int SOCEALREADY = SOCEBASE + 37;
constexpr int SOCENOTSOCK = SOCEBASE + 38;
constexpr int SOCEOPNOTSUPP = SOCEBASE + 45;
constexpr int SOCEAFNOSUPPORT = SOCEBASE + 47;
constexpr int SOCEADDRNOTAVAIL = SOCEBASE + 49;
constexpr int SOCENETUNREACH = SOCEBASE + 51;
constexpr int SOCECONNRESET = SOCEBASE + 54;
constexpr int SOCENOBUFS = SOCEBASE + 55;
constexpr int SOCEISCONN = SOCEBASE + 56;
constexpr int SOCETIMEDOUT = SOCEBASE + 60;
constexpr int SOCECONNREFUSED = SOCEBASE + 61;
constexpr int SOCEHOSTUNREACH = SOCEBASE + 65;
// Linux errors that have no BSD name are reported as this base plus the Linux number.
constexpr int SOCELINUXBASE = 11000;

struct hostent {
    char *h_name;
    char **h_aliases;
    int h_addrtype;
    int h_length;
    char **h_addr_list;
};

struct servent {
    char *s_name;
    char **s_aliases;
    int s_port;
    char *s_proto;
};

int sock_init();
int socket(int domain, int type, int protocol);
int connect(int handle, const struct sockaddr *address, int length);
int send(int handle, const char *bytes, int count, int flags);
int recv(int handle, char *buffer, int size, int flags);
// As recv(), waiting at most timeout_ms for the first byte: -1 with SOCETIMEDOUT when none came.
int recv_within(int handle, char *buffer, int size, int timeout_ms);
int soclose(int handle);
int so_cancel(int handle);
int sock_errno();
// The plain dotted quad alone, in network order; INADDR_NONE for any other text, the octal,
// hexadecimal and short forms of a number included, which would name another address than the
// text reads as.
uint32_t inet_addr(const char *text);
struct hostent *gethostbyname(const char *name);
// As gethostbyname(), for the records of one family alone: AF_INET or AF_INET6.
struct hostent *gethostbyname2(const char *name, int family);
struct servent *getservbyname(const char *name, const char *protocol);
// The port (host order) that a services file gives the name or alias for the protocol, or -1;
// -2 when a line too long to read whole comes before the answer.
int service_port_in_file(const char *file, const char *name, const char *protocol);
// 1 with the address (network order) of the first line of a hosts file that names the host,
// name or alias, in any case, with an IPv4 address (or an IPv4-mapped one, or ::1 as
// 127.0.0.1); 0 when none does; -1 when the file cannot be read; -2 when a line too long to
// read whole comes before the answer.
int host_address_in_file(const char *file, const char *name, uint32_t *address);
// The same for the first IPv6 line.
int host_address6_in_file(const char *file, const char *name, struct in6_addr *address);
// Whether an nsswitch.conf's last hosts line, the one that counts, names "files" as its first
// source; false too when a line is too long to read whole.
bool hosts_file_first(const char *nsswitch_file);
uint16_t bswap(uint16_t value);
// The address's text as inet_ntop() writes it, in size bytes; an IPv4 one composed by hand,
// which costs a tenth of the library's formatted print; false when it does not fit.
bool address_text(int family, const void *address, char *text, size_t size);

// For a library that drives the non-blocking socket itself: so_begin_call() starts one watched
// step (it drops a cancel aimed at an earlier one), so_wait() waits inside it until the socket
// can be read (for_write 0) or written: 0, or -1 with the code recorded, SOCEINTR on a cancel.
// Sends each write at once, not held back until the one before it has been acknowledged.
int so_nodelay(int handle);
void so_begin_call(int handle);
int so_wait(int handle, int for_write);

// The BSD-numbered code (10000 plus) of a Linux errno value.
int bsd_error_code(int linux_errno);
// Records the code that sock_errno() reports on the calling thread.
void set_sock_errno(int code);

} // namespace plat
