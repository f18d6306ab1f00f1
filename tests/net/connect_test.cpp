/*
 * Drives connect_socket() and connect_to_service() against servers on loopback addresses and
 * checks the return values, the shared connection state such as active_socket and the receive
 * buffer, and the log text. Tests that need port 80, their own host names or an extra address hand
 * a plain function to run_in_private_netns(). That function can't assert for the parent, so it
 * fills a fixed-size outcome struct, which the test then compares along with the log. Set-up
 * failures travel in the struct's trouble field; when it isn't empty, the other results may be
 * plain zeros.
 */
#include "net/connect.h"
#include "net_fixture.h"
#include "platform/sock.h"
#include "script_server.h"

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>

namespace
{

using nettest::joined;
using nettest::script_server;

class ConnectSocket : public nettest::logged_test
{
  protected:
    // A port that is bound but not listening: a connect to it is refused.
    uint16_t refusing_port()
    {
        // Kept in a member so that the socket stays open, and the port stays taken, until
        // TearDown(). Closed any earlier, the port could go to another process that accepts the
        // connect.
        refuser_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof a;
        // The port is still 0 here, which asks the kernel for a free one, so getsockname() is
        // needed to learn its number. A failed step gives 0, which is never the number of a bound
        // port, and the caller tests for it.
        if (refuser_ < 0 || bind(refuser_, reinterpret_cast<struct sockaddr *>(&a), size) != 0 ||
            getsockname(refuser_, reinterpret_cast<struct sockaddr *>(&a), &size) != 0)
            return 0;
        return ntohs(a.sin_port);
    }

    void TearDown() override
    {
        if (refuser_ >= 0)
            close(refuser_);
        nettest::logged_test::TearDown();
    }

    // Fakes what an earlier connection would leave behind. The values are all non-zero, so
    // expect_receive_state_clear() can tell a real reset from state that was zero to begin with.
    void dirty_receive_state()
    {
        memset(receive_buffer, 0xA5, sizeof receive_buffer);
        receive_pos = 17;
        receive_limit = 300;
    }

    void expect_receive_state_clear()
    {
        EXPECT_EQ(receive_pos, 0);
        EXPECT_EQ(receive_limit, 0);
        size_t dirty = 0;
        // Counts first and asserts once, so a dirty buffer gives one failure with a total instead
        // of one for each byte.
        for (unsigned char b : receive_buffer)
            dirty += b != 0;
        EXPECT_EQ(dirty, 0u) << "bytes of an earlier connection are left in receive_buffer";
    }

