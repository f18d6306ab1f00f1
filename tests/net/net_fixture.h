#pragma once

#include "log/log.h"
#include "net/net_state.h"
#include "net/sockio.h"
#include "platform/watch_state.h"
#include "tests/common/log_lines.h"
#include "tests/common/scratch_dir.h"
#include "tests/common/thread_state.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <poll.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <type_traits>
#include <unistd.h>
#include <vector>

#include "testbed/netns.h"

namespace nettest
{

inline bool write_all(int fd, const void *bytes, size_t count)
{
    const char *at = static_cast<const char *>(bytes);
    while (count > 0) {
        ssize_t n = write(fd, at, count);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        at += n;
        count -= static_cast<size_t>(n);
    }
    return true;
}

using testcommon::read_file;

// The texts of the stamped lines of a log; hex-dump rows and rules are left out.
inline std::vector<std::string> stamped_texts(const std::string &content)
{
    return testcommon::split_log(content).stamped;
}

// Index of the first text equal to line at or after from, or -1.
inline int find_text(const std::vector<std::string> &texts, const std::string &line, int from = 0)
{
    for (size_t i = static_cast<size_t>(from); i < texts.size(); i++)
        if (texts[i] == line)
            return static_cast<int>(i);
    return -1;
}

// How many texts at or after from begin with prefix.
inline int count_prefixed(const std::vector<std::string> &texts, const std::string &prefix,
                          int from = 0)
{
    int count = 0;
    for (size_t i = static_cast<size_t>(from); i < texts.size(); i++)
        count += texts[i].compare(0, prefix.size(), prefix) == 0;
    return count;
}

inline std::string joined(const std::vector<std::string> &texts)
{
    std::string all;
    for (const std::string &text : texts)
        all += "  " + text + "\n";
    return all;
}

// Bytes queued for reading on fd, once at least wanted have come or the time is up.
inline int wait_queued(int fd, int wanted, int ms)
{
    int queued = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < deadline) {
        if (ioctl(fd, FIONREAD, &queued) == 0 && queued >= wanted)
            break;
        usleep(2000);
    }
    return queued;
}

// 1 once the peer of fd has closed its side, 0 when the time ran out first.
inline int wait_peer_closed(int fd, int ms)
{
    struct pollfd watch = {fd, POLLRDHUP, 0};
    return poll(&watch, 1, ms) == 1 ? 1 : 0;
}

inline double seconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Each test runs in a fresh directory holding its own "KELVRA.LOG", with no socket open.
class logged_test : public testcommon::scratch_dir_test
{
  protected:
    void SetUp() override
    {
        scratch_dir_test::SetUp();
        if (HasFatalFailure())
            return;
        ASSERT_EQ(open_log("KELVRA.LOG"), 1);
        verbose_level = 1;
        run_flag = 1;
        watchdog_seconds = 0;
        active_socket = -1;
        receive_pos = 0;
        receive_limit = 0;
    }

    void TearDown() override
    {
        close_active_socket();
        run_flag = 1;
        watchdog_seconds = 0;
        scratch_dir_test::TearDown();
    }

    std::string log_content() const
    {
        return read_file(dir_ + "/KELVRA.LOG");
    }

    std::vector<std::string> log_texts() const
    {
        return stamped_texts(log_content());
    }
};

constexpr int CHILD_WAIT_MS = 20000;
constexpr size_t NETNS_REASON_SIZE = 256;

// Why namespace tests cannot run here, "" when they can.
inline std::string netns_unavailable()
{
    char why[NETNS_REASON_SIZE] = "";
    if (netns_available(why, sizeof why))
        return "";
    return std::string("private network namespaces are not permitted here: ") + why;
}

// Inside a private namespace: puts an IPv6 test address on lo, usable at once (no duplicate
// detection). "" or what failed.
inline std::string add_loopback_address6(const char *address)
{
    std::string command = std::string("ip -6 addr add ") + address + "/128 dev lo nodad";
    int status = system(command.c_str());
    if (status != 0)
        return command + ": status " + std::to_string(status);
    return "";
}

// Runs body in a forked child that first moves into a private network namespace whose
// /etc/hosts holds hosts_text; the child's result comes back through a pipe. "" or what failed.
template <typename T>
std::string run_in_private_netns(const std::string &dir, const char *hosts_text, T (*body)(),
                                 T *result)
{
    static_assert(std::is_trivially_copyable<T>::value, "the result crosses a pipe as bytes");
    std::string hosts_path = dir + "/hosts";
    {
        std::ofstream hosts(hosts_path, std::ios::binary | std::ios::trunc);
        hosts << hosts_text;
        if (!hosts)
            return "cannot write " + hosts_path;
    }
    int channel[2];
    if (pipe2(channel, O_CLOEXEC) != 0)
        return std::string("pipe: ") + strerror(errno);
    pid_t child = fork();
    if (child < 0) {
        int saved = errno;
        close(channel[0]);
        close(channel[1]);
        return std::string("fork: ") + strerror(saved);
    }
    if (child == 0) {
        close(channel[0]);
        char why[NETNS_REASON_SIZE] = "";
        if (!enter_private_netns(hosts_path.c_str(), why, sizeof why)) {
            bool told = write_all(channel[1], "E", 1) && write_all(channel[1], why, strlen(why));
            _exit(told ? 3 : 4);
        }
        T outcome = body();
        bool told =
            write_all(channel[1], "R", 1) && write_all(channel[1], &outcome, sizeof outcome);
        _exit(told ? 0 : 4);
    }
    close(channel[1]);
    std::string reply;
    struct pollfd reader = {channel[0], POLLIN, 0};
    bool timed_out = false;
    for (;;) {
        if (poll(&reader, 1, CHILD_WAIT_MS) <= 0) {
            timed_out = true;
            break;
        }
        char chunk[512];
        ssize_t n = read(channel[0], chunk, sizeof chunk);
        if (n <= 0)
            break;
        reply.append(chunk, static_cast<size_t>(n));
    }
    close(channel[0]);
    if (timed_out)
        kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    if (timed_out)
        return "the child did not finish within " + std::to_string(CHILD_WAIT_MS) + " ms";
    if (WIFSIGNALED(status))
        return "the child was killed by signal " + std::to_string(WTERMSIG(status));
    if (!reply.empty() && reply[0] == 'E')
        return "the child could not enter its namespace: " + reply.substr(1);
    if (reply.size() != 1 + sizeof(T) || reply[0] != 'R')
        return "the child sent " + std::to_string(reply.size()) + " bytes, wait status " +
               std::to_string(status);
    memcpy(result, reply.data() + 1, sizeof(T));
    return "";
}

} // namespace nettest
