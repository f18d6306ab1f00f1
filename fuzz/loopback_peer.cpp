#include "loopback_peer.h"

#include "fuzz_support.h"
#include "net/connect.h"
#include "platform/watch_state.h"

#include <arpa/inet.h>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace fuzz
{

namespace
{

constexpr int REQUEST_BUFFER_SIZE = 4096;
// Tested before each recv, so the total may pass it by less than one buffer.
constexpr size_t REQUEST_LIMIT = 64 * 1024;

// The lock guards the reply and the offered flag. The listener is set before the thread starts and
// is read without it.
struct peer_state {
    std::mutex lock;
    std::condition_variable changed;
    // Borrowed from the caller, who must keep the bytes alive until finish_peer returns.
    const uint8_t *bytes = nullptr;
    size_t count = 0;
    bool read_request = false;
    bool offered = false;
    int listener = -1;
};

// Never destroyed: its thread still waits on it while the process exits.
peer_state &peer = *new peer_state;

// Reads until the blank line that ends a request, or the client stops sending.
void read_request(int fd)
{
    char buffer[REQUEST_BUFFER_SIZE];
    const char end[] = "\r\n\r\n";
    size_t matched = 0;
    size_t total = 0;
    while (total < REQUEST_LIMIT) {
        ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        total += static_cast<size_t>(n);
        for (ssize_t i = 0; i < n; i++) {
            // The count carries over between recv calls, so an end split across them is still
            // seen. On a mismatch a '\r' counts as a new first character: in "\r\n\r\r\n\r\n" the
            // count goes 1, 2, 3, 1, 2, 3, 4.
            matched = buffer[i] == end[matched] ? matched + 1 : (buffer[i] == '\r' ? 1 : 0);
            if (matched == sizeof end - 1)
                return;
        }
    }
}

// A client that has stopped reading resets the connection; the rest is then dropped.
void send_all(int fd, const uint8_t *bytes, size_t count)
{
    while (count > 0) {
        // Without MSG_NOSIGNAL, writing to a connection the client has reset would raise SIGPIPE
        // and end the whole process.
        ssize_t n = send(fd, bytes, count, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        bytes += n;
        count -= static_cast<size_t>(n);
    }
}

void serve_forever()
{
    for (;;) {
        const uint8_t *bytes;
        size_t count;
        bool request_first;
        {
            std::unique_lock<std::mutex> hold(peer.lock);
            // The condition also covers an offer made before this wait began, whose notification
            // nobody heard.
            peer.changed.wait(hold, [] { return peer.offered; });
            bytes = peer.bytes;
            count = peer.count;
            request_first = peer.read_request;
        }
        // Waits without the lock, on copies of the offer taken above.
        int fd = accept(peer.listener, nullptr, nullptr);
        require(fd >= 0, "the peer accepts the agent's connection");
        if (request_first)
            read_request(fd);
        send_all(fd, bytes, count);
        close(fd);
        {
            // The offer is withdrawn only after the last use of the bytes, which is what lets
            // finish_peer's caller free them.
            std::lock_guard<std::mutex> hold(peer.lock);
            peer.offered = false;
        }
        peer.changed.notify_all();
    }
}

} // namespace

int32_t start_peer()
{
    peer.listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    require(peer.listener >= 0, "the peer's listener can be made");
    struct sockaddr_in address;
    memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    // The port stays 0 from the memset, so the kernel picks a free one, which getsockname reads
    // back below.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    require(bind(peer.listener, reinterpret_cast<struct sockaddr *>(&address), length) == 0,
            "the peer binds 127.0.0.1");
    require(listen(peer.listener, 4) == 0, "the peer listens");
    require(getsockname(peer.listener, reinterpret_cast<struct sockaddr *>(&address), &length) == 0,
            "the peer knows its port");
    std::thread(serve_forever).detach();
    return ntohs(address.sin_port);
}

// Call it only when no earlier offer is pending, since a second one overwrites the first.
void offer_reply(const uint8_t *bytes, size_t count, bool read_request_first)
{
    {
        std::lock_guard<std::mutex> hold(peer.lock);
        peer.bytes = bytes;
        peer.count = count;
        peer.read_request = read_request_first;
        peer.offered = true;
    }
    peer.changed.notify_all();
}

// Returns at once when nothing is offered. After an offer a client must have connected, or the
// thread stays in accept and this waits forever.
void finish_peer()
{
    std::unique_lock<std::mutex> hold(peer.lock);
    peer.changed.wait(hold, [] { return !peer.offered; });
}

void connect_to_peer(int32_t port)
{
    require(connect_socket("127.0.0.1", port) == 1, "the agent connects to the peer");
    // Lingering for zero seconds makes close send a reset, so the connection leaves no TIME_WAIT
    // state and many quick rounds do not use up the local ports.
    struct linger reset_on_close = {1, 0};
    require(setsockopt(active_socket, SOL_SOCKET, SO_LINGER, &reset_on_close,
                       sizeof reset_on_close) == 0,
            "the agent's socket takes SO_LINGER");
}

} // namespace fuzz
