#include "net/address_watch.h"

#include "log/log.h"
#include "net/interface_address.h"
#include "platform/check_signal.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace
{

constexpr size_t EVENT_BUFFER_SIZE = 8192;
constexpr int ADDRESS_TEXT_SIZE = INET6_ADDRSTRLEN;

// When the last wake for a change came, on the monotonic clock; none yet at the start.
int64_t last_change_wake_ms = INT64_MIN;

int64_t now_ms()
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// Whether the address chosen now differs from the known one; quiet, as it is asked on events.
bool chosen_differs(const char *interface, const char *known, const char *kept)
{
    char text[ADDRESS_TEXT_SIZE];
    if (interface_address6(interface, kept, text, sizeof text, false) == -1)
        return false;
    return strcmp(text, known) != 0;
}

// Whether one event concerns the interface: an address of its index, or a link of its index
// or its name (one that appears, goes, or is renamed).
bool concerns(const struct nlmsghdr *m, const char *interface, unsigned index)
{
    if (m->nlmsg_type == RTM_NEWADDR || m->nlmsg_type == RTM_DELADDR) {
        const struct ifaddrmsg *a = static_cast<const struct ifaddrmsg *>(NLMSG_DATA(m));
        return index != 0 && a->ifa_index == index;
    }
    if (m->nlmsg_type != RTM_NEWLINK && m->nlmsg_type != RTM_DELLINK)
        return false;
    const struct ifinfomsg *link = static_cast<const struct ifinfomsg *>(NLMSG_DATA(m));
    if (index != 0 && static_cast<unsigned>(link->ifi_index) == index)
        return true;
    size_t attributes = IFLA_PAYLOAD(m);
    for (const struct rtattr *at = IFLA_RTA(link); RTA_OK(at, attributes);
         at = RTA_NEXT(at, attributes))
        if (at->rta_type == IFLA_IFNAME &&
            strnlen(static_cast<const char *>(RTA_DATA(at)), RTA_PAYLOAD(at)) ==
                strlen(interface) &&
            memcmp(RTA_DATA(at), interface, strlen(interface)) == 0)
            return true;
    return false;
}

// Reads every queued event: true when one concerns the interface, or some were lost.
bool drain_events(int fd, const char *interface, unsigned index)
{
    static char events[EVENT_BUFFER_SIZE];
    bool concerned = false;
    for (;;) {
        ssize_t got = recv(fd, events, sizeof events, MSG_DONTWAIT);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return concerned || errno == ENOBUFS;
        size_t length = static_cast<size_t>(got);
        for (const struct nlmsghdr *m = reinterpret_cast<const struct nlmsghdr *>(events);
             NLMSG_OK(m, length); m = NLMSG_NEXT(m, length))
            concerned = concerned || concerns(m, interface, index);
    }
}

int open_watch()
{
    int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    struct sockaddr_nl local = {};
    local.nl_family = AF_NETLINK;
    local.nl_groups = 1u << (RTNLGRP_IPV6_IFADDR - 1) | 1u << (RTNLGRP_LINK - 1);
    if (fd >= 0 && bind(fd, reinterpret_cast<struct sockaddr *>(&local), sizeof local) == 0)
        return fd;
    log_format(0, "*** ERROR %d in sleep_watching_address6() listening for address changes.",
               errno);
    if (fd >= 0)
        close(fd);
    return -1;
}

} // namespace

int sleep_watching_address6(const char *interface, const char *known, const char *kept,
                            uint64_t milliseconds)
{
    int fd = open_watch();
    if (fd < 0)
        return -1;
    // Looked up again at each look, since a ppp link gets a new one at each connect; 0 while no
    // interface has the name.
    unsigned index = 0;
    int64_t deadline = now_ms() + static_cast<int64_t>(milliseconds);
    // Opened before the first look, so a change during the cycle just ended is seen too.
    bool look = true;
    bool changed = false;
    int result = 0;
    for (;;) {
        if (look) {
            index = if_nametoindex(interface);
            changed = chosen_differs(interface, known, kept);
        }
        look = false;
        int64_t now = now_ms();
        int64_t allowed = last_change_wake_ms == INT64_MIN
                              ? now
                              : last_change_wake_ms + ADDRESS_CHANGE_SPACING_MS;
        if (changed && now >= allowed) {
            last_change_wake_ms = now;
            log_format(0, "The IPv6 address of \"%s\" changed: the next cycle runs now.",
                       interface);
            result = 1;
            break;
        }
        if (now >= deadline)
            break;
        int64_t until = changed && allowed < deadline ? allowed : deadline;
        int64_t wait = until - now;
        struct pollfd watch[2] = {{fd, POLLIN, 0}, {plat::check_request_fd(), POLLIN, 0}};
        nfds_t count = watch[1].fd >= 0 ? 2 : 1;
        int ready = poll(watch, count, wait > INT_MAX ? INT_MAX : static_cast<int>(wait));
        if (ready < 0 && errno != EINTR) {
            log_format(0, "*** ERROR %d in sleep_watching_address6() waiting for events.", errno);
            result = -1;
            break;
        }
        if (ready > 0 && count == 2 && watch[1].revents != 0) {
            plat::take_check_request();
            result = SLEEP_CHECK_ASKED;
            break;
        }
        if (ready > 0)
            look = drain_events(fd, interface, index);
    }
    close(fd);
    return result;
}
