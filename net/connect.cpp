/*
 * Opens the agent's one TCP connection. connect_to_service() empties the receive buffer, has
 * resolve_peer() turn the host into an address of a permitted family, settles the port and
 * connects under the watchdog. The other two entries only supply a service name, and
 * connect_secure() goes on to the TLS handshake. The socket stays in active_socket, where the send
 * and receive code and the Monitor Thread find it, so a former connection must be closed before a
 * new one is opened.
 */
#include "net/connect.h"

#include "log/log.h"
#include "net/net_state.h"
#include "platform/sock.h"
#include "platform/watch_state.h"
#include "tls/tls.h"

#include <arpa/inet.h>
#include <cinttypes>
#include <cstring>

// IPv4 alone until it is set, so by default no IPv6 record is ever asked for.
int32_t connect_families = FAMILIES_IPV4;

namespace
{

// Drops what an earlier connection left unread. sogets() serves buffered bytes before it looks at
// the socket, so without this the old answer's tail would be read as the start of the new one.
void clear_receive_state()
{
    memset(receive_buffer, 0, sizeof receive_buffer);
    receive_pos = 0;
    receive_limit = 0;
}

// Logs why connect() failed and, for an unreachable, refusing or timed-out host, also notes the
// kind of failure. It reads the handle from active_socket, so it has to run before that is set
// back to -1.
void log_connect_failure(int code, const char *host, int32_t port, const void *address)
{
    int32_t handle = active_socket;
    switch (code) {
    case plat::SOCEADDRNOTAVAIL:
    case plat::SOCENETUNREACH:
    case plat::SOCEHOSTUNREACH:
        note_exchange_failure(EXCHANGE_UNREACHABLE);
        log_format(0, "*** ERROR in connect_socket() - \"%s\" is unreachable at this time.", host);
        break;
    case plat::SOCEAFNOSUPPORT:
        log_format(0,
                   "*** ERROR in connect_socket() - \"%s\" does not support internet addressing.",
                   host);
        break;
    case plat::SOCEALREADY:
        log_format(0, "*** ERROR in connect_socket() - Socket %d in use by another process.",
                   handle);
        break;
    case plat::SOCENOTSOCK:
        log_format(0, "*** ERROR in connect_socket() - Invalid socket number: %d.", handle);
        break;
    case plat::SOCECONNREFUSED:
        note_exchange_failure(EXCHANGE_CONNECTION_REFUSED);
        log_format(0,
                   "*** ERROR in connect_socket() - \"%s\" is not accepting connections at this "
                   "time.",
                   host);
        break;
    case plat::SOCEFAULT:
        log_format(0,
                   "*** ERROR in connect_socket() - Invalid sockaddr_in structure, address "
                   "%08" PRIXPTR ".",
                   reinterpret_cast<uintptr_t>(address));
        break;
    case plat::SOCEISCONN:
        log_format(0, "*** ERROR in connect_socket() - Socket %d is already connected.", handle);
        break;
    case plat::SOCETIMEDOUT:
        note_exchange_failure(EXCHANGE_TIMED_OUT);
        log_message(0, "*** ERROR in connect_socket() - connection timed out.");
        break;
    case plat::SOCENOBUFS:
        log_message(0, "*** ERROR in connect_socket() - no buffer space available.");
        break;
    case plat::SOCEOPNOTSUPP:
        log_format(0, "*** ERROR in connect_socket() - socket %d does not support connect().",
                   handle);
        break;
    default:
        log_format(0, "*** ERROR %d in connect_socket() connecting to \"%s\" using port %d.", code,
                   host, port);
        break;
    }
}

} // namespace

