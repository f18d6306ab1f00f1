// The agent's own readers of the hosts, services and nsswitch files against the C library's
// answer to the same question, in a private namespace whose files the case writes: every row
// must give glibc's answer.
#include "net_fixture.h"

#include "platform/sock.h"
#include "testbed/netns.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <sys/mount.h>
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

TEST_P(name_reader, gives_the_c_library_answer)
{
    std::string unavailable = netns_unavailable();
    if (!unavailable.empty())
        GTEST_SKIP() << unavailable;
    const reader_case &c = GetParam();
    char pattern[] = "/tmp/kelvra-readers-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    std::string dir = pattern;
    ASSERT_TRUE(write_text(dir + "/hosts", c.hosts));
    ASSERT_TRUE(write_text(dir + "/nsswitch.conf", c.nsswitch));
    ASSERT_TRUE(write_text(dir + "/services", c.services));
    // Each case in a process of its own: both sides read their files once per process.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    // The child makes no test assertions; its answer goes back through the result file, and _exit
    // leaves without running the exit handlers inherited from the parent.
    if (child == 0) {
        char why[NETNS_REASON_SIZE] = "";
        std::string result;
        // A failed step puts its reason in the result in place of the answers. The mounts wait
        // until the namespace is entered, so they are not tried when that fails.
        if (!enter_private_netns((dir + "/hosts").c_str(), why, sizeof why))
            result = std::string("entering the namespace: ") + why;
        else if (mount((dir + "/nsswitch.conf").c_str(), "/etc/nsswitch.conf", nullptr, MS_BIND,
                       nullptr) != 0 ||
                 mount((dir + "/services").c_str(), "/etc/services", nullptr, MS_BIND, nullptr) !=
                     0)
            result = std::string("bind mounts over /etc: ") + strerror(errno);
        else
            result = answers(c);
        _exit(write_text(dir + "/result", result) ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    std::string result = testcommon::read_file(dir + "/result");
    // Cleaned up before the comparison, so a mismatch leaves no files behind; rmdir needs an empty
    // directory.
    for (const char *name : {"/hosts", "/nsswitch.conf", "/services", "/result"})
        unlink((dir + name).c_str());
    rmdir(dir.c_str());
    size_t bar = result.find(" | ");
    // A result without the bar is a setup failure, and its reason is printed. For "443 | 443" the
    // bar is at 3 and the second answer starts at 6.
    ASSERT_NE(bar, std::string::npos) << result;
    EXPECT_EQ(result.substr(0, bar), result.substr(bar + 3)) << "the agent's answer | glibc's";
}

INSTANTIATE_TEST_SUITE_P(net, name_reader, ::testing::ValuesIn(reader_cases),
                         [](const ::testing::TestParamInfo<reader_case> &param) {
                             // The row's name ends the test name, so it must be unique and hold
                             // only letters, digits or underscores.
                             return std::string(param.param.name);
                         });

} // namespace
