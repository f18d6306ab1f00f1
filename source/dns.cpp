/*
 * Learns the public address by asking a DNS service over UDP what address the question came from.
 * dns_check() picks the question and the servers, then ask_once() sends it and waits until an
 * answer to it arrives or time runs out. Only silence leads to a second asking; an answer or a
 * local failure settles the matter. The socket lives in the shared active_socket, so one question
 * is under way at a time, and each way out of ask_once() after a successful send closes it. A
 * publishable address ends up in current_address or current_address6.
 */
#include "source/dns.h"

#include "http/address_rule.h"
#include "log/log.h"
#include "net/connect.h"
#include "platform/sock.h"
#include "platform/watch_state.h"
#include "settings/last_address.h"
#include "settings/last_address6.h"
#include "source/dns_answer.h"

#include <arpa/inet.h>
#include <cstring>
#include <ctime>
#include <sys/random.h>

namespace
{

constexpr uint16_t DNS_PORT = 53;
constexpr int ASKINGS = 2;
constexpr int SERVERS_PER_FAMILY = 2;
// Nothing that is ours came within the wait.
constexpr int ASK_SILENT = -1;
// The asking failed before or while it waited, after saying why.
constexpr int ASK_FAILED = -2;

// What each service is asked, and of which servers by default; the repeat goes to the second
// server where the service has one.
struct service_plan {
    const char *name;
    uint16_t type4;
    uint16_t type6;
    uint16_t klass;
    const char *servers4[SERVERS_PER_FAMILY];
    const char *servers6[SERVERS_PER_FAMILY];
};

// In the order of dns_service.
const service_plan services[] = {
    {"myip.opendns.com",
     DNS_TYPE_A,
     DNS_TYPE_AAAA,
     DNS_CLASS_IN,
     {"resolver1.opendns.com", nullptr},
     {"resolver1.ipv6-sandbox.opendns.com", nullptr}},
    {"o-o.myaddr.l.google.com",
     DNS_TYPE_TXT,
     DNS_TYPE_TXT,
     DNS_CLASS_IN,
     {"ns1.google.com", nullptr},
     {"ns1.google.com", nullptr}},
    {"whoami.cloudflare",
     DNS_TYPE_TXT,
     DNS_TYPE_TXT,
     DNS_CLASS_CH,
     {"1.1.1.1", "1.0.0.1"},
     {"2606:4700:4700::1111", "2606:4700:4700::1001"}},
};

long milliseconds_now()
{
    // The monotonic clock does not jump when the system time is set, so a wait measured with it
    // keeps its length.
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

void close_question_socket()
{
    plat::soclose(active_socket);
    // The shared variable goes back to -1, the value that stands for no socket, so a closed
    // descriptor number is not used again.
    active_socket = -1;
}

// A fresh random ID for each asking, so an answer cannot be guessed from the one before.
bool random_id(uint16_t *id)
{
    // A short count is refused like an error, since part of the ID would then not be random.
    if (getrandom(id, sizeof *id, 0) == static_cast<ssize_t>(sizeof *id))
        return true;
    log_message(0, "*** ERROR in dns_check() - no random ID for the question can be had.");
    return false;
}

// Opens the question's socket to the server's port 53, connected so that it takes datagrams
// from that address and port alone, and sends the question.
bool send_question(const char *server, const unsigned char *question, size_t size)
{
    // Large enough for either family; resolve_peer() decides which one it holds, and the port
    // field and the size given to connect() follow from ss_family.
    struct sockaddr_storage peer;
    char text[INET6_ADDRSTRLEN];
    if (!resolve_peer(server, &peer, text, sizeof text))
        return false;
    socklen_t peer_size = sizeof(struct sockaddr_in);
    if (peer.ss_family == AF_INET6) {
        reinterpret_cast<struct sockaddr_in6 *>(&peer)->sin6_port = htons(DNS_PORT);
        peer_size = sizeof(struct sockaddr_in6);
    } else {
        reinterpret_cast<struct sockaddr_in *>(&peer)->sin_port = htons(DNS_PORT);
    }
    log_format(1, "Asking \"%s\" (%s) port %d over UDP.", server, text, DNS_PORT);
    active_socket = plat::socket(peer.ss_family, SOCK_DGRAM, 0);
    if (active_socket == -1) {
        log_format(0, "*** ERROR %d in dns_check() attempting to allocate a socket.",
                   plat::sock_errno());
        return false;
    }
    // connect() on a UDP socket sends nothing and only fixes the peer, so send() needs no address.
    // A question sent in part counts as a failure.
    if (plat::connect(active_socket, reinterpret_cast<struct sockaddr *>(&peer),
                      static_cast<int>(peer_size)) != 0 ||
        plat::send(active_socket, reinterpret_cast<const char *>(question), static_cast<int>(size),
                   0) != static_cast<int>(size)) {
        // The error number is read before the socket is closed, as closing may replace it.
        log_format(0, "*** ERROR %d in dns_check() sending the question to \"%s\".",
                   plat::sock_errno(), server);
        close_question_socket();
        return false;
    }
    return true;
}

// One asking and the wait for its answer: the reading of the answer that is ours, ASK_SILENT,
// or ASK_FAILED.
int ask_once(const char *server, const dns_question &q, bool ipv6, char *address, size_t size)
{
    unsigned char question[DNS_MESSAGE_SIZE];
    // Built anew for each asking, because q carries a new ID each time.
    size_t question_size = build_dns_question(q, question);
    if (question_size == 0 || !send_question(server, question, question_size))
        return ASK_FAILED;
    // One byte more than a message may hold, so an answer too long is seen to be.
    unsigned char answer[DNS_MESSAGE_SIZE + 1];
    // The end of the wait is fixed once. Each pass waits only for what is left, so a stream of
    // foreign datagrams cannot prolong it: after one that arrives 2 seconds in, the next wait is 2
    // seconds shorter.
    long until = milliseconds_now() + DNS_WAIT_SECONDS * 1000;
    for (long left = DNS_WAIT_SECONDS * 1000; left > 0; left = until - milliseconds_now()) {
        // The watchdog covers the blocking receive alone and is armed again for each pass.
        arm_watchdog();
        int n = plat::recv_within(active_socket, reinterpret_cast<char *>(answer), sizeof answer,
                                  static_cast<int>(left));
        disarm_watchdog();
        // A timeout is silence, not an error: it leaves the loop for ASK_SILENT, which permits
        // another asking.
        if (n < 0 && plat::sock_errno() == plat::SOCETIMEDOUT)
            break;
        if (n < 0) {
            int code = plat::sock_errno();
            // On a connected UDP socket this error means that the host answered an earlier
            // datagram with "port unreachable".
            if (code == plat::SOCECONNREFUSED)
                note_exchange_failure(EXCHANGE_CONNECTION_REFUSED);
            log_format(0, "*** ERROR %d in dns_check() waiting for the answer from \"%s\".", code,
                       server);
            close_question_socket();
            return ASK_FAILED;
        }
        // A datagram that fills the extra byte is over the limit and is refused without being
        // parsed, since its end may have been cut off.
        dns_reading reading = n > DNS_MESSAGE_SIZE ? DNS_MALFORMED
                                                   : read_dns_answer(answer, static_cast<size_t>(n),
                                                                     q, ipv6, address, size);
        // Whatever belongs to the question ends the wait, a malformed or truncated answer
        // included. Only a foreign datagram lets the loop go on, as the real answer may still
        // come.
        if (reading != DNS_NOT_OURS) {
            close_question_socket();
            return reading;
        }
        log_format(1, "A datagram from \"%s\" that answers no question of ours is passed over.",
                   server);
    }
    log_format(1, "No answer from \"%s\" within %d seconds.", server, DNS_WAIT_SECONDS);
    close_question_socket();
    return ASK_SILENT;
}

// The answer's address becomes the family's, as a page's would, when it may be published.
bool take_address(bool ipv6, const char *address)
{
    if (ipv6)
        log_format(0, "IPv6 Address = %s", address);
    else
        log_format(0, "IP Address = %s", address);
    // The address is logged before this test, so the log shows one that is then refused, and the
    // family's current address stays as it was.
    if (!may_publish_address(address))
        return false;
    if (ipv6)
        copy_text(current_address6, sizeof current_address6, address);
    else
        copy_text(current_address, sizeof current_address, address);
    return true;
}

void log_refused_answer(int reading, const char *server)
{
    if (reading == DNS_NO_ADDRESS) {
        note_exchange_failure(EXCHANGE_DNS_NO_ADDRESS);
        log_format(0, "*** ERROR in dns_check() - the answer from \"%s\" holds no address.",
                   server);
        return;
    }
    note_exchange_failure(EXCHANGE_DNS_REFUSED_ANSWER);
    // Readings without a wording of their own fall to "is malformed", so a new kind of refusal
    // needs its case here.
    const char *why = reading == DNS_TRUNCATED ? "was truncated"
                      : reading == DNS_SEVERAL ? "gives more than one address"
                                               : "is malformed";
    log_format(0, "*** ERROR in dns_check() - the answer from \"%s\" %s; it is refused.", server,
               why);
}

} // namespace

// Runs one exchange from begin_exchange() to end_exchange() and hands its failure to the caller
// through result; the address itself travels in the shared current address.
void dns_check(const source_spec &spec, bool ipv6, source_result &result)
{
    const service_plan &plan = services[spec.service];
    const char *const *defaults = ipv6 ? plan.servers6 : plan.servers4;
    // The pointers are copied so that a server named in the source can replace them without
    // touching the table. It replaces both, so the repeat does not fall back on the service's own
    // server.
    const char *servers[SERVERS_PER_FAMILY] = {defaults[0], defaults[1]};
    if (spec.host[0] != '\0') {
        servers[0] = spec.host;
        servers[1] = nullptr;
    }
    // The ID of 0 only holds the place until random_id() fills it before each asking.
    dns_question q = {0, plan.name, ipv6 ? plan.type6 : plan.type4, plan.klass};
    char address[INET6_ADDRSTRLEN] = "";
    const char *server = servers[0];
    begin_exchange(server);
    // This variable holds both dns_reading values and the ASK_ constants, so the two sets must not
    // overlap. Starting from ASK_SILENT lets the loop begin.
    int reading = ASK_SILENT;
    // Clearing run_flag prevents a further asking.
    for (int asking = 0; asking < ASKINGS && reading == ASK_SILENT && run_flag != 0; asking++) {
        server = asking > 0 && servers[1] != nullptr ? servers[1] : servers[0];
        reading =
            random_id(&q.id) ? ask_once(server, q, ipv6, address, sizeof address) : ASK_FAILED;
    }
    if (reading == ASK_SILENT) {
        note_exchange_failure(EXCHANGE_DNS_SILENT);
        log_format(0,
                   "*** ERROR in dns_check() - no answer from \"%s\" within %d seconds, asked "
                   "twice.",
                   server, DNS_WAIT_SECONDS);
    } else if (reading == DNS_ADDRESS) {
        // An address that may not be published counts as no address at all, so the exchange still
        // ends with a failure noted.
        if (!take_address(ipv6, address))
            note_exchange_failure(EXCHANGE_DNS_NO_ADDRESS);
    } else if (reading != ASK_FAILED) {
        // ASK_FAILED does not come here, as its cause was dealt with where it arose; what remains
        // is an answer that arrived but cannot be used.
        log_refused_answer(reading, server);
    }
    end_exchange();
    result.failure = exchange_failure;
}
