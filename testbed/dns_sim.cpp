// kelvra-dns-sim: a DNS responder on UDP that answers as the services that tell the asker its
// own address do, honestly or in one of the ways an attacker or a broken server would.
//
//   kelvra-dns-sim --listen ADDR:PORT --service opendns|google|cloudflare --address ADDRESS
//                  [--behaviour NAME] [--decoy ADDRESS] [--client-subnet] [--ready FILE]
//                  [--capture FILE]
//
// Behaviours: honest (the default); silent (reads, never answers); truncated (TC set);
// malformed (a record that runs past the message); second-answer (two records of the
// question with different addresses); wrong-id, wrong-question, other-port (first an answer
// carrying the decoy address with another ID, to another question, or from another port, then
// the honest answer, as an off-path attacker racing the server would). --client-subnet puts the
// "edns0-client-subnet" TXT record a recursive resolver adds before Google's answer.
// Each question asked is appended to the capture file as "TYPE CLASS NAME".

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace
{

constexpr size_t MESSAGE_SIZE = 512;
constexpr int POLL_SLICE_MS = 50;
constexpr uint16_t TYPE_A = 1;
constexpr uint16_t TYPE_TXT = 16;
constexpr uint16_t TYPE_AAAA = 28;
constexpr uint16_t CLASS_IN = 1;
constexpr uint16_t CLASS_CH = 3;
constexpr uint16_t RCODE_REFUSED = 5;

volatile sig_atomic_t stop_requested = 0;

void on_stop(int)
{
    stop_requested = 1;
}

struct options {
    std::string listen = "127.0.0.1:53";
    std::string service;
    std::string address;
    std::string behaviour = "honest";
    std::string decoy = "198.51.100.66";
    bool client_subnet = false;
    std::string ready;
    std::string capture;
};

struct service_question {
    const char *service;
    const char *name;
    uint16_t klass;
};

const service_question service_questions[] = {
    {"opendns", "myip.opendns.com", CLASS_IN},
    {"google", "o-o.myaddr.l.google.com", CLASS_IN},
    {"cloudflare", "whoami.cloudflare", CLASS_CH},
};

bool parse_options(int argc, char **argv, options &o)
{
    for (int i = 1; i < argc; i++) {
        std::string arg = argv[i];
        if (arg == "--client-subnet") {
            o.client_subnet = true;
            continue;
        }
        if (i + 1 >= argc)
            return false;
        std::string value = argv[++i];
        if (arg == "--listen")
            o.listen = value;
        else if (arg == "--service")
            o.service = value;
        else if (arg == "--address")
            o.address = value;
        else if (arg == "--behaviour")
            o.behaviour = value;
        else if (arg == "--decoy")
            o.decoy = value;
        else if (arg == "--ready")
            o.ready = value;
        else if (arg == "--capture")
            o.capture = value;
        else
            return false;
    }
    return !o.service.empty() && !o.address.empty();
}

struct message {
    unsigned char bytes[MESSAGE_SIZE];
    size_t size = 0;
};

void put8(message &m, unsigned value)
{
    if (m.size < MESSAGE_SIZE)
        m.bytes[m.size++] = static_cast<unsigned char>(value);
}

void put16(message &m, unsigned value)
{
    put8(m, value >> 8);
    put8(m, value & 0xFF);
}

void put_name(message &m, const std::string &name)
{
    size_t start = 0;
    while (start < name.size()) {
        size_t dot = name.find('.', start);
        size_t end = dot == std::string::npos ? name.size() : dot;
        put8(m, static_cast<unsigned>(end - start));
        for (size_t i = start; i < end; i++)
            put8(m, static_cast<unsigned char>(name[i]));
        start = end + 1;
    }
    put8(m, 0);
}

// The question of a message: its name, type and class; false when it holds none we can read.
bool read_question(const unsigned char *b, size_t n, std::string &name, uint16_t &type,
                   uint16_t &klass)
{
    if (n < 12 || ((b[4] << 8) | b[5]) != 1)
        return false;
    size_t p = 12;
    name.clear();
    while (p < n && b[p] != 0) {
        size_t length = b[p];
        if (length > 63 || p + 1 + length > n)
            return false;
        if (!name.empty())
            name += '.';
        name.append(reinterpret_cast<const char *>(b + p + 1), length);
        p += 1 + length;
    }
    if (p + 5 > n)
        return false;
    type = static_cast<uint16_t>((b[p + 1] << 8) | b[p + 2]);
    klass = static_cast<uint16_t>((b[p + 3] << 8) | b[p + 4]);
    return true;
}

// One answer record for the question's name (a pointer to it at offset 12).
void put_record(message &m, uint16_t type, uint16_t klass, const std::string &address,
                const std::string &text)
{
    put16(m, 0xC00C);
    put16(m, type);
    put16(m, klass);
    put16(m, 0);
    put16(m, 60);
    if (type == TYPE_TXT) {
        put16(m, static_cast<unsigned>(text.size() + 1));
        put8(m, static_cast<unsigned>(text.size()));
        for (char c : text)
            put8(m, static_cast<unsigned char>(c));
        return;
    }
    unsigned char raw[16] = {};
    int family = type == TYPE_AAAA ? AF_INET6 : AF_INET;
    inet_pton(family, address.c_str(), raw);
    size_t size = family == AF_INET6 ? 16 : 4;
    put16(m, static_cast<unsigned>(size));
    for (size_t i = 0; i < size; i++)
        put8(m, raw[i]);
}

// The answer to the question in request, carrying address; id and name as given.
message answer(const options &o, const unsigned char *request, uint16_t id, const std::string &name,
               uint16_t type, uint16_t klass, const std::string &address, bool ours)
{
    message m;
    put16(m, id);
    unsigned flags = 0x8000 | (request[2] & 0x01) << 8;
    if (!ours)
        flags |= RCODE_REFUSED;
    if (o.behaviour == "truncated")
        flags |= 0x0200;
    put16(m, flags);
    put16(m, 1);
    int records = !ours ? 0 : o.behaviour == "second-answer" || o.client_subnet ? 2 : 1;
    put16(m, static_cast<unsigned>(records));
    put16(m, 0);
    put16(m, 0);
    put_name(m, name);
    put16(m, type);
    put16(m, klass);
    if (!ours)
        return m;
    if (o.client_subnet)
        put_record(m, type, klass, "", "edns0-client-subnet " + o.decoy + "/24");
    put_record(m, type, klass, address, address);
    if (o.behaviour == "second-answer")
        put_record(m, type, klass, o.decoy, o.decoy);
    // The last record claims more data than the message holds: the high byte of its length.
    size_t data_size = type == TYPE_TXT ? address.size() + 1 : type == TYPE_AAAA ? 16 : 4;
    if (o.behaviour == "malformed")
        m.bytes[m.size - data_size - 2] = 0x7F;
    return m;
}

void capture(const options &o, const std::string &name, uint16_t type, uint16_t klass)
{
    if (o.capture.empty())
        return;
    FILE *file = fopen(o.capture.c_str(), "a");
    if (file == nullptr)
        return;
    fprintf(file, "%u %u %s\n", type, klass, name.c_str());
    fclose(file);
}

void send_to(int fd, const message &m, const struct sockaddr_storage &peer, socklen_t size)
{
    if (sendto(fd, m.bytes, m.size, 0, reinterpret_cast<const struct sockaddr *>(&peer), size) < 0)
        fprintf(stderr, "kelvra-dns-sim: sendto: %s\n", strerror(errno));
}

void serve_one(int fd, int family, const options &o)
{
    unsigned char request[MESSAGE_SIZE];
    struct sockaddr_storage peer;
    socklen_t peer_size = sizeof peer;
    ssize_t n = recvfrom(fd, request, sizeof request, 0, reinterpret_cast<struct sockaddr *>(&peer),
                         &peer_size);
    std::string name;
    uint16_t type = 0;
    uint16_t klass = 0;
    if (n < 0 || !read_question(request, static_cast<size_t>(n), name, type, klass))
        return;
    capture(o, name, type, klass);
    if (o.behaviour == "silent")
        return;
    bool ours = false;
    for (const service_question &q : service_questions)
        if (o.service == q.service && strcasecmp(name.c_str(), q.name) == 0 && klass == q.klass)
            ours = o.service == "opendns" ? type == TYPE_A || type == TYPE_AAAA : type == TYPE_TXT;
    uint16_t id = static_cast<uint16_t>((request[0] << 8) | request[1]);
    if (ours && o.behaviour == "wrong-id")
        send_to(fd,
                answer(o, request, static_cast<uint16_t>(id ^ 0x5A5A), name, type, klass, o.decoy,
                       true),
                peer, peer_size);
    if (ours && o.behaviour == "wrong-question")
        send_to(fd, answer(o, request, id, "myip.other.example", type, klass, o.decoy, true), peer,
                peer_size);
    if (ours && o.behaviour == "other-port") {
        int other = socket(family, SOCK_DGRAM, 0);
        if (other >= 0) {
            send_to(other, answer(o, request, id, name, type, klass, o.decoy, true), peer,
                    peer_size);
            close(other);
        }
    }
    send_to(fd, answer(o, request, id, name, type, klass, o.address, ours), peer, peer_size);
}

bool open_socket(const options &o, int &fd, int &family, int &port)
{
    size_t colon = o.listen.rfind(':');
    if (colon == std::string::npos)
        return false;
    std::string host = o.listen.substr(0, colon);
    port = atoi(o.listen.c_str() + colon + 1);
    struct sockaddr_storage address = {};
    socklen_t size = 0;
    auto *v4 = reinterpret_cast<struct sockaddr_in *>(&address);
    auto *v6 = reinterpret_cast<struct sockaddr_in6 *>(&address);
    if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
        family = AF_INET;
        v4->sin_family = AF_INET;
        v4->sin_port = htons(static_cast<uint16_t>(port));
        size = sizeof *v4;
    } else if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
        family = AF_INET6;
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<uint16_t>(port));
        size = sizeof *v6;
    } else {
        return false;
    }
    fd = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || bind(fd, reinterpret_cast<struct sockaddr *>(&address), size) != 0)
        return false;
    socklen_t bound_size = sizeof address;
    if (getsockname(fd, reinterpret_cast<struct sockaddr *>(&address), &bound_size) != 0)
        return false;
    port = ntohs(family == AF_INET ? v4->sin_port : v6->sin6_port);
    return true;
}

