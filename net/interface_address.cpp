/*
 * Asks the kernel for the IPv6 addresses of an interface over netlink and picks the one to
 * publish, as text. interface_address6() drives it: read_interface_addresses6() sends one dump
 * request and hands each reply to take_records(), which appends matching addresses to the caller's
 * array, and choose_address6() then ranks them with usable() and better(). An error while reading
 * discards what was gathered so far. The reply buffer is static, so two reads must not run at
 * once.
 */
#include "net/interface_address.h"

#include "log/log.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <linux/if_addr.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

namespace
{

constexpr uint32_t FOREVER = 0xFFFFFFFF;
constexpr size_t DUMP_BUFFER_SIZE = 16384;
constexpr uint32_t UNUSABLE_FLAGS =
    IFA_F_TEMPORARY | IFA_F_DEPRECATED | IFA_F_TENTATIVE | IFA_F_DADFAILED;

bool usable(const address6_record &r)
{
    // The mask keeps the top three bits: 0x2A & 0xE0 is 0x20 and passes, while 0xFD & 0xE0 is 0xE0
    // and fails.
    const uint8_t first = r.address.s6_addr[0];
    // 2000::/3 leaves out unique-local fc00::/7, link-local fe80::/10 and IPv4-mapped ones.
    return r.scope == RT_SCOPE_UNIVERSE && (first & 0xE0) == 0x20 &&
           (r.flags & UNUSABLE_FLAGS) == 0 && r.preferred_seconds != 0;
}

bool permanent(const address6_record &r)
{
    // A record that came without a lifetime keeps the FOREVER set in take_records(), so it counts
    // as permanent here too.
    return (r.flags & IFA_F_PERMANENT) != 0 || r.preferred_seconds == FOREVER;
}

bool better(const address6_record &a, const address6_record &b)
{
    if (permanent(a) != permanent(b))
        return permanent(a);
    // Reached only when both are permanent or neither is: 86400 seconds then beats 3600.
    if (a.preferred_seconds != b.preferred_seconds)
        return a.preferred_seconds > b.preferred_seconds;
    // The last tie-break compares the bytes in network order, so the choice does not depend on the
    // order of the dump.
    return memcmp(&a.address, &b.address, sizeof a.address) < 0;
}

// Takes the addresses of one interface out of one reply of the dump; true at its end.
bool take_records(const char *reply, size_t length, unsigned index, address6_record *records,
                  int limit, int *count, int *error)
{
    for (const struct nlmsghdr *m = reinterpret_cast<const struct nlmsghdr *>(reply);
         NLMSG_OK(m, length); m = NLMSG_NEXT(m, length)) {
        if (m->nlmsg_type == NLMSG_DONE)
            return true;
        if (m->nlmsg_type == NLMSG_ERROR) {
            // The kernel sends the errno negated: -19 is stored as 19. A code of 0 leaves no error
            // but still ends the dump.
            const struct nlmsgerr *e = static_cast<const struct nlmsgerr *>(NLMSG_DATA(m));
            *error = -e->error;
            return true;
        }
        if (m->nlmsg_type != RTM_NEWADDR)
            continue;
        const struct ifaddrmsg *a = static_cast<const struct ifaddrmsg *>(NLMSG_DATA(m));
        // Once the array is full, further records are passed over, not treated as the end, so that
        // the replies are still read up to NLMSG_DONE.
        if (a->ifa_family != AF_INET6 || a->ifa_index != index || *count >= limit)
            continue;
        address6_record r = {};
        bool has_address = false;
        // The header has room for only eight flag bits; an IFA_FLAGS attribute, when there is one,
        // replaces them below with all 32.
        r.flags = a->ifa_flags;
        r.scope = a->ifa_scope;
        r.preferred_seconds = FOREVER;
        // RTA_NEXT lowers this count as it steps, and RTA_OK ends the loop by it.
        size_t attributes = IFA_PAYLOAD(m);
        for (const struct rtattr *at = IFA_RTA(a); RTA_OK(at, attributes);
             at = RTA_NEXT(at, attributes)) {
            if (at->rta_type == IFA_ADDRESS && RTA_PAYLOAD(at) == sizeof r.address) {
                memcpy(&r.address, RTA_DATA(at), sizeof r.address);
                has_address = true;
            } else if (at->rta_type == IFA_FLAGS && RTA_PAYLOAD(at) == sizeof(uint32_t)) {
                memcpy(&r.flags, RTA_DATA(at), sizeof r.flags);
            } else if (at->rta_type == IFA_CACHEINFO &&
                       RTA_PAYLOAD(at) == sizeof(struct ifa_cacheinfo)) {
                struct ifa_cacheinfo info;
                memcpy(&info, RTA_DATA(at), sizeof info);
                r.preferred_seconds = info.ifa_prefered;
            }
        }
        if (has_address)
            records[(*count)++] = r;
    }
    return false;
}

} // namespace

