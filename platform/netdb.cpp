#include "platform/sock.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <unistd.h>

namespace plat
{

namespace
{

constexpr int NAME_SIZE = 256;

// Like the library it stands in for, the entries live in static storage until the next call.
struct host_storage {
    char name[NAME_SIZE];
    struct in_addr address;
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

// Debian's services file names port 80 "http" with the alias "www", but not "www-http".
const known_service built_in_services[] = {
    {"www-http", 80},
    {"http", 80},
    {"www", 80},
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

constexpr int SERVICES_PIECE_SIZE = 4096;
const char services_file[] = "/etc/services";

bool is_blank(char c)
{
    return c == ' ' || c == '\t' || c == '\r';
}

// The next blank-separated word of [at, end) before any '#': its start, with its end in word_end.
const char *next_word(const char *at, const char *end, const char **word_end)
{
    while (at < end && is_blank(*at))
        at++;
    const char *stop = at;
    while (stop < end && !is_blank(*stop) && *stop != '#')
        stop++;
    *word_end = stop;
    return at;
}

bool word_is(const char *word, const char *word_end, const char *text, size_t length)
{
    return static_cast<size_t>(word_end - word) == length && memcmp(word, text, length) == 0;
}

// "name port/protocol aliases... # comment": the port when the line names the service, else -1.
int port_in_line(const char *line, const char *end, const char *name, const char *protocol)
{
    const char *hash =
        static_cast<const char *>(memchr(line, '#', static_cast<size_t>(end - line)));
    if (hash != nullptr)
        end = hash;
    size_t name_length = strlen(name);
    const char *word_end;
    const char *word = next_word(line, end, &word_end);
    bool named = word_is(word, word_end, name, name_length);
    const char *number = next_word(word_end, end, &word_end);
    const char *slash =
        static_cast<const char *>(memchr(number, '/', static_cast<size_t>(word_end - number)));
    if (slash == nullptr || slash == number ||
        !word_is(slash + 1, word_end, protocol, strlen(protocol)))
        return -1;
    int port = 0;
    for (const char *digit = number; digit < slash; digit++) {
        if (*digit < '0' || *digit > '9' || port > 65535)
            return -1;
        port = port * 10 + (*digit - '0');
    }
    while (!named && word_end < end) {
        word = next_word(word_end, end, &word_end);
        named = word < word_end && word_is(word, word_end, name, name_length);
    }
    return named && port <= 65535 ? port : -1;
}

// Only lines holding the name are parsed, so a scan of a large file costs little more than the
// read itself.
int port_in_lines(const char *text, size_t length, const char *name, const char *protocol)
{
    size_t name_length = strlen(name);
    const char *end = text + length;
    const char *at = text;
    while (at < end) {
        const char *hit =
            static_cast<const char *>(memmem(at, static_cast<size_t>(end - at), name, name_length));
        if (hit == nullptr)
            return -1;
        const char *line = hit;
        while (line > text && line[-1] != '\n')
            line--;
        const char *line_end =
            static_cast<const char *>(memchr(hit, '\n', static_cast<size_t>(end - hit)));
        if (line_end == nullptr)
            line_end = end;
        int port = port_in_line(line, line_end, name, protocol);
        if (port >= 0)
            return port;
        at = line_end;
    }
    return -1;
}

} // namespace

int service_port_in_file(const char *file, const char *name, const char *protocol)
{
    if (name[0] == '\0')
        return -1;
    int fd = open(file, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    char piece[SERVICES_PIECE_SIZE];
    size_t kept = 0;
    bool skipping = false;
    int port = -1;
    for (;;) {
        ssize_t n = read(fd, piece + kept, sizeof piece - kept);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (!skipping)
                port = port_in_lines(piece, kept, name, protocol);
            break;
        }
        size_t filled = kept + static_cast<size_t>(n);
        const char *last_feed = static_cast<const char *>(memrchr(piece, '\n', filled));
        if (last_feed == nullptr) {
            // A line longer than the piece names no service we look for; it is passed over.
            skipping = true;
            kept = 0;
            continue;
        }
        size_t whole = static_cast<size_t>(last_feed - piece) + 1;
        const char *from = piece;
        if (skipping) {
            from = static_cast<const char *>(memchr(piece, '\n', filled)) + 1;
            skipping = false;
        }
        port = port_in_lines(from, whole - static_cast<size_t>(from - piece), name, protocol);
        if (port >= 0)
            break;
        kept = filled - whole;
        memmove(piece, piece + whole, kept);
    }
    close(fd);
    return port;
}

struct hostent *gethostbyname(const char *name)
{
    struct addrinfo hints = {};
    hints.ai_family = AF_INET;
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
    const struct sockaddr_in *first = reinterpret_cast<const struct sockaddr_in *>(found->ai_addr);
    host.address = first->sin_addr;
    freeaddrinfo(found);
    copy_name(host.name, name);
    host.address_list[0] = reinterpret_cast<char *>(&host.address);
    host.address_list[1] = nullptr;
    host.alias_list[0] = nullptr;
    host.entry.h_name = host.name;
    host.entry.h_aliases = host.alias_list;
    host.entry.h_addrtype = AF_INET;
    host.entry.h_length = static_cast<int>(sizeof host.address);
    host.entry.h_addr_list = host.address_list;
    return &host.entry;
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
    if (strcmp(protocol, "tcp") == 0)
        for (const known_service &known : built_in_services)
            if (strcmp(known.name, name) == 0)
                return fill_service(name, protocol, htons(static_cast<uint16_t>(known.port)));
    set_sock_errno(bsd_error_code(ENOENT));
    return nullptr;
}

} // namespace plat
