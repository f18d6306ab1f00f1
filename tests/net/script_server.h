#pragma once

// A one-connection TCP server on 127.0.0.1 that plays a fixed script against the agent's side.

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace nettest
{

enum class action {
    read_request, // until the blank line that ends a request
    read_bytes,   // exactly count bytes
    send,         // the bytes, all of them
    sleep,        // count milliseconds, reading nothing
    stall,        // read nothing until the client closes, at most count milliseconds
    hold,         // read nothing until the test calls release(), at most count milliseconds
    drain,        // read until the client closes, at most count milliseconds
    close,        // orderly close
    reset,        // close with SO_LINGER 0, so the client gets a reset
};

struct step {
    action what;
    std::string bytes;
    int count;
};

inline step read_request()
{
    return {action::read_request, "", 0};
}
inline step read_bytes(int count)
{
    return {action::read_bytes, "", count};
}
inline step send_bytes(std::string bytes)
{
    return {action::send, std::move(bytes), 0};
}
inline step sleep_ms(int ms)
{
    return {action::sleep, "", ms};
}
inline step stall(int max_ms)
{
    return {action::stall, "", max_ms};
}
inline step hold(int max_ms)
{
    return {action::hold, "", max_ms};
}
inline step drain(int max_ms)
{
    return {action::drain, "", max_ms};
}
inline step close_orderly()
{
    return {action::close, "", 0};
}
inline step reset()
{
    return {action::reset, "", 0};
}

struct server_options {
    uint16_t port = 0;                 // 0 for any free port
    int receive_buffer = 0;            // SO_RCVBUF of the accepted socket, 0 to leave it
    const char *address = "127.0.0.1"; // a loopback address, IPv4 or IPv6
};

constexpr int ACCEPT_WAIT_MS = 10000;
constexpr int READ_WAIT_MS = 10000;
constexpr int READ_CHUNK = 65536;

class script_server
{
  public:
    explicit script_server(std::vector<step> script, server_options options = server_options())
        : script_(std::move(script)), options_(options)
    {
    }

    ~script_server()
    {
        stop();
    }

    script_server(const script_server &) = delete;
    script_server &operator=(const script_server &) = delete;

    // Binds and listens; the script runs on its own thread from here on. "" or what failed.
    std::string start()
    {
        if (pipe2(stop_pipe_, O_CLOEXEC) != 0 || pipe2(release_pipe_, O_CLOEXEC) != 0)
            return std::string("pipe: ") + strerror(errno);
        // An address with a colon is an IPv6 one.
        bool v6 = strchr(options_.address, ':') != nullptr;
        listener_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (listener_ < 0)
            return std::string("socket: ") + strerror(errno);
        int one = 1;
        setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (options_.receive_buffer > 0 &&
            setsockopt(listener_, SOL_SOCKET, SO_RCVBUF, &options_.receive_buffer,
                       sizeof options_.receive_buffer) != 0)
            return std::string("SO_RCVBUF: ") + strerror(errno);
        struct sockaddr_storage address = {};
        struct sockaddr_in *v4_address = reinterpret_cast<struct sockaddr_in *>(&address);
        struct sockaddr_in6 *v6_address = reinterpret_cast<struct sockaddr_in6 *>(&address);
        socklen_t size = v6 ? sizeof *v6_address : sizeof *v4_address;
        address.ss_family = v6 ? AF_INET6 : AF_INET;
        if (v6)
            v6_address->sin6_port = htons(options_.port);
        else
            v4_address->sin_port = htons(options_.port);
        if (inet_pton(address.ss_family, options_.address,
                      v6 ? static_cast<void *>(&v6_address->sin6_addr)
                         : static_cast<void *>(&v4_address->sin_addr)) != 1)
            return std::string("not an address: ") + options_.address;
        if (bind(listener_, reinterpret_cast<struct sockaddr *>(&address), size) != 0)
            return std::string("bind: ") + strerror(errno);
        if (listen(listener_, 1) != 0)
            return std::string("listen: ") + strerror(errno);
        if (getsockname(listener_, reinterpret_cast<struct sockaddr *>(&address), &size) != 0)
            return std::string("getsockname: ") + strerror(errno);
        port_ = ntohs(v6 ? v6_address->sin6_port : v4_address->sin_port);
        worker_ = std::thread([this] { run(); });
        return "";
    }

    uint16_t port() const
    {
        return port_;
    }

    // Waits for the script to end; what the server saw is readable afterwards.
    void finish()
    {
        if (worker_.joinable())
            worker_.join();
    }

    // Ends a hold step, or lets the next one pass at once.
    void release()
    {
        ssize_t ignored = write(release_pipe_[1], "x", 1);
        (void)ignored;
    }

    // Cuts every wait of the script short, then waits for it.
    void stop()
    {
        if (stop_pipe_[1] >= 0 && worker_.joinable()) {
            ssize_t ignored = write(stop_pipe_[1], "x", 1);
            (void)ignored;
        }
        finish();
        for (int *fd : {&connection_, &listener_, &stop_pipe_[0], &stop_pipe_[1], &release_pipe_[0],
                        &release_pipe_[1]}) {
            if (*fd >= 0)
                ::close(*fd);
            *fd = -1;
        }
    }

    int accepted() const
    {
        return accepted_;
    }
    const std::string &received() const
    {
        return received_;
    }
    // The first thing that went wrong on the server's side, "" when the script ran through.
    const std::string &trouble() const
    {
        return trouble_;
    }

  private:
    using clock = std::chrono::steady_clock;

    // 1 when fd is ready, 0 when the time ran out, -1 when stopped or failed.
    int wait_for(int fd, short events, int ms)
    {
        struct pollfd fds[2] = {{fd, events, 0}, {stop_pipe_[0], POLLIN, 0}};
        int n;
        do
            n = poll(fds, 2, ms);
        while (n < 0 && errno == EINTR);
        if (n < 0 || fds[1].revents != 0)
            return -1;
        return n == 0 ? 0 : 1;
    }

    int remaining_ms(clock::time_point deadline)
    {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
        return left.count() > 0 ? static_cast<int>(left.count()) : 0;
    }

    // Reads what is there into received_; the count, 0 at end of stream, -1 on failure.
    ssize_t read_some(size_t at_most)
    {
        char chunk[READ_CHUNK];
        size_t want = at_most < sizeof chunk ? at_most : sizeof chunk;
        ssize_t n;
        do
            n = ::recv(connection_, chunk, want, 0);
        while (n < 0 && errno == EINTR);
        if (n > 0)
            received_.append(chunk, static_cast<size_t>(n));
        return n;
    }

    bool note(const std::string &what)
    {
        if (trouble_.empty())
            trouble_ = what;
        return false;
    }

    bool read_until(size_t wanted_size, bool to_blank_line)
    {
        auto deadline = clock::now() + std::chrono::milliseconds(READ_WAIT_MS);
        for (;;) {
            if (to_blank_line && received_.find("\r\n\r\n") != std::string::npos)
                return true;
            if (!to_blank_line && received_.size() >= wanted_size)
                return true;
            if (wait_for(connection_, POLLIN, remaining_ms(deadline)) <= 0)
                return note("timed out or stopped while reading");
            size_t want = to_blank_line ? READ_CHUNK : wanted_size - received_.size();
            ssize_t n = read_some(want);
            if (n == 0)
                return note("client closed while the server was reading");
            if (n < 0)
                return note(std::string("recv: ") + strerror(errno));
        }
    }

    bool play(const step &s)
    {
        switch (s.what) {
        case action::read_request:
            return read_until(0, true);
        case action::read_bytes:
            return read_until(received_.size() + static_cast<size_t>(s.count), false);
        case action::send: {
            size_t done = 0;
            while (done < s.bytes.size()) {
                ssize_t n =
                    ::send(connection_, s.bytes.data() + done, s.bytes.size() - done, MSG_NOSIGNAL);
                if (n < 0 && errno == EINTR)
                    continue;
                if (n < 0)
                    return note(std::string("send: ") + strerror(errno));
                done += static_cast<size_t>(n);
            }
            return true;
        }
        case action::sleep:
            return wait_for(stop_pipe_[0], POLLIN, s.count) == 0 || note("stopped while asleep");
        case action::stall:
            // POLLRDHUP alone: data the client sends stays unread.
            return wait_for(connection_, POLLRDHUP, s.count) >= 0 || note("stopped in a stall");
        case action::hold:
            return wait_for(release_pipe_[0], POLLIN, s.count) >= 0 || note("stopped in a hold");
        case action::drain: {
            auto deadline = clock::now() + std::chrono::milliseconds(s.count);
            for (;;) {
                if (wait_for(connection_, POLLIN, remaining_ms(deadline)) <= 0)
                    return note("the client did not close while the server drained");
                ssize_t n = read_some(READ_CHUNK);
                if (n == 0)
                    return true;
                if (n < 0)
                    return note(std::string("recv while draining: ") + strerror(errno));
            }
        }
        case action::close:
            ::close(connection_);
            connection_ = -1;
            return true;
        case action::reset: {
            struct linger abort_close = {1, 0};
            setsockopt(connection_, SOL_SOCKET, SO_LINGER, &abort_close, sizeof abort_close);
            ::close(connection_);
            connection_ = -1;
            return true;
        }
        }
        return note("unknown step");
    }

    void run()
    {
        if (wait_for(listener_, POLLIN, ACCEPT_WAIT_MS) <= 0) {
            note("no connection came");
            return;
        }
        connection_ = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection_ < 0) {
            note(std::string("accept: ") + strerror(errno));
            return;
        }
        accepted_ = 1;
        for (const step &s : script_)
            if (!play(s))
                return;
    }

    std::vector<step> script_;
    server_options options_;
    int stop_pipe_[2] = {-1, -1};
    int release_pipe_[2] = {-1, -1};
    int listener_ = -1;
    int connection_ = -1;
    uint16_t port_ = 0;
    int accepted_ = 0;
    std::string received_;
    std::string trouble_;
    std::thread worker_;
};

} // namespace nettest
