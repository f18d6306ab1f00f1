/*
 * Checks the socket layer in plat from two sides. Its pure translations (error numbers, byte
 * order, address text, and the services, hosts and nsswitch files) are run over tables of input
 * and expected result, with a trace naming the row that failed. Its blocking calls are run against
 * live loopback sockets, mostly a script_server whose script decides when bytes move. The cancel
 * tests share one pattern: a helper thread makes or watches the blocking call, and the cancel or
 * the server's next step waits until that call is seen in poll, so the outcome does not hang on a
 * guessed delay.
 */
#include "net_fixture.h"
#include "platform/sock.h"
#include "script_server.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <set>
#include <thread>

namespace
{

using nettest::script_server;

// One row of the table: linux_errno goes in, code is the number that must come out, and name only
// labels a failure.
struct errno_case {
    const char *name;
    int linux_errno;
    int code;
};

const errno_case errno_cases[] = {
    // The codes the agent tells apart.
    {"EFAULT", EFAULT, 10014},
    {"EALREADY", EALREADY, 10037},
    {"ENOTSOCK", ENOTSOCK, 10038},
    {"EOPNOTSUPP", EOPNOTSUPP, 10045},
    {"EAFNOSUPPORT", EAFNOSUPPORT, 10047},
    {"EADDRNOTAVAIL", EADDRNOTAVAIL, 10049},
    {"ENETUNREACH", ENETUNREACH, 10051},
    {"ECONNRESET", ECONNRESET, 10054},
    {"ENOBUFS", ENOBUFS, 10055},
    {"EISCONN", EISCONN, 10056},
    {"ETIMEDOUT", ETIMEDOUT, 10060},
    {"ECONNREFUSED", ECONNREFUSED, 10061},
    {"EHOSTUNREACH", EHOSTUNREACH, 10065},
    // Linux and BSD number these differently.
    {"EAGAIN", EAGAIN, 10035},
    {"EWOULDBLOCK", EWOULDBLOCK, 10035},
    {"EDEADLK", EDEADLK, 10011},
    {"EINPROGRESS", EINPROGRESS, 10036},
    {"ENOTCONN", ENOTCONN, 10057},
    {"EMSGSIZE", EMSGSIZE, 10040},
    {"ENOSYS", ENOSYS, 10078},
    {"ECANCELED", ECANCELED, 10085},
    {"EOWNERDEAD", EOWNERDEAD, 10096},
    // The same number on both.
    {"EINTR", EINTR, 10004},
    {"EPIPE", EPIPE, 10032},
    {"EINVAL", EINVAL, 10022},
    // No BSD name: Linux's own number after 11000. ECHRNG is 44 on Linux, which is
    // ESOCKTNOSUPPORT's number on BSD, so a map by number alone would get it wrong.
    {"ECHRNG", ECHRNG, 11044},
    {"ENOMEDIUM", ENOMEDIUM, 11123},
    {"EKEYREJECTED", EKEYREJECTED, 11129},
};

// EAGAIN and EWOULDBLOCK are one number on Linux, so their two rows ask the same question and must
// both expect 10035.
TEST(ErrnoMap, LinuxErrorsGetTheirBsdNumbers)
{
    for (const errno_case &c : errno_cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(plat::bsd_error_code(c.linux_errno), c.code);
    }
}

// Walks 1 to 133, which takes in the numbers Linux leaves unused, such as 41. A code must lie in
// 10001 to 10096 or be exactly 11000 plus the Linux number, so the two ranges cannot meet, and the
// set catches a repeat within the first one.
TEST(ErrnoMap, NoTwoLinuxErrorsShareACode)
{
    std::set<int> seen;
    for (int e = 1; e < 134; e++) {
        int code = plat::bsd_error_code(e);
        SCOPED_TRACE("Linux errno " + std::to_string(e));
        EXPECT_TRUE((code > 10000 && code <= 10096) || code == 11000 + e) << code;
        EXPECT_TRUE(seen.insert(code).second) << code << " is given twice";
    }
}

// Values with equal bytes, 0 and 0xFFFF, must come back unchanged, and swapping twice must restore
// the input, which lets the same function serve both directions.
TEST(ByteOrder, BswapSwapsTheTwoBytes)
{
    const struct {
        uint16_t host;
        uint16_t swapped;
    } cases[] = {{80, 0x5000}, {0x1234, 0x3412}, {0x00FF, 0xFF00}, {0, 0}, {0xFFFF, 0xFFFF}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.host);
        EXPECT_EQ(plat::bswap(c.host), c.swapped);
        EXPECT_EQ(plat::bswap(plat::bswap(c.host)), c.host);
    }
    // 8080 is 0x1F90. On a little-endian host the swapped value 0x901F lies in memory as 1F 90,
    // which is the order the network wants, so the bytes themselves are checked and not only the
    // number.
    uint16_t wire = plat::bswap(8080);
    const unsigned char *bytes = reinterpret_cast<const unsigned char *>(&wire);
    EXPECT_EQ(bytes[0], 0x1F);
    EXPECT_EQ(bytes[1], 0x90);
}