// Makes one pass for each permitted family: the host is first read as a literal of that family,
// and its records are asked for only if it is a literal of neither. With FAMILIES_IPV6_THEN_IPV4
// an IPv4 literal fails the first pass without a lookup and is taken in the second; with
// FAMILIES_IPV6 alone it ends in failure. The port is left for the caller to fill in.
bool resolve_peer(const char *host, struct sockaddr_storage *peer, char *text, size_t text_size)
{
    int first = connect_families == FAMILIES_IPV6 || connect_families == FAMILIES_IPV6_THEN_IPV4
                    ? AF_INET6
                    : AF_INET;
    // AF_UNSPEC stands for "no second family" and ends the loop below.
    int second = connect_families == FAMILIES_IPV4_THEN_IPV6   ? AF_INET6
                 : connect_families == FAMILIES_IPV6_THEN_IPV4 ? AF_INET
                                                               : AF_UNSPEC;
    memset(peer, 0, sizeof *peer);
    struct sockaddr_in *v4 = reinterpret_cast<struct sockaddr_in *>(peer);
    struct sockaddr_in6 *v6 = reinterpret_cast<struct sockaddr_in6 *>(peer);
    struct in6_addr literal6;
    // Settled for both families before the loop, so that the IPv6 pass does not hand an IPv4
    // literal to the resolver as a name, or the other way round.
    bool literal =
        plat::inet_addr(host) != INADDR_NONE || inet_pton(AF_INET6, host, &literal6) == 1;
    const int families[] = {first, second};
    for (int family : families) {
        if (family == AF_UNSPEC)
            break;
        void *address = family == AF_INET6 ? static_cast<void *>(&v6->sin6_addr)
                                           : static_cast<void *>(&v4->sin_addr);
        bool found = false;
        if (family == AF_INET) {
            v4->sin_addr.s_addr = plat::inet_addr(host);
            found = v4->sin_addr.s_addr != INADDR_NONE;
        } else {
            found = inet_pton(AF_INET6, host, address) == 1;
        }
        if (!found && !literal) {
            struct plat::hostent *entry = plat::gethostbyname2(host, family);
            size_t length = family == AF_INET6 ? sizeof v6->sin6_addr : sizeof v4->sin_addr;
            // The length must match the address field exactly, or the copy below could overrun it.
            // Only the first record is used: when connecting to it fails, neither the host's other
            // records nor the second family is tried.
            found = entry != nullptr && entry->h_addrtype == family &&
                    entry->h_length == static_cast<int>(length) && entry->h_addr_list[0] != nullptr;
            if (found)
                memcpy(address, entry->h_addr_list[0], length);
        }
        if (found) {
            peer->ss_family = static_cast<sa_family_t>(family);
            return plat::address_text(family, address, text, text_size);
        }
    }
    note_exchange_failure(EXCHANGE_NO_DNS_RECORD);
    if (connect_families == FAMILIES_IPV6)
        log_format(0, "*** ERROR in connect_socket() - no IPv6 (AAAA) record for \"%s\".", host);
    else
        log_format(0, "*** ERROR in connect_socket() - no DNS record for \"%s\".", host);
    return false;
}

int32_t connect_to_service(const char *host, int32_t port, const char *service_name,
                           const char *protocol_name)
{
    log_format(1, "Attempting to connect with \"%s\" using port %d.", host, port);
    clear_receive_state();

    struct sockaddr_storage peer;
    char address_text[INET6_ADDRSTRLEN];
    if (!resolve_peer(host, &peer, address_text, sizeof address_text))
        return 0;
    log_format(1, "Host name \"%s\" translated to \"%s\".", host, address_text);

    uint16_t port_network_order;
    // A given port is swapped into network order, so 443 (0x01BB) is stored as 0xBB01. Only the
    // low 16 bits count.
    if (port != 0) {
        port_network_order = plat::bswap(static_cast<uint16_t>(port & 0xFFFF));
    } else {
        struct plat::servent *service = plat::getservbyname(service_name, "tcp");
        if (service == nullptr) {
            log_format(0, "*** ERROR %d in connect_socket() determining port for %s.",
                       plat::sock_errno(), protocol_name);
            return 0;
        }
        // Already in network order, as getservbyname() returns it, so it must not be swapped
        // again.
        port_network_order = static_cast<uint16_t>(service->s_port & 0xFFFF);
    }
    socklen_t peer_size;
    if (peer.ss_family == AF_INET6) {
        reinterpret_cast<struct sockaddr_in6 *>(&peer)->sin6_port = port_network_order;
        peer_size = sizeof(struct sockaddr_in6);
    } else {
        reinterpret_cast<struct sockaddr_in *>(&peer)->sin_port = port_network_order;
        peer_size = sizeof(struct sockaddr_in);
    }

    // Stored before connect() is called, because the Monitor Thread cancels whatever handle it
    // finds in active_socket when the countdown runs out.
    active_socket = plat::socket(peer.ss_family, SOCK_STREAM, 0);
    if (active_socket == -1) {
        log_format(0, "*** ERROR %d in connect_socket() attempting to allocate a socket.",
                   plat::sock_errno());
        return 0;
    }
    log_format(1, "Socket number %d allocated.", active_socket.load());

    // Bounds a connect() that gets no answer: at the end of the countdown the Monitor Thread
    // cancels the call. Disarmed straight after, so the countdown cannot run on into work that is
    // not a socket call.
    arm_watchdog();
    int result = plat::connect(active_socket, reinterpret_cast<struct sockaddr *>(&peer),
                               static_cast<int>(peer_size));
    disarm_watchdog();

    if (result == 0) {
        // Swapped back for the log, which thus shows the real port even when it came from the
        // service name.
        log_format(1, "Connected to \"%s\" port %d.", host, plat::bswap(port_network_order));
        return 1;
    }
    // The error is read and logged before the close, which could replace it and after which the
    // handle is gone.
    log_connect_failure(plat::sock_errno(), host, port, &peer);
    plat::soclose(active_socket);
    active_socket = -1;
    return 0;
}

int32_t connect_socket(const char *host, int32_t port)
{
    return connect_to_service(host, port, "www-http", "HTTP");
}

int32_t connect_secure(const char *host, int32_t port)
{
    if (connect_to_service(host, port, "https", "HTTPS") == 0)
        return 0;
    return tls_handshake(host);
}
