#include "net/connect.h"
#include "net_fixture.h"
#include "platform/sock.h"
#include "script_server.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <fcntl.h>
#include <linux/sockios.h>
#include <linux/tcp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>

namespace
{

using nettest::count_prefixed;
using nettest::joined;
using nettest::script_server;

constexpr int32_t LINE_BUFFER_SIZE = 2048;

class SocketIo : public nettest::logged_test
{
  protected:
    // Connects to the server and remembers where the log stood, so that later lines stand out.
    void connect_to(const script_server &server)
    {
        ASSERT_EQ(connect_socket("127.0.0.1", server.port()), 1);
        handle_ = active_socket;
        struct stat socket_file;
        ASSERT_EQ(fstat(handle_, &socket_file), 0);
        handle_inode_ = socket_file.st_ino;
        connect_lines_ = log_texts().size();
    }

    std::vector<std::string> texts_after_connect() const
    {
        std::vector<std::string> texts = log_texts();
        if (texts.size() < connect_lines_)
            return texts;
        return std::vector<std::string>(texts.begin() + static_cast<long>(connect_lines_),
                                        texts.end());
    }

    // Told by the socket's inode: another thread may meanwhile be given the same number.
    bool handle_is_open() const
    {
        struct stat now;
        return fstat(handle_, &now) == 0 && S_ISSOCK(now.st_mode) && now.st_ino == handle_inode_;
    }