    // Stays -1 in tests that never call refusing_port(), and TearDown() then has nothing to close.
    int refuser_ = -1;
};

TEST_F(ConnectSocket, ARefusedConnectionIsLoggedAndLeavesNothingOpen)
{
    uint16_t port = refusing_port();
    ASSERT_NE(port, 0);
    // Dirtied before a connect that will fail, because the receive state has to be reset even when
    // no connection comes of it.
    dirty_receive_state();

    EXPECT_EQ(connect_socket("127.0.0.1", port), 0);
    EXPECT_EQ(active_socket.load(), -1);
    EXPECT_EQ(watchdog_seconds.load(), 0);
    expect_receive_state_clear();

    std::vector<std::string> texts = log_texts();
    std::string p = std::to_string(port);
    // An ASSERT, since the lines below index texts[0] to texts[3].
    ASSERT_EQ(texts.size(), 4u) << joined(texts);
    EXPECT_EQ(texts[0], "Attempting to connect with \"127.0.0.1\" using port " + p + ".");
    EXPECT_EQ(texts[1], "Host name \"127.0.0.1\" translated to \"127.0.0.1\".");
    int handle = -1;
    // After the failure active_socket is back to -1, so the number of the socket that was used is
    // read out of its log line.
    ASSERT_EQ(sscanf(texts[2].c_str(), "Socket number %d allocated.", &handle), 1) << texts[2];
    EXPECT_EQ(texts[3], "*** ERROR in connect_socket() - \"127.0.0.1\" is not accepting "
                        "connections at this time.");

    // The handle has to be gone from two layers: EBADF shows that the kernel descriptor is closed,
    // and the -1 from so_cancel() that the platform layer has dropped it. Both checks come before
    // the server below is started, because a new socket could be given the same number.
    errno = 0;
    EXPECT_EQ(fcntl(handle, F_GETFD), -1) << "socket " << handle << " is still open";
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(plat::so_cancel(handle), -1) << "the socket layer still knows the handle";

    // The next call starts afresh.
    script_server server({nettest::stall(5000)});
    ASSERT_EQ(server.start(), "");
    dirty_receive_state();
    EXPECT_EQ(connect_socket("127.0.0.1", server.port()), 1);
    EXPECT_GE(active_socket.load(), 0);
    expect_receive_state_clear();
}

TEST_F(ConnectSocket, ADottedAddressIsConnectedWithItsStepsAtLevelOne)
{
    // The four bytes are the length of the "ping" sent below.
    script_server server({nettest::read_bytes(4), nettest::close_orderly()});
    ASSERT_EQ(server.start(), "");
    dirty_receive_state();

    ASSERT_EQ(connect_socket("127.0.0.1", server.port()), 1);
    int32_t handle = active_socket;
    EXPECT_GE(handle, 0);
    EXPECT_EQ(watchdog_seconds.load(), 0);
    expect_receive_state_clear();
    // Sending on the bare handle shows that active_socket is a connected descriptor that leads to
    // this server. With MSG_NOSIGNAL a broken connection makes send() fail instead of raising
    // SIGPIPE, which would end the test program.
    ASSERT_EQ(send(handle, "ping", 4, MSG_NOSIGNAL), 4);
    server.finish();
    EXPECT_EQ(server.trouble(), "");
    EXPECT_EQ(server.received(), "ping");

    std::string p = std::to_string(server.port());
    std::vector<std::string> expected = {
        "Attempting to connect with \"127.0.0.1\" using port " + p + ".",
        "Host name \"127.0.0.1\" translated to \"127.0.0.1\".",
        "Socket number " + std::to_string(handle) + " allocated.",
        "Connected to \"127.0.0.1\" port " + p + ".",
    };
    // The whole list is compared, so an extra line or a changed order fails as well.
    EXPECT_EQ(log_texts(), expected);
}

TEST_F(ConnectSocket, AtVerboseZeroASuccessfulConnectLogsNothing)
{
    // The same kind of connect logs four lines in the test above, where the level is left as the
    // fixture has it.
    verbose_level = 0;
    script_server server({nettest::stall(5000)});
    ASSERT_EQ(server.start(), "");
    ASSERT_EQ(connect_socket("127.0.0.1", server.port()), 1);
    EXPECT_EQ(log_content(), "");
}

// Results of a child that ran inside its own network namespace.
struct port_zero_outcome {
    // Holds the port after bswap(), so that it compares with a plain 80, or -1 when the lookup
    // finds no entry.
    int32_t service_port;
    int32_t connected;
    int32_t handle;
    int32_t accepted;
    // An array and not a std::string, because a heap pointer from the child would mean nothing in
    // the parent.
    char trouble[128];
};

// Keeps the first message and drops later ones, so a follow-up failure can't hide its cause. An
// empty text changes nothing, which lets callers pass a result without testing it. Taking the
// array by reference makes sizeof the real 128; a longer text is cut to 127 characters.
void keep_trouble(char (&to)[128], const std::string &what)
{
    if (to[0] == '\0')
        snprintf(to, sizeof to, "%s", what.c_str());
}

port_zero_outcome connect_with_port_zero()
{
    port_zero_outcome out = {};
    struct plat::servent *entry = plat::getservbyname("www-http", "tcp");
    out.service_port = entry != nullptr ? plat::bswap(static_cast<uint16_t>(entry->s_port)) : -1;
    nettest::server_options on_80;
    on_80.port = 80;
    script_server server({nettest::stall(5000)}, on_80);
    std::string failed = server.start();
    keep_trouble(out.trouble, failed);
    // Without a listener the connect could only add a misleading failure, so the zeroed results go
    // back with the reason.
    if (!failed.empty())
        return out;
    out.connected = connect_socket("127.0.0.1", 0);
    // Copied before the socket is closed, because the parent needs the number for the expected
    // "Socket number" line.
    out.handle = active_socket;
    close_active_socket();
    server.finish();
    out.accepted = server.accepted();
    keep_trouble(out.trouble, server.trouble());
    return out;
}

TEST_F(ConnectSocket, PortZeroTakesTheWwwHttpServicePort)
{
    std::string why = nettest::netns_unavailable();
    if (!why.empty())
        GTEST_SKIP() << why;
    port_zero_outcome out;
    ASSERT_EQ(
        nettest::run_in_private_netns(dir_, "127.0.0.1 localhost\n", connect_with_port_zero, &out),
        "");
    EXPECT_STREQ(out.trouble, "");
    EXPECT_EQ(out.service_port, 80);
    EXPECT_EQ(out.connected, 1);
    EXPECT_EQ(out.accepted, 1);

    // The first line shows the port as the caller gave it, 0, and the last one the port that was
    // looked up, 80.
    std::vector<std::string> expected = {
        "Attempting to connect with \"127.0.0.1\" using port 0.",
        "Host name \"127.0.0.1\" translated to \"127.0.0.1\".",
        "Socket number " + std::to_string(out.handle) + " allocated.",
        "Connected to \"127.0.0.1\" port 80.",
    };
    EXPECT_EQ(log_texts(), expected);
}

struct name_outcome {
    int32_t missing_result;
    int32_t active_after_missing;
    int32_t known_result;
    int32_t accepted;
    char trouble[128];
};

name_outcome connect_by_name()
{
    name_outcome out = {};
    nettest::server_options on_80;
    on_80.port = 80;
    on_80.address = "127.0.0.5";
    script_server server({nettest::stall(5000)}, on_80);
    std::string failed = server.start();
    keep_trouble(out.trouble, failed);
    if (!failed.empty())
        return out;
    // The failing name goes first, so the second call also shows that a failed lookup doesn't get
    // in the way of the next connect.
    out.missing_result = connect_socket("nowhere.kelvra.test", 0);
    out.active_after_missing = active_socket;
    out.known_result = connect_socket("checkip.kelvra.test", 0);
    close_active_socket();
    server.finish();
    out.accepted = server.accepted();
    keep_trouble(out.trouble, server.trouble());
    return out;
}

TEST_F(ConnectSocket, ANameIsLookedUpAndANameWithoutRecordAllocatesNoSocket)
{
    std::string why = nettest::netns_unavailable();
    if (!why.empty())
        GTEST_SKIP() << why;
    name_outcome out;
    ASSERT_EQ(nettest::run_in_private_netns(dir_,
                                            "127.0.0.1 localhost\n"
                                            "127.0.0.5 checkip.kelvra.test\n",
                                            connect_by_name, &out),
              "");
    EXPECT_STREQ(out.trouble, "");
    EXPECT_EQ(out.missing_result, 0);
    EXPECT_EQ(out.active_after_missing, -1);
    EXPECT_EQ(out.known_result, 1);
    EXPECT_EQ(out.accepted, 1);

    std::vector<std::string> texts = log_texts();
    // Two lines for the missing name and four for the known one. The socket number line, texts[4],
    // isn't compared, as its handle isn't among the results.
    ASSERT_GE(texts.size(), 6u) << joined(texts);
    EXPECT_EQ(texts[0], "Attempting to connect with \"nowhere.kelvra.test\" using port 0.");
    EXPECT_EQ(texts[1],
              "*** ERROR in connect_socket() - no DNS record for \"nowhere.kelvra.test\".");
    EXPECT_EQ(texts[2], "Attempting to connect with \"checkip.kelvra.test\" using port 0.");
    EXPECT_EQ(texts[3], "Host name \"checkip.kelvra.test\" translated to \"127.0.0.5\".");
    EXPECT_EQ(texts[5], "Connected to \"checkip.kelvra.test\" port 80.");
    EXPECT_EQ(nettest::count_prefixed(texts, "*** ERROR", 2), 0) << joined(texts);
}

} // namespace

