// The word to the service manager: one datagram to the socket that $NOTIFY_SOCKET names, a
// path or an abstract name, and the variable gone from the environment once taken.
#include "platform/service_notify.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace
{

constexpr size_t DATAGRAM_SIZE = 1024;

// A datagram socket bound to name: a path, or an abstract name after "@".
int bound_socket(const std::string &name)
{
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un address;
    memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    memcpy(address.sun_path, name.data(), name.size());
    if (name[0] == '@')
        address.sun_path[0] = '\0';
    socklen_t size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&address), size) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

std::string received(int fd)
{
    char buffer[DATAGRAM_SIZE];
    ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    return n < 0 ? std::string("(nothing)") : std::string(buffer, static_cast<size_t>(n));
}

struct socket_case {
    const char *name;
    std::string address;
};

class notify_socket : public ::testing::TestWithParam<socket_case>
{
};

TEST_P(notify_socket, gets_the_text_as_one_datagram_and_leaves_no_variable_behind)
{
    const socket_case &c = GetParam();
    std::string address = c.address + std::to_string(getpid());
    int fd = bound_socket(address);
    ASSERT_GE(fd, 0) << strerror(errno);
    setenv("NOTIFY_SOCKET", address.c_str(), 1);
    EXPECT_EQ(plat::take_notify_socket(), 1);
    EXPECT_EQ(getenv("NOTIFY_SOCKET"), nullptr);
    EXPECT_EQ(plat::notify_service("READY=1\nSTATUS=started"), 0);
    EXPECT_EQ(received(fd), "READY=1\nSTATUS=started");
    EXPECT_EQ(plat::notify_service("STATUS=next"), 0);
    EXPECT_EQ(received(fd), "STATUS=next");
    close(fd);
    if (address[0] == '/')
        unlink(address.c_str());
}

INSTANTIATE_TEST_SUITE_P(addresses, notify_socket,
                         ::testing::Values(socket_case{"Path", "/tmp/kelvra-notify-test-"},
                                           socket_case{"Abstract", "@kelvra-notify-test-"}),
                         [](const ::testing::TestParamInfo<socket_case> &param) {
                             return std::string(param.param.name);
                         });

struct refusal_case {
    const char *name;
    std::string variable;
    bool taken;
    int error;
};

class notify_refusal : public ::testing::TestWithParam<refusal_case>
{
};

// Without a service manager nothing is sent and nothing fails; a name that cannot be an
// AF_UNIX address, or a socket nobody holds, is an error the agent can name.
TEST_P(notify_refusal, says_why_nothing_went)
{
    const refusal_case &c = GetParam();
    if (c.variable.empty())
        unsetenv("NOTIFY_SOCKET");
    else
        setenv("NOTIFY_SOCKET", c.variable.c_str(), 1);
    EXPECT_EQ(plat::take_notify_socket(), c.taken ? 1 : 0);
    EXPECT_EQ(plat::notify_service("READY=1"), c.error);
    EXPECT_EQ(getenv("NOTIFY_SOCKET"), nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    names, notify_refusal,
    ::testing::Values(
        refusal_case{"NotRunByAServiceManager", "", false, 0},
        refusal_case{"NoOneListensAtThePath", "/tmp/kelvra-no-such-notify-socket", true, ENOENT},
        refusal_case{"NoOneListensAtTheAbstractName", "@kelvra-no-such-socket", true, ECONNREFUSED},
        refusal_case{"RelativeName", "run/notify", true, EAFNOSUPPORT},
        refusal_case{"LongerThanAnAddress", "/" + std::string(120, 'n'), true, ENAMETOOLONG}),
    [](const ::testing::TestParamInfo<refusal_case> &param) {
        return std::string(param.param.name);
    });

} // namespace