TEST(InetAddr, DottedTextGivesNetworkOrderAndAnythingElseInaddrNone)
{
    const struct {
        const char *text;
        bool is_address;
        unsigned char octets[4];
    } cases[] = {
        {"127.0.0.1", true, {127, 0, 0, 1}},
        {"127.1.2.254", true, {127, 1, 2, 254}},
        {"0.0.0.0", true, {0, 0, 0, 0}},
        {"255.255.255.255", false, {}},
        {"checkip.kelvra.test", false, {}},
        {"", false, {}},
        {"127.0.0.256", false, {}},
        {"127.0.0.1x", false, {}},
        // Only the plain dotted quad: no octal, hexadecimal or short form of a number.
        {"127.0.0.010", false, {}},
        {"0177.0.0.1", false, {}},
        {"0x7f.0.0.1", false, {}},
        {"127.1", false, {}},
        {"2130706433", false, {}},
        {"010.001.002.003", false, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        uint32_t address = plat::inet_addr(c.text);
        if (!c.is_address) {
            EXPECT_EQ(address, INADDR_NONE);
            continue;
        }
        // Comparing memory rather than numbers checks network order without converting either
        // side.
        EXPECT_EQ(memcmp(&address, c.octets, sizeof address), 0);
    }
}

TEST(ServiceLookup, WwwHttpIsPort80AndAnUnknownNameIsNull)
{
    struct plat::servent *entry = plat::getservbyname("www-http", "tcp");
    ASSERT_NE(entry, nullptr);
    // s_port holds the port in network order, so it is cut to 16 bits and swapped before it is
    // compared with 80.
    EXPECT_EQ(plat::bswap(static_cast<uint16_t>(entry->s_port)), 80);
    EXPECT_STREQ(entry->s_name, "www-http");

    // Cleared first, so that the nonzero code checked below must come from the failed lookup and
    // not from an earlier call.
    plat::set_sock_errno(0);
    EXPECT_EQ(plat::getservbyname("no-such-service-kelvra", "tcp"), nullptr);
    EXPECT_NE(plat::sock_errno(), 0);
}

// From the services file where it has them, else from the socket layer's own table; a minimal
// system may have no services file at all.
TEST(ServiceLookup, TheHttpNamesAndHttpsHaveTheirPorts)
{
    struct service_case {
        const char *name;
        uint16_t port;
    };
    const service_case cases[] = {{"http", 80}, {"www", 80}, {"https", 443}};
    for (const service_case &c : cases) {
        SCOPED_TRACE(c.name);
        struct plat::servent *entry = plat::getservbyname(c.name, "tcp");
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(plat::bswap(static_cast<uint16_t>(entry->s_port)), c.port);
        // The entry carries the name that was asked for, even where that name may be an alias:
        // "www" must come back as "www", not as "http".
        EXPECT_STREQ(entry->s_name, c.name);
    }
}

// Builds a loopback address with the port in network order. Port 0 is useful too: bind then lets
// the kernel pick a free one.
struct sockaddr_in address_of(uint16_t port)
{
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// Gives a connected handle that the caller must close with soclose, or -1. When the connect fails
// the handle is closed here, so a caller that gets -1 has nothing to clean up.
int connect_handle(uint16_t port)
{
    int handle = plat::socket(AF_INET, SOCK_STREAM, 0);
    if (handle < 0)
        return -1;
    struct sockaddr_in a = address_of(port);
    if (plat::connect(handle, reinterpret_cast<struct sockaddr *>(&a), sizeof a) != 0) {
        plat::soclose(handle);
        return -1;
    }
    return handle;
}

// What a call gave on its own thread: its return value, the socket error read right after it, and
// the seconds from the cancel until the thread was joined. The code means something only when
// value reports a failure.
struct call_result {
    int value = 0;
    int code = 0;
    double seconds = 0;
};

// Starts call on a thread of its own, cancels the handle once that thread is seen blocked in
// the platform layer's poll, and gives what the call returned and how soon after the cancel.
call_result cancel_blocked_call(int handle, std::function<int()> call, bool *was_blocked)
{
    // Both are atomic because the waiting thread reads them while the caller thread writes them.
    // The -1 says the thread has not given its id yet, so no poll check is made on it.
    std::atomic<bool> returned{false};
    std::atomic<pid_t> caller_tid{-1};
    call_result got;
    std::thread caller([&] {
        caller_tid = gettid();
        // The order matters: the error is read on the same thread straight after the call, and
        // returned is set last. The fields of got are plain, and it is the join below that makes
        // them fit to read on the other thread.
        got.value = call();
        got.code = plat::sock_errno();
        returned = true;
    });
    // The wait also ends when the call returns early, so a call that fails at once is reported as
    // not blocked instead of using up the whole wait.
    bool blocked = testcommon::wait_until(
        [&] { return returned || (caller_tid >= 0 && testcommon::blocked_in_poll(caller_tid)); });
    *was_blocked = blocked && !returned;
    // Taken before so_cancel, so the measured time covers the cancel itself as well as the wake-up
    // and the end of the thread.
    auto cancelled_at = std::chrono::steady_clock::now();
    int cancel_result = plat::so_cancel(handle);
    caller.join();
    got.seconds = nettest::seconds_since(cancelled_at);
    // Checked only after the join, and with EXPECT: a fatal ASSERT cannot be used in a function
    // that returns a value.
    EXPECT_EQ(cancel_result, 0);
    return got;
}

// The limit of half a second is far below the 10-second steps in the server scripts, so a call
// that ended because the server moved on would not pass for a cancelled one.
void expect_cancelled_at_once(const call_result &got, bool was_blocked)
{
    EXPECT_TRUE(was_blocked) << "the call returned before it was cancelled";
    EXPECT_EQ(got.value, -1);
    EXPECT_EQ(got.code, plat::SOCEINTR);
    EXPECT_LT(got.seconds, 0.5);
}

TEST(SoCancel, EndsARecvBlockedInAnotherThread)
{
    // The stall step neither reads nor sends, so recv has nothing to return and must wait.
    script_server server({nettest::stall(10000)});
    ASSERT_EQ(server.start(), "");
    int handle = connect_handle(server.port());
    ASSERT_GE(handle, 0);
    char buffer[16];
    bool was_blocked = false;
    call_result got = cancel_blocked_call(
        handle, [&] { return plat::recv(handle, buffer, sizeof buffer, 0); }, &was_blocked);
    expect_cancelled_at_once(got, was_blocked);
    EXPECT_EQ(plat::soclose(handle), 0);
}

TEST(SoCancel, EndsASendBlockedOnAFullConnection)
{
    nettest::server_options small;
    // Small buffers at both ends make the connection fill up quickly. The server sets this size on
    // its listener before any connection exists, and the hold step keeps it from reading.
    small.receive_buffer = 4096;
    script_server server({nettest::hold(10000)}, small);
    ASSERT_EQ(server.start(), "");
    int handle = connect_handle(server.port());
    ASSERT_GE(handle, 0);
    int send_buffer = 4096;
    // The handle goes straight to the system's setsockopt, so this test relies on a plat handle
    // being a real file descriptor.
    ASSERT_EQ(setsockopt(handle, SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer), 0);
    std::string bytes(1 << 20, 'k');
    bool was_blocked = false;
    call_result got = cancel_blocked_call(
        handle,
        [&] {
            // Fills both buffers; the send that finds no room at all is the one that blocks.
            int n;
            // One send may take only part of the 1 MiB, so it is repeated until a result is not
            // positive. The cancelled send's -1 ends the loop and becomes the value that is
            // checked.
            while ((n = plat::send(handle, bytes.data(), static_cast<int>(bytes.size()), 0)) > 0) {
            }
            return n;
        },
        &was_blocked);
    expect_cancelled_at_once(got, was_blocked);
    // Ends the hold step, so the server's script does not sit out the rest of its 10 seconds.
    server.release();
    EXPECT_EQ(plat::soclose(handle), 0);
}

TEST(SoCancel, EndsAConnectWaitingOnAFullListenQueue)
{
    // With a backlog of 0 one connection fills the queue and Linux drops the next SYN.
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    struct sockaddr_in a = address_of(0);
    ASSERT_EQ(bind(listener, reinterpret_cast<struct sockaddr *>(&a), sizeof a), 0);
    ASSERT_EQ(listen(listener, 0), 0);
    socklen_t size = sizeof a;
    // The bind asked for port 0. This writes the port the kernel chose back into a, which both
    // connects below depend on.
    ASSERT_EQ(getsockname(listener, reinterpret_cast<struct sockaddr *>(&a), &size), 0);
    // Nobody accepts this connection, so it stays in the queue and keeps it full while the second
    // connect waits.
    int filler = connect_handle(ntohs(a.sin_port));
    ASSERT_GE(filler, 0);

    int handle = plat::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(handle, 0);
    bool was_blocked = false;
    call_result got = cancel_blocked_call(
        handle,
        [&] { return plat::connect(handle, reinterpret_cast<struct sockaddr *>(&a), sizeof a); },
        &was_blocked);
    expect_cancelled_at_once(got, was_blocked);
    plat::soclose(handle);
    plat::soclose(filler);
    close(listener);
}

// A cancel that comes after its call has returned must not end the next call on the socket.
TEST(SoCancel, ALateCancelDoesNotEndTheNextCall)
{
    // Each server step is tied to one stage: "a" completes the first recv, the hold keeps the
    // second one waiting, "b" completes that, and the drain collects what the client sends until
    // it closes.
    script_server server({nettest::send_bytes("a"), nettest::hold(10000), nettest::send_bytes("b"),
                          nettest::drain(5000)});
    ASSERT_EQ(server.start(), "");
    int handle = connect_handle(server.port());
    ASSERT_GE(handle, 0);
    char c = 0;
    ASSERT_EQ(plat::recv(handle, &c, 1, 0), 1);
    EXPECT_EQ(c, 'a');

    // The recv has already returned, so no call is running. The cancel still succeeds, but it must
    // leave nothing behind for the recv below.
    EXPECT_EQ(plat::so_cancel(handle), 0);
    // "b" goes out only once the second recv is seen waiting for it.
    pid_t receiver = gettid();
    std::atomic<bool> returned{false};
    bool waited = false;
    // The roles are turned round here: the test's own thread makes the blocking call and the
    // helper watches it. The release is sent even when the wait fails, so the recv gets its byte
    // without the hold running to its limit.
    std::thread releaser([&] {
        waited = testcommon::wait_until(
            [&] { return returned || testcommon::blocked_in_poll(receiver); });
        waited = waited && !returned;
        server.release();
    });
    int got = plat::recv(handle, &c, 1, 0);
    // Set before the join so that the helper's wait can end if it never saw the recv block. The
    // join must come before waited is read, since that is a plain bool.
    returned = true;
    releaser.join();
    EXPECT_EQ(got, 1) << "code " << plat::sock_errno();
    // c still holds 'a' from the first recv, so 'b' proves that the second one stored a new byte.
    EXPECT_EQ(c, 'b');
    EXPECT_TRUE(waited) << "the second recv did not wait for its byte";

    // The same check for send: a cancel made between calls must not cost the next send its three
    // bytes.
    EXPECT_EQ(plat::so_cancel(handle), 0);
    EXPECT_EQ(plat::send(handle, "xyz", 3, 0), 3) << "code " << plat::sock_errno();
    // Closing ends the server's drain step. Only after finish has joined the server's thread may
    // received be read.
    EXPECT_EQ(plat::soclose(handle), 0);
    server.finish();
    EXPECT_EQ(server.received(), "xyz");
}

TEST(SoCancel, ACancelBeforeConnectIsDropped)
{
    script_server server({nettest::stall(5000)});
    ASSERT_EQ(server.start(), "");
    int handle = plat::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(handle, 0);
    // With no connect under way there is nothing to end, so the cancel reports success and the
    // connect that follows must go through.
    EXPECT_EQ(plat::so_cancel(handle), 0);
    struct sockaddr_in a = address_of(server.port());
    EXPECT_EQ(plat::connect(handle, reinterpret_cast<struct sockaddr *>(&a), sizeof a), 0)
        << "code " << plat::sock_errno();
    EXPECT_EQ(plat::soclose(handle), 0);
}

// No other descriptor is opened after the close, so the old number is not given out again and must
// be refused by so_cancel and by a second soclose. A handle of -1 gets the same error.
TEST(SoCancel, AClosedHandleIsNotASocket)
{
    int handle = plat::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(handle, 0);
    ASSERT_EQ(plat::soclose(handle), 0);
    EXPECT_EQ(plat::so_cancel(handle), -1);
    EXPECT_EQ(plat::sock_errno(), plat::SOCENOTSOCK);
    EXPECT_EQ(plat::so_cancel(-1), -1);
    EXPECT_EQ(plat::sock_errno(), plat::SOCENOTSOCK);
    EXPECT_EQ(plat::soclose(handle), -1);
    EXPECT_EQ(plat::sock_errno(), plat::SOCENOTSOCK);
}

} // namespace

namespace
{

// port is the expected result: a port number, -1 when no usable line names the service for the
// protocol, or -2 when the file cannot be judged by this reader.
struct services_case {
    const char *what;
    std::string file;
    const char *name;
    const char *protocol;
    int port;
};

// Long enough that the lines after it arrive in a later read than the lines before it.
const std::string filler_lines = [] {
    // Makes 1500 lines, about 30 KB, with ports 20000 to 21499, so none can be mistaken for the
    // 8082 looked for after them. It must stay above services_cases, which copies it while globals
    // are being set up in order of definition.
    std::string lines;
    for (int i = 0; i < 1500; i++)
        lines += "filler" + std::to_string(i) + "\t" + std::to_string(20000 + i) + "/tcp\n";
    return lines;
}();

// The two rows with a 40000-byte line show that order counts: after the answer the long line does
// no harm and 8084 is given, but before it the result is -2, even though a good line with 8083
// follows.
const services_case services_cases[] = {
    {"main name", "http\t\t80/tcp\t\twww\t# WorldWideWeb HTTP\n", "http", "tcp", 80},
    {"alias", "http\t\t80/tcp\t\twww www-http\t# WorldWideWeb HTTP\n", "www-http", "tcp", 80},
    {"another protocol only", "www-http\t80/udp\n", "www-http", "tcp", -1},
    {"the protocol decides between lines", "www-http 8080/udp\nwww-http 81/tcp\n", "www-http",
     "tcp", 81},
    {"a longer name holding it", "www-https\t443/tcp\n", "www-http", "tcp", -1},
    {"a name inside another", "xwww-http\t1/tcp\nwww-httpx 2/tcp\n", "www-http", "tcp", -1},
    {"only in a comment", "http 80/tcp # also called www-http\n", "www-http", "tcp", -1},
    {"commented-out line", "#www-http 80/tcp\n", "www-http", "tcp", -1},
    {"no port number", "www-http /tcp\n", "www-http", "tcp", -1},
    {"port out of range", "www-http 70000/tcp\n", "www-http", "tcp", -1},
    {"the first line that names it", "www-http 8001/tcp\nwww-http 8002/tcp\n", "www-http", "tcp",
     8001},
    {"last line without line feed", "ftp 21/tcp\nwww-http 8080/tcp", "www-http", "tcp", 8080},
    {"carriage returns", "www-http\t8081/tcp\r\n", "www-http", "tcp", 8081},
    {"after several reads", filler_lines + "web 8082/tcp www-http\n", "www-http", "tcp", 8082},
    // Only the C library, which reads such a line whole, can tell what it holds.
    {"a line that no read holds whole",
     "junk " + std::string(40000, 'j') + " www-http 1/tcp\n" + "www-http 8083/tcp\n", "www-http",
     "tcp", -2},
    {"a line that no read holds whole after the answer",
     "www-http 8084/tcp\njunk " + std::string(40000, 'j') + "\n", "www-http", "tcp", 8084},
    {"form feeds and vertical tabs separate", "www-http\f8085/tcp\vweb\n", "web", "tcp", 8085},
    {"empty file", "", "www-http", "tcp", -1},
    {"empty name", "www-http 80/tcp\n", "", "tcp", -1},
};

class ServicesFile : public testcommon::scratch_dir_test
{
};

TEST_F(ServicesFile, GivesThePortOfTheLineThatNamesTheServiceForTheProtocol)
{
    for (const services_case &c : services_cases) {
        SCOPED_TRACE(c.what);
        {
            // The inner block closes the stream, and so flushes it, before the lookup opens the
            // file. Truncating keeps a longer earlier case from leaving its tail behind.
            std::ofstream out("services", std::ios::binary | std::ios::trunc);
            out << c.file;
        }
        EXPECT_EQ(plat::service_port_in_file("services", c.name, c.protocol), c.port);
    }
    // A missing file gives the same -1 as a file without the service.
    EXPECT_EQ(plat::service_port_in_file("no-such-file", "www-http", "tcp"), -1);
}

} // namespace

namespace
{

// found is 1 when a line names the host and 0 when none does. In the 0 rows address is null, which
// tells the test not to look at the output. The IPv6 table uses the same type.
struct hosts_case {
    const char *what;
    std::string file;
    const char *name;
    int found;
    const char *address;
};

const hosts_case hosts_cases[] = {
    {"canonical name", "127.0.0.1 localhost\n127.0.0.2 checkip.kelvra.test\n",
     "checkip.kelvra.test", 1, "127.0.0.2"},
    {"alias", "127.0.0.3 update.kelvra.test upd members\n", "members", 1, "127.0.0.3"},
    {"any case", "127.0.0.4 CheckIP.Kelvra.TEST\n", "checkip.kelvra.test", 1, "127.0.0.4"},
    {"tabs and blanks", "\t 127.0.0.5 \t a.test\tb.test \n", "b.test", 1, "127.0.0.5"},
    {"the first line that names it", "127.0.0.6 a.test\n127.0.0.7 a.test\n", "a.test", 1,
     "127.0.0.6"},
    // As the C library has it: ::1 is 127.0.0.1, a mapped address its IPv4 one, others none.
    {"::1 is 127.0.0.1", "::1 a.test\n127.0.0.8 a.test\n", "a.test", 1, "127.0.0.1"},
    {"a mapped address", "::ffff:127.0.0.2 a.test\n127.0.0.8 a.test\n", "a.test", 1, "127.0.0.2"},
    {"another IPv6 line is passed over", "fd00:1::2 a.test\n127.0.0.8 a.test\n", "a.test", 1,
     "127.0.0.8"},
    {"only in a comment", "127.0.0.9 other.test # a.test\n", "a.test", 0, nullptr},
    {"commented-out line", "#127.0.0.10 a.test\n", "a.test", 0, nullptr},
    {"a longer name holding it", "127.0.0.11 a.test.example\nx127.0.0.12 a.test\n", "a.test", 0,
     nullptr},
    {"not an address", "localhost a.test\n", "a.test", 0, nullptr},
    {"last line without line feed", "127.0.0.1 localhost\n127.0.0.13 a.test", "a.test", 1,
     "127.0.0.13"},
    {"carriage returns", "127.0.0.14 a.test\r\n", "a.test", 1, "127.0.0.14"},
    {"the address alone", "127.0.0.15\n", "a.test", 0, nullptr},
    {"empty name", "127.0.0.16 a.test\n", "", 0, nullptr},
};

class HostsFile : public testcommon::scratch_dir_test
{
};

TEST_F(HostsFile, GivesTheFirstIpv4LineThatNamesTheHost)
{
    for (const hosts_case &c : hosts_cases) {
        SCOPED_TRACE(c.what);
        {
            std::ofstream out("hosts", std::ios::binary | std::ios::trunc);
            out << c.file;
        }
        uint32_t address = 0;
        EXPECT_EQ(plat::host_address_in_file("hosts", c.name, &address), c.found);
        if (c.address != nullptr) {
            // This is the C library's inet_addr, not the one in plat, so the expected value does
            // not depend on the code under test.
            EXPECT_EQ(address, inet_addr(c.address));
        }
    }
    uint32_t address = 0;
    // Here a missing file is told apart from a file without the name: -1 against 0.
    EXPECT_EQ(plat::host_address_in_file("no-such-file", "a.test", &address), -1);
}

const hosts_case hosts6_cases[] = {
    {"loopback", "127.0.0.1 localhost\n::1 localhost\n", "localhost", 1, "::1"},
    {"an IPv4 line is passed over", "127.0.0.7 a.test\nfd00:1::2 a.test\n", "a.test", 1,
     "fd00:1::2"},
    {"alias in any case", "2001:db8::7 b.test A.Test\n", "a.test", 1, "2001:db8::7"},
    {"long form", "2001:0db8:0000:0000:0000:0000:0000:0009 a.test\n", "a.test", 1, "2001:db8::9"},
    {"IPv4-mapped", "::ffff:127.0.0.8 a.test\n", "a.test", 1, "::ffff:127.0.0.8"},
    {"a zone is no address", "fe80::1%lo a.test\nfd00:1::3 a.test\n", "a.test", 1, "fd00:1::3"},
    {"only IPv4 lines", "127.0.0.9 a.test\n", "a.test", 0, nullptr},
    {"the first line that names it", "fd00:1::4 a.test\nfd00:1::5 a.test\n", "a.test", 1,
     "fd00:1::4"},
};

TEST_F(HostsFile, GivesTheFirstIpv6LineThatNamesTheHost)
{
    for (const hosts_case &c : hosts6_cases) {
        SCOPED_TRACE(c.what);
        {
            std::ofstream out("hosts", std::ios::binary | std::ios::trunc);
            out << c.file;
        }
        struct in6_addr address = {};
        EXPECT_EQ(plat::host_address6_in_file("hosts", c.name, &address), c.found);
        if (c.address != nullptr) {
            char text[INET6_ADDRSTRLEN] = "";
            // Going back to text brings different spellings to one form: the row with 2001:0db8
            // and all its zeros written out is compared as 2001:db8::9.
            inet_ntop(AF_INET6, &address, text, sizeof text);
            EXPECT_STREQ(text, c.address);
        }
    }
    struct in6_addr address = {};
    EXPECT_EQ(plat::host_address6_in_file("no-such-file", "a.test", &address), -1);
}

// files_first is true only when "files" is the first source on the hosts line that counts.
struct nsswitch_case {
    const char *what;
    std::string file;
    bool files_first;
};

// When there are several hosts lines the last one decides, so "hosts: files" followed by "hosts:
// dns" gives false. No hosts line at all also gives false.
const nsswitch_case nsswitch_cases[] = {
    {"files then dns", "passwd: files\nhosts:          files dns\n", true},
    {"files with more", "hosts: files mdns4_minimal [NOTFOUND=return] dns myhostname\n", true},
    {"no blank after the colon", "hosts:files dns\n", true},
    {"dns first", "hosts: dns files\n", false},
    {"another module first", "hosts: resolve [!UNAVAIL=return] files\n", false},
    {"commented out", "#hosts: files dns\nhosts: dns\n", false},
    {"the last hosts line counts", "hosts: files\nhosts: dns\n", false},
    {"the last hosts line counts, files", "hosts: dns\nhosts: files dns\n", true},
    {"no hosts line", "passwd: files\ngroup: files\n", false},
    {"a database with a longer name", "hostsx: files\n", false},
    {"a source with a longer name", "hosts: filesx\n", false},
    {"empty file", "", false},
};

class NsswitchFile : public testcommon::scratch_dir_test
{
};

TEST_F(NsswitchFile, TellsWhetherTheHostsFileComesFirst)
{
    for (const nsswitch_case &c : nsswitch_cases) {
        SCOPED_TRACE(c.what);
        {
            std::ofstream out("nsswitch.conf", std::ios::binary | std::ios::trunc);
            out << c.file;
        }
        EXPECT_EQ(plat::hosts_file_first("nsswitch.conf"), c.files_first);
    }
    // A file that cannot be found is answered like one without a hosts line.
    EXPECT_FALSE(plat::hosts_file_first("no-such-file"));
}

} // namespace

// The hand-made IPv4 text is the library's, digit for digit, at every width of an octet; IPv6
// goes to the library; a buffer too small for the library is refused by it.
TEST(platform_address_text, reads_as_the_library_writes)
{
    // The octets have one, two and three digits, some with a zero inside or at the end, such as
    // 103 and 100, where digit-by-digit writing could drop one.
    const char *const addresses[] = {"0.0.0.0",       "255.255.255.255", "10.0.0.1",
                                     "192.168.100.9", "1.22.103.250",    "100.10.1.0"};
    for (const char *text : addresses) {
        SCOPED_TRACE(text);
        struct in_addr address;
        ASSERT_EQ(inet_pton(AF_INET, text, &address), 1);
        char library[INET_ADDRSTRLEN];
        ASSERT_NE(inet_ntop(AF_INET, &address, library, sizeof library), nullptr);
        char ours[INET_ADDRSTRLEN] = "";
        EXPECT_TRUE(plat::address_text(AF_INET, &address, ours, sizeof ours));
        EXPECT_STREQ(ours, library);
    }
    struct in6_addr address6;
    // Upper case and spelled-out zeros go in, so the expected text shows that the shortest
    // lower-case form comes out.
    ASSERT_EQ(inet_pton(AF_INET6, "2001:DB8:0:0::7", &address6), 1);
    char text6[INET6_ADDRSTRLEN] = "";
    EXPECT_TRUE(plat::address_text(AF_INET6, &address6, text6, sizeof text6));
    EXPECT_STREQ(text6, "2001:db8::7");
    struct in_addr widest;
    ASSERT_EQ(inet_pton(AF_INET, "255.255.255.255", &widest), 1);
    // The widest address has 15 characters and needs a 16th byte for the terminator, so this
    // buffer is exactly one byte short.
    char small[INET_ADDRSTRLEN - 1];
    EXPECT_FALSE(plat::address_text(AF_INET, &widest, small, sizeof small));
}