namespace
{

// -- The address families a connection may use --------------------------------------------------

constexpr uint16_t FAMILY_PORT = 4480;
// Room for any IPv6 text: the longest form takes 46 bytes with its terminator.
constexpr int PEER_TEXT_SIZE = 48;

// Each row fills either peer or error_line and leaves the other null; the test chooses its checks
// by whether peer is null.
struct family_case {
    int32_t families;
    const char *host;
    // The address connected to, or nullptr when the host has none in those families.
    const char *peer;
    const char *error_line;
};

const char FAMILY_HOSTS[] = "127.0.0.1 localhost\n"
                            "127.0.0.7 both.kelvra.test\n"
                            "fd00:1::2 both.kelvra.test\n"
                            "127.0.0.7 v4.kelvra.test\n"
                            "fd00:1::2 v6.kelvra.test\n"
                            "::1 loop6.kelvra.test\n"
                            // An address is never a name: this line must not be read for it.
                            "127.0.0.7 fd00:1::2\n";

const family_case family_cases[] = {
    {FAMILIES_IPV4, "both.kelvra.test", "127.0.0.7", nullptr},
    {FAMILIES_IPV6, "both.kelvra.test", "fd00:1::2", nullptr},
    {FAMILIES_IPV4_THEN_IPV6, "both.kelvra.test", "127.0.0.7", nullptr},
    {FAMILIES_IPV6_THEN_IPV4, "both.kelvra.test", "fd00:1::2", nullptr},
    {FAMILIES_IPV4_THEN_IPV6, "v6.kelvra.test", "fd00:1::2", nullptr},
    {FAMILIES_IPV6_THEN_IPV4, "v4.kelvra.test", "127.0.0.7", nullptr},
    {FAMILIES_IPV6, "loop6.kelvra.test", "::1", nullptr},
    {FAMILIES_IPV6, "::1", "::1", nullptr},
    {FAMILIES_IPV4_THEN_IPV6, "fd00:1::2", "fd00:1::2", nullptr},
    {FAMILIES_IPV6, "v4.kelvra.test", nullptr,
     "*** ERROR in connect_socket() - no IPv6 (AAAA) record for \"v4.kelvra.test\"."},
    {FAMILIES_IPV6, "127.0.0.7", nullptr,
     "*** ERROR in connect_socket() - no IPv6 (AAAA) record for \"127.0.0.7\"."},
    {FAMILIES_IPV4, "v6.kelvra.test", nullptr,
     "*** ERROR in connect_socket() - no DNS record for \"v6.kelvra.test\"."},
    {FAMILIES_IPV4, "fd00:1::2", nullptr,
     "*** ERROR in connect_socket() - no DNS record for \"fd00:1::2\"."},
};
// Sizes the result arrays below, so a new row makes room for itself. Row i of the table belongs to
// index i of the results.
constexpr size_t FAMILY_CASES = sizeof family_cases / sizeof family_cases[0];

struct family_outcome {
    int32_t connected[FAMILY_CASES];
    // Also set after a successful connect, where it holds the live handle; the test reads it for
    // failing rows alone.
    int32_t active_after_failure[FAMILY_CASES];
    char peer[FAMILY_CASES][PEER_TEXT_SIZE];
    char trouble[128];
};

// Listens without accepting: a connect completes in the backlog.
int listen_on(int family, const char *address)
{
    // Large enough for either family, so one bind() serves both, but the size passed must be that
    // of the family's own structure.
    struct sockaddr_storage at = {};
    socklen_t size;
    at.ss_family = static_cast<sa_family_t>(family);
    if (family == AF_INET6) {
        struct sockaddr_in6 *v6 = reinterpret_cast<struct sockaddr_in6 *>(&at);
        v6->sin6_port = htons(FAMILY_PORT);
        inet_pton(AF_INET6, address, &v6->sin6_addr);
        size = sizeof *v6;
    } else {
        struct sockaddr_in *v4 = reinterpret_cast<struct sockaddr_in *>(&at);
        v4->sin_port = htons(FAMILY_PORT);
        inet_pton(AF_INET, address, &v4->sin_addr);
        size = sizeof *v4;
    }
    int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || bind(fd, reinterpret_cast<struct sockaddr *>(&at), size) != 0 ||
        listen(fd, 16) != 0)
        return -1;
    return fd;
}