int choose_address6(const address6_record *records, int count)
{
    // -1 stands for none yet, so the first usable record is taken without a comparison; later ones
    // must be strictly better, and equals leave the earlier one in place.
    int chosen = -1;
    for (int i = 0; i < count; i++)
        if (usable(records[i]) && (chosen < 0 || better(records[i], records[chosen])))
            chosen = i;
    return chosen;
}

int read_interface_addresses6(const char *interface, address6_record *records, int limit)
{
    unsigned index = if_nametoindex(interface);
    if (index == 0) {
        log_format(0, "*** ERROR %d in read_interface_addresses6() - no interface \"%s\".", errno,
                   interface);
        return -1;
    }
    int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) {
        log_format(0, "*** ERROR %d in read_interface_addresses6() opening a netlink socket.",
                   errno);
        return -1;
    }
    struct {
        struct nlmsghdr header;
        struct ifaddrmsg message;
    } request = {};
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = RTM_GETADDR;
    // NLM_F_DUMP asks for the whole table, which may arrive in several replies; the interface is
    // picked out in take_records().
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.header.nlmsg_seq = 1;
    request.message.ifa_family = AF_INET6;
    int count = 0;
    int error = 0;
    // A failed send leaves no reply to wait for: the error set here keeps the loop below from
    // starting.
    if (send(fd, &request, sizeof request, 0) < 0)
        error = errno;
    static char reply[DUMP_BUFFER_SIZE];
    for (bool done = error != 0; !done;) {
        // MSG_TRUNC: the reply's whole length, so that one cut short shows.
        ssize_t got = recv(fd, reply, sizeof reply, MSG_TRUNC);
        if (got < 0 && errno == EINTR)
            continue;
        // A reply of 20000 bytes would exceed the 16384 of the buffer and its tail would be lost,
        // so the read fails with EMSGSIZE instead of using a partial list.
        if (got <= 0 || static_cast<size_t>(got) > sizeof reply) {
            error = got < 0 ? errno : EMSGSIZE;
            break;
        }
        done = take_records(reply, static_cast<size_t>(got), index, records, limit, &count, &error);
    }
    close(fd);
    if (error != 0) {
        log_format(0,
                   "*** ERROR %d in read_interface_addresses6() reading the addresses of \"%s\".",
                   error, interface);
        return -1;
    }
    return count;
}

int interface_address6(const char *interface, char *text, int size)
{
    address6_record records[ADDRESS6_RECORD_LIMIT];
    int count = read_interface_addresses6(interface, records, ADDRESS6_RECORD_LIMIT);
    if (count < 0)
        return -1;
    int chosen = choose_address6(records, count);
    if (chosen < 0) {
        log_format(0, "No usable IPv6 address on \"%s\": no IPv6 address this cycle.", interface);
        return 0;
    }
    // The text needs up to INET6_ADDRSTRLEN bytes with its null; inet_ntop fails with ENOSPC when
    // size is too small for the address.
    if (inet_ntop(AF_INET6, &records[chosen].address, text, static_cast<socklen_t>(size)) ==
        nullptr) {
        log_format(0, "*** ERROR %d in interface_address6() writing the address of \"%s\".", errno,
                   interface);
        return -1;
    }
    return 1;
}
