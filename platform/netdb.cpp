#include "platform/hosts_cache.h"
#include "platform/line_file.h"
#include "platform/sock.h"

#include <cerrno>
#include <cstring>
#include <netdb.h>

namespace plat
{

namespace
{

constexpr int NAME_SIZE = 256;

// Like the library it stands in for, the entries live in static storage until the next call.
struct host_storage {
    char name[NAME_SIZE];
    struct in6_addr address;
    char *address_list[2];
    char *alias_list[1];
    struct hostent entry;
} host;

struct service_storage {
    char name[NAME_SIZE];
    char protocol[NAME_SIZE];
    char *alias_list[1];
    struct servent entry;
} service;

struct known_service {
    const char *name;
    int port;
};

// Debian's services file names port 80 "http" with the alias "www", but not "www-http"; and a
// minimal system may have no services file at all.
const known_service built_in_services[] = {
    {"www-http", 80},
    {"http", 80},
    {"www", 80},
    {"https", 443},
};

void copy_name(char *to, const char *from)
{
    size_t length = strnlen(from, NAME_SIZE - 1);
    memcpy(to, from, length);
    to[length] = '\0';
}

struct servent *fill_service(const char *name, const char *protocol, int port_network_order)
{
    copy_name(service.name, name);
    copy_name(service.protocol, protocol);
    service.alias_list[0] = nullptr;
    service.entry.s_name = service.name;
    service.entry.s_aliases = service.alias_list;
    service.entry.s_port = port_network_order;
    service.entry.s_proto = service.protocol;
    return &service.entry;
}

const char services_file[] = "/etc/services";
const char hosts_file[] = "/etc/hosts";
const char nsswitch_file[] = "/etc/nsswitch.conf";

struct hostent *fill_host(const char *name, int family, const void *address)
{
    size_t length = family == AF_INET6 ? sizeof(struct in6_addr) : sizeof(struct in_addr);
    memcpy(&host.address, address, length);
    copy_name(host.name, name);
    host.address_list[0] = reinterpret_cast<char *>(&host.address);
    host.address_list[1] = nullptr;
    host.alias_list[0] = nullptr;
    host.entry.h_name = host.name;
    host.entry.h_aliases = host.alias_list;
    host.entry.h_addrtype = family;
    host.entry.h_length = static_cast<int>(length);
    host.entry.h_addr_list = host.address_list;
    return &host.entry;
}

// Asked once per process: whether the system looks host names up in the hosts file first.
bool hosts_file_comes_first()
{
    static int first = -1;
    if (first < 0)
        first = hosts_file_first(nsswitch_file) ? 1 : 0;
    return first == 1;
}

} // namespace

// Where the system consults the hosts file first, it is read here, as the C library would, but
// without its set-up of the resolver and its module look-ups, and not again while it is
// unchanged; names it lacks go to the library.
struct hostent *gethostbyname2(const char *name, int family)
{
    union {
        uint32_t v4;
        struct in6_addr v6;
    } address;
    if (hosts_file_comes_first() && hosts_file_answer(hosts_file, name, family, &address) == 1)
        return fill_host(name, family, &address);
    struct addrinfo hints = {};
    // Without AI_V4MAPPED an AF_INET6 query gives the name's AAAA records and nothing else.
    hints.ai_family = family;
    hints.ai_socktype = SOCK_STREAM;
    // No AI_ADDRCONFIG: with only loopback up it would hide the names in /etc/hosts.
    struct addrinfo *found = nullptr;
    int result = getaddrinfo(name, nullptr, &hints, &found);
    if (result != 0 || found == nullptr) {
        set_sock_errno(bsd_error_code(result == EAI_SYSTEM ? errno : ENOENT));
        if (found != nullptr)
            freeaddrinfo(found);
        return nullptr;
    }
    if (family == AF_INET6)
        address.v6 = reinterpret_cast<const struct sockaddr_in6 *>(found->ai_addr)->sin6_addr;
    else
        address.v4 = reinterpret_cast<const struct sockaddr_in *>(found->ai_addr)->sin_addr.s_addr;
    freeaddrinfo(found);
    return fill_host(name, family, &address);
}

struct hostent *gethostbyname(const char *name)
{
    return gethostbyname2(name, AF_INET);
}

struct servent *getservbyname(const char *name, const char *protocol)
{
    // The agent asks for one service over and over; reading the services file once is enough. The
    // file is read here rather than through the C library, which would first probe for database
    // modules that are seldom installed.
    if (service.entry.s_name != nullptr && strcmp(service.name, name) == 0 &&
        strcmp(service.protocol, protocol) == 0)
        return &service.entry;
    int port = service_port_in_file(services_file, name, protocol);
    if (port >= 0)
        return fill_service(name, protocol, htons(static_cast<uint16_t>(port)));
    // A line too long for the reader: the C library, which reads it whole, answers.
    if (port == LINE_TOO_LONG) {
        ::servent *entry = ::getservbyname(name, protocol);
        if (entry != nullptr)
            return fill_service(name, protocol, entry->s_port);
    }
    if (strcmp(protocol, "tcp") == 0)
        for (const known_service &known : built_in_services)
            if (strcmp(known.name, name) == 0)
                return fill_service(name, protocol, htons(static_cast<uint16_t>(known.port)));
    set_sock_errno(bsd_error_code(ENOENT));
    return nullptr;
}

} // namespace plat