family_outcome connect_in_each_family()
{
    family_outcome out = {};
    // Has to come before the listeners, because binding to an IPv6 address that no interface holds
    // fails.
    keep_trouble(out.trouble, nettest::add_loopback_address6("fd00:1::2"));
    int listeners[] = {listen_on(AF_INET, "127.0.0.7"), listen_on(AF_INET6, "fd00:1::2"),
                       listen_on(AF_INET6, "::1")};
    for (int fd : listeners)
        if (fd < 0)
            keep_trouble(out.trouble, std::string("listen: ") + strerror(errno));
    for (size_t i = 0; i < FAMILY_CASES; i++) {
        // The connect takes no families argument; it goes by this global, which is therefore set
        // for each row.
        connect_families = family_cases[i].families;
        out.connected[i] =
            connect_to_service(family_cases[i].host, FAMILY_PORT, "www-http", "HTTP");
        out.active_after_failure[i] = active_socket;
        struct sockaddr_storage peer = {};
        socklen_t size = sizeof peer;
        // Asks the kernel where the connection really went instead of relying on the log. After a
        // failed connect the peer text stays empty.
        if (out.connected[i] == 1 &&
            getpeername(active_socket, reinterpret_cast<struct sockaddr *>(&peer), &size) == 0) {
            const void *address =
                peer.ss_family == AF_INET6
                    ? static_cast<const void *>(
                          &reinterpret_cast<struct sockaddr_in6 *>(&peer)->sin6_addr)
                    : static_cast<const void *>(
                          &reinterpret_cast<struct sockaddr_in *>(&peer)->sin_addr);
            inet_ntop(peer.ss_family, address, out.peer[i], PEER_TEXT_SIZE);
        }
        close_active_socket();
    }
    connect_families = FAMILIES_IPV4;
    for (int fd : listeners)
        close(fd);
    return out;
}

