#include "net/connect.h"

#include "log/log.h"
#include "net/net_state.h"
#include "platform/sock.h"

#include <cinttypes>
#include <cstring>

namespace
{

void clear_receive_state()
{
    memset(receive_buffer, 0, sizeof receive_buffer);
    receive_pos = 0;
    receive_limit = 0;
}

void log_connect_failure(int code, const char *host, int32_t port,
                         const struct sockaddr_in *address)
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

int32_t connect_to_service(const char *host, int32_t port, const char *service_name,
                           const char *protocol_name)
{
    log_format(1, "Attempting to connect with \"%s\" using port %d.", host, port);
    clear_receive_state();

    uint32_t address = plat::inet_addr(host);
    if (address == INADDR_NONE) {
        struct plat::hostent *entry = plat::gethostbyname(host);
        if (entry == nullptr || entry->h_length != 4 || entry->h_addr_list[0] == nullptr) {
            note_exchange_failure(EXCHANGE_NO_DNS_RECORD);
            log_format(0, "*** ERROR in connect_socket() - no DNS record for \"%s\".", host);
            return 0;
        }
        memcpy(&address, entry->h_addr_list[0], sizeof address);
    }

    struct sockaddr_in socket_address;
    memset(&socket_address, 0, sizeof socket_address);
    socket_address.sin_family = AF_INET;
    socket_address.sin_addr.s_addr = address;
    const unsigned char *octets = reinterpret_cast<const unsigned char *>(&address);
    log_format(1, "Host name \"%s\" translated to \"%d.%d.%d.%d\".", host, octets[0], octets[1],
               octets[2], octets[3]);

    if (port != 0) {
        socket_address.sin_port = plat::bswap(static_cast<uint16_t>(port & 0xFFFF));
    } else {
        struct plat::servent *service = plat::getservbyname(service_name, "tcp");
        if (service == nullptr) {
            log_format(0, "*** ERROR %d in connect_socket() determining port for %s.",
                       plat::sock_errno(), protocol_name);
            return 0;
        }
        socket_address.sin_port = static_cast<uint16_t>(service->s_port & 0xFFFF);
    }

    active_socket = plat::socket(AF_INET, SOCK_STREAM, 0);
    if (active_socket == -1) {
        log_format(0, "*** ERROR %d in connect_socket() attempting to allocate a socket.",
                   plat::sock_errno());
        return 0;
    }
    log_format(1, "Socket number %d allocated.", active_socket.load());

    arm_watchdog();
    int result = plat::connect(active_socket, reinterpret_cast<struct sockaddr *>(&socket_address),
                               static_cast<int>(sizeof socket_address));
    disarm_watchdog();

    if (result == 0) {
        log_format(1, "Connected to \"%s\" port %d.", host, plat::bswap(socket_address.sin_port));
        return 1;
    }
    log_connect_failure(plat::sock_errno(), host, port, &socket_address);
    plat::soclose(active_socket);
    active_socket = -1;
    return 0;
}

int32_t connect_socket(const char *host, int32_t port)
{
    return connect_to_service(host, port, "www-http", "HTTP");
}
