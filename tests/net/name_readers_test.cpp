// The agent's own readers of the hosts, services and nsswitch files against the C library's
// answer to the same question, in a private namespace whose files the case writes: every row
// must give glibc's answer.
#include "net_fixture.h"

#include "platform/sock.h"
#include "testbed/netns.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <functional>
#include <netdb.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>

namespace
{

using nettest::NETNS_REASON_SIZE;
using nettest::netns_unavailable;

constexpr size_t LONG_LINE = 6020;
constexpr size_t READER_PIECE = 4096;

// A row sets either host or service and leaves the other null. No expected answer is stored,
// because the C library supplies it at run time.
struct reader_case {
    const char *name;
    std::string hosts;
    std::string nsswitch;
    std::string services;
    const char *host;    // looked up as an IPv4 host name when not null
    const char *service; // looked up as a TCP service when not null
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// reader_case; without it a failure would print raw bytes.
void PrintTo(const reader_case &c, std::ostream *os)
{
    *os << c.name;
}

// These strings must stay above reader_cases: namespace-scope objects in a file are initialized in
// the order of their definition, and the table copies them.
const std::string FILES_FIRST = "hosts: files dns\n";
const std::string SERVICES = "http 80/tcp www\nhttps 443/tcp\n";

// Comment lines that bring the next line across the reader's piece.
std::string filler_up_to(size_t before_end)
{
    std::string text;
    // Each full line is 60 bytes. With before_end 5 the target is 4096 - 5 = 4091, so the loop
    // stops after 68 lines at 4080 bytes.
    while (text.size() + 60 < READER_PIECE - before_end)
        text += "# " + std::string(57, 'f') + "\n";
    // Takes up the rest exactly: 4091 - 4080 = 11 bytes, which are the hash sign, nine 'g' and the
    // line feed. The text that follows then has its first 5 bytes in one piece and the others in
    // the next. The remainder must be at least 2, or the unsigned count wraps.
    text += "#" + std::string(READER_PIECE - before_end - text.size() - 2, 'g') + "\n";
    return text;
}

// Builds a line of exactly LONG_LINE bytes plus the line feed, with one long name between head and
// tail. Together they must be at least 2 bytes shorter than LONG_LINE, or the unsigned count
// wraps.
std::string long_line(const std::string &head, const std::string &tail)
{
    return head + " " + std::string(LONG_LINE - head.size() - tail.size() - 2, 'x') + " " + tail +
           "\n";
}

const reader_case reader_cases[] = {
    {"PlainLine", "127.0.0.6 n\n", FILES_FIRST, SERVICES, "n", nullptr},
    // Several lines: the C library sorts their addresses against the source addresses.
    {"TwoLinesSorted", "127.0.0.9 n\n127.0.0.2 n\n", FILES_FIRST, SERVICES, "n", nullptr},
    {"MappedAddressFirst", "::ffff:127.0.0.2 n\n127.0.0.5 n\n", FILES_FIRST, SERVICES, "n",
     nullptr},
    {"LoopbackSixFirst", "::1 n\n127.0.0.9 n\n", FILES_FIRST, SERVICES, "n", nullptr},
    {"OtherSixLineFirst", "fd00:1::2 n\n127.0.0.5 n\n", FILES_FIRST, SERVICES, "n", nullptr},
    {"LongLineNamesItFirst", long_line("127.0.0.7", "n") + "127.0.0.8 n\n", FILES_FIRST, SERVICES,
     "n", nullptr},
    {"FormFeedSeparates", "127.0.0.3\fn\n127.0.0.4 n\n", FILES_FIRST, SERVICES, "n", nullptr},
    {"VerticalTabSeparates", "127.0.0.3 m\vn\n127.0.0.4 n\n", FILES_FIRST, SERVICES, "n", nullptr},
    {"LastLineWithoutFeedAcrossThePiece", filler_up_to(5) + "127.0.0.7 n", FILES_FIRST, SERVICES,
     "n", nullptr},
    {"TwoNamesLinesLastCounts", "127.0.0.6 n\n", "hosts: files\nhosts: dns\n", SERVICES, "n",
     nullptr},
    {"TwoNamesLinesFilesLast", "127.0.0.6 n\n", "hosts: dns\nhosts: files\n", SERVICES, "n",
     nullptr},
    {"ServicePlain", "", FILES_FIRST, SERVICES, nullptr, "https"},
    {"ServiceLastLineWithoutFeedAcrossThePiece", "", FILES_FIRST,
     filler_up_to(5) + "https 8443/tcp", nullptr, "https"},
    {"ServiceFormFeedSeparates", "", FILES_FIRST, "https\f8443/tcp\nhttps 443/tcp\n", nullptr,
     "https"},
    {"ServiceLongLineNamesItFirst", "", FILES_FIRST,
     long_line("https 8443/tcp", "x") + "https 443/tcp\n", nullptr, "https"},
    {"ServiceAliasOnLongLine", "", FILES_FIRST, long_line("web 8080/tcp", "https") + SERVICES,
     nullptr, "https"},
};

std::string address_text(const void *address)
{
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, address, text, sizeof text);
    return text;
}

// Both answers, "agent | glibc", in the namespace child.
std::string answers(const reader_case &c)
{
    if (c.host != nullptr) {
        struct plat::hostent *entry = plat::gethostbyname(c.host);
        // Only the first address is compared, which is why the rows with several lines test the
        // order too.
        std::string agent = entry == nullptr ? "none" : address_text(entry->h_addr_list[0]);
        struct addrinfo hints = {};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        struct addrinfo *found = nullptr;
        std::string library = "none";
        if (getaddrinfo(c.host, nullptr, &hints, &found) == 0 && found != nullptr)
            library = address_text(
                &reinterpret_cast<const struct sockaddr_in *>(found->ai_addr)->sin_addr);
        if (found != nullptr)
            freeaddrinfo(found);
        return agent + " | " + library;
    }
    struct plat::servent *mine = plat::getservbyname(c.service, "tcp");
    struct servent *theirs = getservbyname(c.service, "tcp");
    // Ports come in network byte order, hence ntohs. Two answers of "none" count as agreement.
    return (mine == nullptr ? "none" : std::to_string(ntohs(static_cast<uint16_t>(mine->s_port)))) +
           " | " +
           (theirs == nullptr ? "none"
                              : std::to_string(ntohs(static_cast<uint16_t>(theirs->s_port))));
}

bool write_text(const std::string &path, const std::string &text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    return static_cast<bool>(out);
}

class name_reader : public ::testing::TestWithParam<reader_case>
{
};

// Writes the three files, runs body in a child of its own inside a private namespace that sees
// them as /etc/hosts, /etc/nsswitch.conf and /etc/services, and gives back what body returned,
// or what failed. Each in a process of its own: both sides read some files once per process.
std::string in_namespace(const std::string &hosts, const std::string &nsswitch,
                         const std::string &services,
                         const std::function<std::string(const std::string &hosts_path)> &body)
{
    char pattern[] = "/tmp/kelvra-readers-XXXXXX";
    if (mkdtemp(pattern) == nullptr)
        return "mkdtemp failed";
    std::string dir = pattern;
    if (!write_text(dir + "/hosts", hosts) || !write_text(dir + "/nsswitch.conf", nsswitch) ||
        !write_text(dir + "/services", services))
        return "cannot write the files in " + dir;
    pid_t child = fork();
    if (child < 0)
        return "fork failed";
    if (child == 0) {
        char why[NETNS_REASON_SIZE] = "";
        std::string result;
        if (!enter_private_netns((dir + "/hosts").c_str(), why, sizeof why))
            result = std::string("entering the namespace: ") + why;
        else if (mount((dir + "/nsswitch.conf").c_str(), "/etc/nsswitch.conf", nullptr, MS_BIND,
                       nullptr) != 0 ||
                 mount((dir + "/services").c_str(), "/etc/services", nullptr, MS_BIND, nullptr) !=
                     0)
            result = std::string("bind mounts over /etc: ") + strerror(errno);
        else
            result = body(dir + "/hosts");
        _exit(write_text(dir + "/result", result) ? 0 : 1);
    }
    int status = 0;
    std::string result = "the child did not end";
    if (waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0)
        result = testcommon::read_file(dir + "/result");
    for (const char *name : {"/hosts", "/nsswitch.conf", "/services", "/result"})
        unlink((dir + name).c_str());
    rmdir(dir.c_str());
    return result;
}

TEST_P(name_reader, gives_the_c_library_answer)
{
    std::string unavailable = netns_unavailable();
    if (!unavailable.empty())
        GTEST_SKIP() << unavailable;
    const reader_case &c = GetParam();
    std::string result = in_namespace(c.hosts, c.nsswitch, c.services,
                                      [&c](const std::string &) { return answers(c); });
    size_t bar = result.find(" | ");
    ASSERT_NE(bar, std::string::npos) << result;
    EXPECT_EQ(result.substr(0, bar), result.substr(bar + 3)) << "the agent's answer | glibc's";
}

INSTANTIATE_TEST_SUITE_P(net, name_reader, ::testing::ValuesIn(reader_cases),
                         [](const ::testing::TestParamInfo<reader_case> &param) {
                             // The row's name ends the test name, so it must be unique and hold
                             // only letters, digits or underscores.
                             return std::string(param.param.name);
                         });

// The agent keeps what the hosts file said while the file is unchanged: every edit between two
// look-ups is still seen, whether or not it keeps the size, the modification time, or both.
struct hosts_edit_case {
    const char *name;
    const char *before;
    const char *after;
    bool fresh;      // written just before the first look-up, not long enough ago to be kept
    bool same_times; // the edit puts the file's modification and access times back
    const char *first;
    const char *second;
};

const hosts_edit_case hosts_edit_cases[] = {
    {"SameSizeFreshFile", "127.0.0.6 n\n", "127.0.0.7 n\n", true, false, "127.0.0.6", "127.0.0.7"},
    {"SameSize", "127.0.0.6 n\n", "127.0.0.7 n\n", false, false, "127.0.0.6", "127.0.0.7"},
    {"SameSizeTimesPutBack", "127.0.0.6 n\n", "127.0.0.7 n\n", false, true, "127.0.0.6",
     "127.0.0.7"},
    {"OtherSizeTimesPutBack", "127.0.0.6 n\n", "127.0.0.16 n\n", false, true, "127.0.0.6",
     "127.0.0.16"},
    {"NameTakenAway", "127.0.0.6 n\n", "127.0.0.6 m\n", false, true, "127.0.0.6", "none"},
    {"NameAdded", "127.0.0.6 m\n", "127.0.0.6 n\n", false, true, "none", "127.0.0.6"},
};

// "agent | glibc" for the name n, looked up as an IPv4 host.
std::string both_answers()
{
    reader_case lookup = {"", "", "", "", "n", nullptr};
    return answers(lookup);
}

// One case with its own file bound over /etc/hosts: both answers before the edit and after.
std::string edited_answers(const hosts_edit_case &c, const std::string &path)
{
    if (c.fresh && !write_text(path, c.before))
        return "cannot write " + path;
    if (mount(path.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0)
        return std::string("binding ") + path + ": " + strerror(errno);
    struct stat before;
    if (stat(path.c_str(), &before) != 0)
        return "stat failed";
    std::string first = both_answers();
    // In place: the bind mount shows this one inode.
    int fd = open(path.c_str(), O_WRONLY | O_TRUNC);
    bool written =
        fd >= 0 && write(fd, c.after, strlen(c.after)) == static_cast<ssize_t>(strlen(c.after));
    if (fd >= 0)
        close(fd);
    struct timespec kept[2] = {before.st_atim, before.st_mtim};
    if (!written || (c.same_times && utimensat(AT_FDCWD, path.c_str(), kept, 0) != 0))
        return "the edit failed";
    return first + " then " + both_answers();
}

TEST(hosts_edit, is_seen_at_the_next_look_up)
{
    std::string unavailable = netns_unavailable();
    if (!unavailable.empty())
        GTEST_SKIP() << unavailable;
    // Files alone: a name the file lacks is answered without any resolver.
    std::string result = in_namespace("", "hosts: files\n", SERVICES, [](const std::string &hosts) {
        std::string dir = hosts.substr(0, hosts.rfind('/'));
        for (const hosts_edit_case &c : hosts_edit_cases)
            if (!c.fresh && !write_text(dir + "/" + c.name, c.before))
                return std::string("cannot write ") + c.name;
        // One wait for all: the files' answers are kept only once they are two seconds old.
        time_t settled = time(nullptr) + 2;
        while (time(nullptr) < settled)
            usleep(50 * 1000);
        std::string lines;
        for (const hosts_edit_case &c : hosts_edit_cases)
            lines += std::string(c.name) + ": " + edited_answers(c, dir + "/" + c.name) + "\n";
        // Only now: a file still bound over /etc/hosts cannot be bound over once it is gone.
        for (const hosts_edit_case &c : hosts_edit_cases)
            unlink((dir + "/" + c.name).c_str());
        return lines;
    });
    std::string expected;
    for (const hosts_edit_case &c : hosts_edit_cases)
        expected += std::string(c.name) + ": " + c.first + " | " + c.first + " then " + c.second +
                    " | " + c.second + "\n";
    EXPECT_EQ(result, expected) << "the agent's answer | glibc's, before and after each edit";
}

} // namespace