bool write_ready(const std::string &path, int port)
{
    if (path.empty())
        return true;
    std::string temp = path + ".tmp";
    FILE *file = fopen(temp.c_str(), "w");
    if (file == nullptr)
        return false;
    bool ok = fprintf(file, "%d\n", port) > 0;
    ok = fclose(file) == 0 && ok;
    // The rename makes the file appear whole to whoever waits for it.
    return ok && rename(temp.c_str(), path.c_str()) == 0;
}

} // namespace

int main(int argc, char **argv)
{
    options o;
    if (!parse_options(argc, argv, o)) {
        fprintf(stderr, "kelvra-dns-sim: --service and --address are needed; see the source's "
                        "head for the options\n");
        return 2;
    }
    signal(SIGTERM, on_stop);
    signal(SIGINT, on_stop);
    int fd = -1;
    int family = AF_INET;
    int port = 0;
    if (!open_socket(o, fd, family, port)) {
        fprintf(stderr, "kelvra-dns-sim: cannot listen on %s: %s\n", o.listen.c_str(),
                strerror(errno));
        return 1;
    }
    if (!write_ready(o.ready, port)) {
        fprintf(stderr, "kelvra-dns-sim: cannot write %s\n", o.ready.c_str());
        close(fd);
        return 1;
    }
    while (!stop_requested) {
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, POLL_SLICE_MS) > 0)
            serve_one(fd, family, o);
    }
    close(fd);
    return 0;
}
