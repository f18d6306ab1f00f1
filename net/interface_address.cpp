/*
 * Picks the one IPv6 address of an interface that is to be published, by asking the kernel over a
 * netlink socket. read_dump() sends a single request and receives the replies, take_reply() walks
 * the messages of each, record_of() decodes them, and prefer_address6() decides whether an address
 * beats the best so far. The choice, the count and the error travel in one dump_state, so no list
 * of addresses is built. Replies land in a static buffer, so two threads must not read a dump at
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

// The kernel's value for a lifetime without end.
constexpr uint32_t FOREVER = 0xFFFFFFFF;
constexpr size_t DUMP_BUFFER_SIZE = 16384;
constexpr uint32_t UNUSABLE_FLAGS =
    IFA_F_TEMPORARY | IFA_F_DEPRECATED | IFA_F_TENTATIVE | IFA_F_DADFAILED;

// What one read of the interface's addresses has come to so far.
struct dump_state {
    unsigned index;
    // Null when there is none to keep; otherwise it points at a local of interface_address6(), so
    // the state must not outlive that call.
    const struct in6_addr *kept;
    address6_record chosen;
    // Until this is set, chosen holds nothing meaningful.
    bool found;
    int seen; // addresses of the interface in the dump, those past the limit too
    int error;
};

bool usable(const address6_record &r)
{
    // The mask keeps the top three bits, so first bytes 0x20 to 0x3F pass; 0xFD and 0xFE both give
    // 0xE0 and fail.
    const uint8_t first = r.address.s6_addr[0];
    // 2000::/3 leaves out unique-local fc00::/7, link-local fe80::/10 and IPv4-mapped ones.
    return r.scope == RT_SCOPE_UNIVERSE && (first & 0xE0) == 0x20 &&
           (r.flags & UNUSABLE_FLAGS) == 0 && r.preferred_seconds != 0;
}

bool permanent(const address6_record &r)
{
    // A record that came without a lifetime has FOREVER from record_of(), and so counts as
    // permanent too.
    return (r.flags & IFA_F_PERMANENT) != 0 || r.preferred_seconds == FOREVER;
}

bool is_kept(const address6_record &r, const struct in6_addr *kept)
{
    return kept != nullptr && memcmp(&r.address, kept, sizeof r.address) == 0;
}

// The address record one RTM_NEWADDR message describes; false when it carries none.
bool record_of(const struct nlmsghdr *m, address6_record *r)
{
    const struct ifaddrmsg *a = static_cast<const struct ifaddrmsg *>(NLMSG_DATA(m));
    *r = {};
    // This header field has only 8 bits; an IFA_FLAGS attribute, where present, replaces it below
    // with the full 32.
    r->flags = a->ifa_flags;
    r->scope = a->ifa_scope;
    r->preferred_seconds = FOREVER;
    // Both are gathered first and chosen between after the loop, so the order of the attributes
    // does not matter.
    const void *local = nullptr;
    const void *address = nullptr;
    size_t attributes = IFA_PAYLOAD(m);
    for (const struct rtattr *at = IFA_RTA(a); RTA_OK(at, attributes);
         at = RTA_NEXT(at, attributes)) {
        if (at->rta_type == IFA_LOCAL && RTA_PAYLOAD(at) == sizeof r->address) {
            local = RTA_DATA(at);
        } else if (at->rta_type == IFA_ADDRESS && RTA_PAYLOAD(at) == sizeof r->address) {
            address = RTA_DATA(at);
        } else if (at->rta_type == IFA_FLAGS && RTA_PAYLOAD(at) == sizeof(uint32_t)) {
            memcpy(&r->flags, RTA_DATA(at), sizeof r->flags);
        } else if (at->rta_type == IFA_CACHEINFO &&
                   RTA_PAYLOAD(at) == sizeof(struct ifa_cacheinfo)) {
            struct ifa_cacheinfo info;
            memcpy(&info, RTA_DATA(at), sizeof info);
            r->preferred_seconds = info.ifa_prefered;
        }
    }
    // On a point-to-point link IFA_ADDRESS is the peer's end; IFA_LOCAL is this one's.
    const void *own = local != nullptr ? local : address;
    if (own != nullptr)
        memcpy(&r->address, own, sizeof r->address);
    return own != nullptr;
}

// Folds the interface's addresses of one reply of the dump into the choice; true at its end.
bool take_reply(const char *reply, size_t length, dump_state *s)
{
    for (const struct nlmsghdr *m = reinterpret_cast<const struct nlmsghdr *>(reply);
         NLMSG_OK(m, length); m = NLMSG_NEXT(m, length)) {
        if (m->nlmsg_type == NLMSG_DONE)
            return true;
        if (m->nlmsg_type == NLMSG_ERROR) {
            const struct nlmsgerr *e = static_cast<const struct nlmsgerr *>(NLMSG_DATA(m));
            // The kernel sends the error number negated; turned round here to match errno.
            s->error = -e->error;
            return true;
        }
        if (m->nlmsg_type != RTM_NEWADDR)
            continue;
        const struct ifaddrmsg *a = static_cast<const struct ifaddrmsg *>(NLMSG_DATA(m));
        address6_record r;
        // The dump covers all interfaces, so those of other indexes are dropped here, before they
        // are counted.
        if (a->ifa_family != AF_INET6 || a->ifa_index != s->index || !record_of(m, &r))
            continue;
        // Counting goes on past the limit so that the warning can give the true total: with 1030
        // addresses seen ends at 1030, and the last 6 are never compared.
        if (++s->seen > ADDRESS6_READ_LIMIT)
            continue;
        if (prefer_address6(r, s->found ? &s->chosen : nullptr, s->kept)) {
            s->chosen = r;
            s->found = true;
        }
    }
    return false;
}

// Reads the dump of the kernel's IPv6 addresses into s: 0, or the error number.
int read_dump(dump_state *s)
{
    int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0)
        return errno;
    struct {
        struct nlmsghdr header;
        struct ifaddrmsg message;
    } request = {};
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = RTM_GETADDR;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.header.nlmsg_seq = 1;
    request.message.ifa_family = AF_INET6;
    int error = 0;
    // A failed send skips the loop but still reaches the close below.
    if (send(fd, &request, sizeof request, 0) < 0)
        error = errno;
    static char reply[DUMP_BUFFER_SIZE];
    for (bool done = error != 0; !done;) {
        // MSG_TRUNC: the reply's whole length, so that one cut short shows.
        ssize_t got = recv(fd, reply, sizeof reply, MSG_TRUNC);
        if (got < 0 && errno == EINTR)
            continue;
        // A reply of 20000 bytes returns 20000 though only 16384 were stored. It is refused as
        // EMSGSIZE, since choosing from part of the addresses could publish the wrong one.
        if (got <= 0 || static_cast<size_t>(got) > sizeof reply) {
            error = got < 0 ? errno : EMSGSIZE;
            break;
        }
        done = take_reply(reply, static_cast<size_t>(got), s);
        error = s->error;
    }
    close(fd);
    return error;
}

} // namespace

// The tests run from strongest to weakest and the first that tells the two apart decides. A
// permanent candidate therefore displaces even the kept address, while a longer lifetime alone
// does not.
bool prefer_address6(const address6_record &candidate, const address6_record *chosen,
                     const struct in6_addr *kept)
{
    if (!usable(candidate))
        return false;
    if (chosen == nullptr)
        return true;
    if (permanent(candidate) != permanent(*chosen))
        return permanent(candidate);
    // Kept among equals, so a router's refresh of another address's lifetime changes nothing.
    if (is_kept(candidate, kept) || is_kept(*chosen, kept))
        return is_kept(candidate, kept);
    // A lifetime of 86400 seconds beats one of 3600; FOREVER, the largest value, never loses here.
    if (candidate.preferred_seconds != chosen->preferred_seconds)
        return candidate.preferred_seconds > chosen->preferred_seconds;
    // Makes the result independent of the order in which the kernel lists the addresses.
    return memcmp(&candidate.address, &chosen->address, sizeof candidate.address) < 0;
}

int interface_address6(const char *interface, const char *kept, char *text, int size, bool say)
{
    // Emptied first, so every return but 1 leaves "" for callers that compare the text, as the
    // address watch does when the interface is missing.
    text[0] = '\0';
    struct in6_addr kept_address;
    dump_state s = {};
    // An empty or unreadable text simply means that no address is favoured.
    s.kept = inet_pton(AF_INET6, kept, &kept_address) == 1 ? &kept_address : nullptr;
    s.index = if_nametoindex(interface);
    // Not said here: the cycle's outcome line names it, once.
    if (s.index == 0)
        return INTERFACE6_MISSING;
    int error = read_dump(&s);
    if (error != 0) {
        // Logged whatever say is: it silences only the two notices below.
        log_format(0, "*** ERROR %d in interface_address6() reading the addresses of \"%s\".",
                   error, interface);
        return -1;
    }
    if (say && s.seen > ADDRESS6_READ_LIMIT)
        log_format(0,
                   "*** WARNING - \"%s\" has %d IPv6 addresses: the %d past the first %d are "
                   "passed over.",
                   interface, s.seen, s.seen - ADDRESS6_READ_LIMIT, ADDRESS6_READ_LIMIT);
    if (!s.found) {
        if (say)
            log_format(0, "No usable IPv6 address on \"%s\": no IPv6 address this cycle.",
                       interface);
        return 0;
    }
    if (inet_ntop(AF_INET6, &s.chosen.address, text, static_cast<socklen_t>(size)) == nullptr) {
        log_format(0, "*** ERROR %d in interface_address6() writing the address of \"%s\".", errno,
                   interface);
        return -1;
    }
    return 1;
}