TEST_F(ConnectSocket, EachFamilyOrderTakesTheFirstFamilyThatHasAnAddressAndNoOther)
{
    std::string why = nettest::netns_unavailable();
    if (!why.empty())
        GTEST_SKIP() << why;
    family_outcome out;
    ASSERT_EQ(nettest::run_in_private_netns(dir_, FAMILY_HOSTS, connect_in_each_family, &out), "");
    EXPECT_STREQ(out.trouble, "");
    std::vector<std::string> texts = log_texts();
    for (size_t i = 0; i < FAMILY_CASES; i++) {
        const family_case &c = family_cases[i];
        SCOPED_TRACE(std::string(c.host) + " with families " + std::to_string(c.families));
        if (c.peer != nullptr) {
            EXPECT_EQ(out.connected[i], 1);
            EXPECT_STREQ(out.peer[i], c.peer);
            EXPECT_GE(nettest::find_text(texts, std::string("Host name \"") + c.host +
                                                    "\" translated to \"" + c.peer + "\"."),
                      0)
                << joined(texts);
        } else {
            EXPECT_EQ(out.connected[i], 0);
            EXPECT_EQ(out.active_after_failure[i], -1);
            EXPECT_GE(nettest::find_text(texts, c.error_line), 0) << joined(texts);
        }
    }
}

} // namespace