    int32_t handle_ = -1;
    ino_t handle_inode_ = 0;
    size_t connect_lines_ = 0;
};

std::string pattern_bytes(size_t count)
{
    std::string bytes(count, '\0');
    for (size_t i = 0; i < count; i++)
        bytes[i] = static_cast<char>((i * 7 + i / 256) & 0xFF);
    return bytes;
}

TEST_F(SocketIo, APartialSendIsFollowedByTheRestAndLoggedOnce)
{
    constexpr int small = 4096;
    nettest::server_options tight;
    tight.receive_buffer = small;
    std::string text = "X-Fill: " + std::string(256 * 1024, 'f') + "\r\n";
    script_server server({nettest::hold(10000), nettest::read_bytes(static_cast<int>(text.size())),
                          nettest::close_orderly()},
                         tight);
    ASSERT_EQ(server.start(), "");
    connect_to(server);
    ASSERT_EQ(setsockopt(handle_, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);

    std::atomic<pid_t> sender_tid{-1};
    std::atomic<bool> returned{false};
    int32_t result = -1;
    std::thread sender([&] {
        sender_tid = gettid();
        result = soputs(text.c_str(), 0, nullptr);
        returned = true;
    });
    // While the server reads nothing, the sender waits for room with a part of the text queued.
    bool waiting = testcommon::wait_until(
        [&] { return returned || (sender_tid >= 0 && testcommon::blocked_in_poll(sender_tid)); });
    int queued = 0;
    EXPECT_EQ(ioctl(handle_, SIOCOUTQ, &queued), 0);
    bool partial = waiting && !returned;
    server.release();
    sender.join();
    EXPECT_TRUE(partial) << "soputs did not wait after a part of the text";
    EXPECT_GT(queued, 0);
    EXPECT_LT(queued, static_cast<int>(text.size()));
    EXPECT_EQ(result, 1);
    EXPECT_EQ(watchdog_seconds.load(), 0);
    EXPECT_EQ(active_socket.load(), handle_);
    server.finish();
    EXPECT_EQ(server.trouble(), "");
    EXPECT_TRUE(server.received() == text)
        << "the server got " << server.received().size() << " of " << text.size() << " bytes";

    std::vector<std::string> texts = texts_after_connect();
    std::vector<std::string> expected = {"CHDR> X-Fill: " + std::string(62, 'f')};
    EXPECT_EQ(texts, expected);
}

TEST_F(SocketIo, AReplyOf5000BytesIsTakenInTwoReceives)
{
    std::string reply = pattern_bytes(5000);
    script_server server({nettest::send_bytes(reply), nettest::stall(5000)});
    ASSERT_EQ(server.start(), "");
    connect_to(server);
    ASSERT_EQ(nettest::wait_queued(handle_, 5000, 5000), 5000);

    std::string got;
    int32_t c = sogetc();
    ASSERT_GE(c, 0);
    got.push_back(static_cast<char>(c));
    EXPECT_EQ(receive_limit, RECEIVE_BUFFER_SIZE);
    EXPECT_EQ(receive_pos, 1);
    while (got.size() < 4096) {
        c = sogetc();
        ASSERT_GE(c, 0);
        ASSERT_LE(c, 255);
        got.push_back(static_cast<char>(c));
    }
    EXPECT_EQ(receive_pos, 4096);
    c = sogetc();
    ASSERT_GE(c, 0);
    got.push_back(static_cast<char>(c));
    EXPECT_EQ(receive_limit, 904);
    EXPECT_EQ(receive_pos, 1);
    while (got.size() < 5000) {
        c = sogetc();
        ASSERT_GE(c, 0);
        got.push_back(static_cast<char>(c));
    }
    EXPECT_TRUE(got == reply) << "the bytes handed out differ from those sent";
    EXPECT_EQ(texts_after_connect().size(), 0u);
}

struct long_line_case {
    const char *name;
    std::string line;
    std::vector<int32_t> pieces;
};

void PrintTo(const long_line_case &c, std::ostream *out)
{
    *out << c.name;
}

class LongLines : public SocketIo, public ::testing::WithParamInterface<long_line_case>
{
};

// Reads with a 2048-byte buffer, as the reply reader does; no byte may go missing between pieces.
TEST_P(LongLines, ComeBackInPiecesWithEveryByte)
{
    const long_line_case &c = GetParam();
    const std::string next = "next line\r\n";
    script_server server({nettest::send_bytes(c.line + next), nettest::close_orderly()});
    ASSERT_EQ(server.start(), "");
    connect_to(server);

    std::string joined_pieces;
    char buffer[LINE_BUFFER_SIZE];
    for (size_t i = 0; i < c.pieces.size(); i++) {
        SCOPED_TRACE("piece " + std::to_string(i));
        int32_t n = sogets(buffer, sizeof buffer);
        ASSERT_EQ(n, c.pieces[i]);
        EXPECT_EQ(buffer[n], '\0');
        EXPECT_EQ(buffer[LINE_BUFFER_SIZE - 1], '\0');
        joined_pieces.append(buffer, static_cast<size_t>(n));
    }
    EXPECT_TRUE(joined_pieces == c.line) << "the pieces do not add up to the line sent";
    ASSERT_EQ(sogets(buffer, sizeof buffer), static_cast<int32_t>(next.size()));
    EXPECT_EQ(std::string(buffer), next);
    EXPECT_EQ(sogets(buffer, sizeof buffer), -1);
}

std::string line_of(size_t length)
{
    std::string line;
    for (size_t i = 0; line.size() + 1 < length; i++)
        line.push_back(static_cast<char>('a' + i % 26));
    return line + "\n";
}

INSTANTIATE_TEST_SUITE_P(
    SogetsBuffer, LongLines,
    ::testing::Values(long_line_case{"Short", "HTTP/1.0 200 OK\r\n", {17}},
                      long_line_case{"ZeroByteInside", std::string("A\0B\r\n", 5), {5}},
                      long_line_case{"Fills2047", line_of(2047), {2047}},
                      long_line_case{"LfJustBeyond", line_of(2048), {2047, 1}},
                      long_line_case{"Of5000", line_of(5000), {2047, 2047, 906}},
                      long_line_case{"CrossesReceives", line_of(4100), {2047, 2047, 6}}),
    [](const auto &tested) { return std::string(tested.param.name); });

struct ending_case {
    const char *name;
    bool reset;
    int32_t verbose;
    const char *line;
};

void PrintTo(const ending_case &c, std::ostream *out)
{
    *out << c.name;
}

class ConnectionEnd : public SocketIo, public ::testing::WithParamInterface<ending_case>
{
};

TEST_P(ConnectionEnd, AfterTheLastLineReadsFailWithOneLevelOneNote)
{
    const ending_case &c = GetParam();
    verbose_level = c.verbose;
    // The end comes once the line has been read, so a reset cannot take the line with it.
    script_server server({nettest::send_bytes("HTTP/1.0 200 OK\r\n"), nettest::hold(10000),
                          c.reset ? nettest::reset() : nettest::close_orderly()});
    ASSERT_EQ(server.start(), "");
    connect_to(server);

    char buffer[LINE_BUFFER_SIZE];
    int32_t first = sogets(buffer, sizeof buffer);
    server.release();
    ASSERT_EQ(first, 17);
    EXPECT_EQ(active_socket.load(), handle_);
    memset(buffer, 'x', sizeof buffer);
    EXPECT_EQ(sogets(buffer, sizeof buffer), -1);
    EXPECT_EQ(std::string(buffer, sizeof buffer), std::string(sizeof buffer, '\0'));
    EXPECT_EQ(active_socket.load(), -1);
    EXPECT_FALSE(handle_is_open()) << "socket " << handle_ << " was not closed";
    EXPECT_EQ(sogets(buffer, sizeof buffer), -1);
    EXPECT_EQ(sogetc(), -1);

    std::vector<std::string> expected;
    if (c.line[0] != '\0')
        expected.push_back(c.line);
    EXPECT_EQ(texts_after_connect(), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Sogets, ConnectionEnd,
    ::testing::Values(ending_case{"Close", false, 1, "Zero bytes received in sogetc()."},
                      ending_case{"Reset", true, 1, "Connection closed by server."},
                      ending_case{"CloseAtVerbose0", false, 0, ""},
                      ending_case{"ResetAtVerbose0", true, 0, ""}),
    [](const auto &tested) { return std::string(tested.param.name); });

TEST_F(SocketIo, ALastLineWithoutLfIsReturnedWithItsCount)
{
    script_server server({nettest::send_bytes("last words"), nettest::close_orderly()});
    ASSERT_EQ(server.start(), "");
    connect_to(server);

    char buffer[LINE_BUFFER_SIZE];
    ASSERT_EQ(sogets(buffer, sizeof buffer), 10);
    EXPECT_STREQ(buffer, "last words");
    EXPECT_EQ(sogets(buffer, sizeof buffer), -1);
    EXPECT_EQ(active_socket.load(), -1);
    std::vector<std::string> expected = {"Zero bytes received in sogetc()."};
    EXPECT_EQ(texts_after_connect(), expected);
}

// The peer is gone before the text goes out: a plain send() would raise SIGPIPE and end the
// process, so the sending runs in a child whose end the test can see.
TEST_F(SocketIo, APeerThatClosedMakesSoputsFailWithoutSigpipe)
{
    script_server server({nettest::close_orderly()});
    ASSERT_EQ(server.start(), "");
    connect_to(server);
    server.finish();
    ASSERT_EQ(nettest::wait_peer_closed(handle_, 5000), 1);

    const char *text = "Accept: */*\r\n";
    constexpr int tries = 5;
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        signal(SIGPIPE, SIG_DFL);
        for (int attempt = 1; attempt <= tries; attempt++) {
            if (soputs(text, 0, nullptr) == 0)
                _exit(active_socket == -1 && fcntl(handle_, F_GETFD) == -1 ? attempt : 100);
            // The peer answers the bytes with a reset; the next send meets it.
            struct pollfd reset = {handle_, 0, 0};
            poll(&reset, 1, 5000);
        }
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_FALSE(WIFSIGNALED(status)) << "the sender was killed by signal " << WTERMSIG(status);
    ASSERT_TRUE(WIFEXITED(status));
    int failed_at = WEXITSTATUS(status);
    ASSERT_NE(failed_at, 0) << "soputs never failed on a closed connection";
    ASSERT_NE(failed_at, 100) << "soputs failed but left the socket open";

    std::vector<std::string> texts = texts_after_connect();
    ASSERT_EQ(texts.size(), static_cast<size_t>(failed_at)) << joined(texts);
    EXPECT_EQ(count_prefixed(texts, "CHDR> Accept: */*"), failed_at - 1);
    int code = 0;
    int bytes = 0;
    int socket_named = -1;
    ASSERT_EQ(sscanf(texts.back().c_str(),
                     "*** ERROR %d in soputs() sending %d bytes to socket %d.", &code, &bytes,
                     &socket_named),
              3)
        << texts.back();
    EXPECT_EQ(code, 10000 + EPIPE);
    EXPECT_EQ(bytes, static_cast<int>(strlen(text)));
    EXPECT_EQ(socket_named, handle_);
}

struct excerpt_case {
    const char *name;
    std::string text;
    int is_request_line;
    std::string logged;
};

void PrintTo(const excerpt_case &c, std::ostream *out)
{
    *out << c.name;
}

class Excerpt : public SocketIo, public ::testing::WithParamInterface<excerpt_case>
{
};

TEST_P(Excerpt, SentTextIsLoggedAfterItsPrefixCutTo70)
{
    const excerpt_case &c = GetParam();
    script_server server({nettest::drain(5000)});
    ASSERT_EQ(server.start(), "");
    connect_to(server);

    EXPECT_EQ(soputs(c.text.c_str(), c.is_request_line, nullptr), 1);
    close_active_socket();
    server.finish();
    EXPECT_EQ(server.received(), c.text);
    std::vector<std::string> expected = {c.logged};
    EXPECT_EQ(texts_after_connect(), expected);
}

const std::string digits = "0123456789";

std::string repeated(const std::string &unit, size_t length)
{
    std::string text;
    while (text.size() < length)
        text += unit;
    return text.substr(0, length);
}

INSTANTIATE_TEST_SUITE_P(
    Soputs, Excerpt,
    ::testing::Values(
        excerpt_case{"RequestLine", "GET / HTTP/1.0\r\n", 1, "CREQ> GET / HTTP/1.0"},
        excerpt_case{"HeaderLine", "Host: checkip.kelvra.test\r\n", 0,
                     "CHDR> Host: checkip.kelvra.test"},
        excerpt_case{"EmptyLine", "\r\n", 0, "CHDR> "}, excerpt_case{"EmptyText", "", 0, "CHDR> "},
        excerpt_case{"Of70", repeated(digits, 70) + "\r\n", 0, "CHDR> " + repeated(digits, 70)},
        excerpt_case{"Of71", repeated(digits, 71) + "\r\n", 0, "CHDR> " + repeated(digits, 70)},
        excerpt_case{"Of100", repeated(digits, 100) + "\r\n", 1, "CREQ> " + repeated(digits, 70)},
        excerpt_case{"Of300", repeated(digits, 300), 0, "CHDR> " + repeated(digits, 70)},
        // Only the line end that ends the line goes unshown.
        excerpt_case{"ControlTail", "Accept: */*\t \r\n\t", 0, "CHDR> Accept: */*\t \\x0D\\x0A\t"},
        excerpt_case{"LineEndAfterAControl", "Accept: */*\x1b\r\n", 0, "CHDR> Accept: */*\\x1B"},
        excerpt_case{"HighBytesEscaped", "X-Name: caf\xC3\xA9", 0, "CHDR> X-Name: caf\\xC3\\xA9"}),
    [](const auto &tested) { return std::string(tested.param.name); });

TEST_F(SocketIo, TheAuthorizationLineIsLoggedMaskedAndNeverDumped)
{
    verbose_level = 2;
    const char *secret_line = "Authorization: Basic ZGVtbzpkZW1vLXNlY3JldA==\r\n";
    script_server server({nettest::read_request(), nettest::close_orderly()});
    ASSERT_EQ(server.start(), "");
    connect_to(server);

    EXPECT_EQ(soputs("GET / HTTP/1.0\r\n", 1, nullptr), 1);
    EXPECT_EQ(soputs(secret_line, 0, "Authorization: Basic ********\r\n"), 1);
    EXPECT_EQ(soputs("\r\n", 0, nullptr), 1);
    server.finish();
    EXPECT_EQ(server.received(), std::string("GET / HTTP/1.0\r\n") + secret_line + "\r\n");

    std::vector<std::string> expected = {"CREQ> GET / HTTP/1.0",
                                         "CHDR> Authorization: Basic ********", "CHDR> "};
    EXPECT_EQ(texts_after_connect(), expected);

    std::string log = log_content();
    EXPECT_EQ(log.find("ZGVtbzpk"), std::string::npos) << "the credentials reached the log";
    // The first row of a dump of the line would begin with these bytes.
    EXPECT_EQ(log.find("41 75 74 68 6F 72 69 7A-61 74 69 6F 6E 3A 20 42"), std::string::npos)
        << log;
    EXPECT_NE(log.find("000000  47 45 54 20 2F 20 48 54-54 50 2F 31 2E 30 0D 0A"),
              std::string::npos)
        << "the request line was not dumped\n"
        << log;
    const std::string rule(73, '-');
    size_t rules = 0;
    for (size_t at = log.find(rule); at != std::string::npos; at = log.find(rule, at + 1))
        rules++;
    EXPECT_EQ(rules, 4u) << "two dumps were expected, for the request line and the empty line";
}

} // namespace

namespace
{

// Data segments the socket has sent so far, from the kernel's own count.
long data_segments_sent(int handle)
{
    struct tcp_info info;
    memset(&info, 0, sizeof info);
    socklen_t size = sizeof info;
    if (getsockopt(handle, IPPROTO_TCP, TCP_INFO, &info, &size) != 0 ||
        size < offsetof(struct tcp_info, tcpi_data_segs_out) + sizeof info.tcpi_data_segs_out)
        return -1;
    return static_cast<long>(info.tcpi_data_segs_out);
}

TEST_F(SocketIo, HeldLinesLeaveTogetherInOneSegmentWithEachLineLogged)
{
    verbose_level = 1;
    const char *const lines[] = {"GET / HTTP/1.0\r\n", "Host: checkip.kelvra.test\r\n",
                                 "User-Agent: test\r\n", "Accept: */*\r\n", "\r\n"};
    script_server server({nettest::read_request(), nettest::close_orderly()});
    ASSERT_EQ(server.start(), "");
    connect_to(server);
    ASSERT_EQ(data_segments_sent(handle_), 0);

    hold_output(1);
    std::string sent;
    std::vector<std::string> expected;
    for (const char *line : lines) {
        bool first = sent.empty();
        if (line == lines[sizeof lines / sizeof lines[0] - 1]) {
            // Nothing has left while the lines were held.
            EXPECT_EQ(data_segments_sent(handle_), 0);
            hold_output(0);
        }
        EXPECT_EQ(soputs(line, first ? 1 : 0, nullptr), 1);
        sent += line;
        std::string shown(line);
        shown.erase(shown.size() - 2);
        expected.push_back((first ? "CREQ> " : "CHDR> ") + shown);
    }
    // The last line, sent after the release, took them all out with it in one segment.
    EXPECT_EQ(data_segments_sent(handle_), 1);
    server.finish();
    EXPECT_EQ(server.trouble(), "");
    EXPECT_EQ(server.received(), sent);
    EXPECT_EQ(texts_after_connect(), expected);
}

} // namespace
