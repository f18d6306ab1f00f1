// The private namespace: its own hosts file and resolver, loopback up, nothing else reachable.
#include "testbed/netns.h"
#include "testbed/process.h"
#include "testbed/tests/scenario.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <string>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace
{

constexpr size_t TEXT_KEEP = 1024;
constexpr int CHILD_TIMEOUT_MS = 10000;
const char HOSTS[] = "127.0.0.1 localhost\n127.0.0.2 checkip.kelvra.test\n"
                     "127.0.0.3 update.kelvra.test\n";

// Lives in memory shared across fork, so it holds fixed arrays; a std::string would keep longer
// text on a heap the parent cannot see. The test zeroes it first, so a field the child never
// reached reads as empty or 0.
struct inside_view {
    char failure[FAILURE_SIZE];
    char hosts[TEXT_KEEP];
    char resolv[TEXT_KEEP];
    char interfaces[TEXT_KEEP];
    char resolved[INET_ADDRSTRLEN];
    int loopback_connected;
};

void copy_file(const char *path, char *out, size_t size)
{
    snprintf(out, size, "%s", read_file(path).c_str());
}

int loopback_round_trip()
{
    int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in address;
    memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_port = htons(80);
    inet_pton(AF_INET, "127.0.0.3", &address.sin_addr);
    const sockaddr *a = reinterpret_cast<const sockaddr *>(&address);
    // The && chain fixes the order: connecting before listen would be refused. A failure at any
    // step gives 0.
    int ok = server >= 0 && client >= 0 && bind(server, a, sizeof address) == 0 &&
             listen(server, 1) == 0 && connect(client, a, sizeof address) == 0;
    if (client >= 0)
        close(client);
    if (server >= 0)
        close(server);
    return ok;
}

// Runs in the forked child and does not return. _exit skips the exit handlers and stdio buffers
// copied from the test process, which would otherwise run or be written twice.
void look_inside(const char *hosts_path, inside_view *view)
{
    if (!enter_private_netns(hosts_path, view->failure, sizeof view->failure))
        _exit(1);
    copy_file("/etc/hosts", view->hosts, sizeof view->hosts);
    copy_file("/etc/resolv.conf", view->resolv, sizeof view->resolv);
    std::string names;
    // The list ends with an entry whose name is null. Names are joined with spaces, so an extra
    // interface would change the plain "lo" the test expects.
    if (struct if_nameindex *list = if_nameindex()) {
        for (struct if_nameindex *i = list; i->if_name != nullptr; i++)
            names += std::string(names.empty() ? "" : " ") + i->if_name;
        if_freenameindex(list);
    }
    snprintf(view->interfaces, sizeof view->interfaces, "%s", names.c_str());
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo *found = nullptr;
    // If the lookup fails, resolved stays empty from the zeroed memory and the test's comparison
    // fails.
    if (getaddrinfo("checkip.kelvra.test", nullptr, &hints, &found) == 0) {
        const sockaddr_in *in = reinterpret_cast<const sockaddr_in *>(found->ai_addr);
        inet_ntop(AF_INET, &in->sin_addr, view->resolved, sizeof view->resolved);
        freeaddrinfo(found);
    }
    view->loopback_connected = loopback_round_trip();
    _exit(0);
}

class NetnsTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // A skip still runs TearDown, where dir.path is then empty; remove_scratch_dir returns at
        // once when it cannot open the directory.
        if (const char *why = netns_skip_reason())
            GTEST_SKIP() << "private network namespace not available: " << why;
        ASSERT_TRUE(make_scratch_dir(&dir));
        hosts = scratch_path(&dir, "hosts");
        write_file(hosts, HOSTS);
    }

    void TearDown() override
    {
        remove_scratch_dir(&dir);
    }

    scratch_dir dir = {""};
    std::string hosts;
};

TEST_F(NetnsTest, ChildSeesOwnHostsResolverAndOnlyLoopback)
{
    // Read before the fork and compared again at the end, to show that the child's changes did not
    // reach this process.
    std::string real_hosts = read_file("/etc/hosts");
    struct stat resolv_info;
    int has_resolv = stat("/etc/resolv.conf", &resolv_info) == 0;
    // Must be mapped shared and before the fork; with a private mapping the child's writes would
    // stay in its own copy.
    void *memory = mmap(nullptr, sizeof(inside_view), PROT_READ | PROT_WRITE,
                        MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(memory, MAP_FAILED);
    inside_view *view = static_cast<inside_view *>(memory);
    memset(view, 0, sizeof *view);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0)
        look_inside(hosts.c_str(), view);
    int status = 0;
    // The view is read after the child has ended, so it needs no locking.
    ASSERT_TRUE(wait_child(child, CHILD_TIMEOUT_MS, &status));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << view->failure;
    EXPECT_STREQ(view->hosts, HOSTS);
    if (has_resolv) {
        EXPECT_STREQ(view->resolv, "nameserver 127.0.0.1\n");
    }
    EXPECT_STREQ(view->interfaces, "lo");
    EXPECT_STREQ(view->resolved, "127.0.0.2");
    EXPECT_TRUE(view->loopback_connected);
    EXPECT_EQ(read_file("/etc/hosts"), real_hosts);
    munmap(memory, sizeof *view);
}

struct netns_run_case {
    const char *name;
    std::vector<std::string> args; // "HOSTS" stands for the scratch hosts file
    int exit_code;
    std::string output;
};

TEST_F(NetnsTest, RunCommandInside)
{
    // The expected codes tell the sources apart: 5 comes from the command itself, 127 from a
    // command that cannot be found, and 2 from wrong use of the tool or a hosts file it cannot
    // read.
    const netns_run_case cases[] = {
        {"command sees the hosts file", {"--hosts", "HOSTS", "--", "cat", "/etc/hosts"}, 0, HOSTS},
        {"exit code passed on", {"--hosts", "HOSTS", "--", "/bin/sh", "-c", "exit 5"}, 5, ""},
        {"missing command", {"--hosts", "HOSTS", "--", "/nonexistent/kelvra-cmd"}, 127, ""},
        {"no separator", {"--hosts", "HOSTS", "/bin/true"}, 2, ""},
        {"unreadable hosts file", {"--hosts", "/nonexistent/hosts", "--", "/bin/true"}, 2, ""},
    };
    std::string out = scratch_path(&dir, "stdout");
    std::string err = scratch_path(&dir, "stderr");
    for (const netns_run_case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<const char *> argv = {KELVRA_NETNS_PATH};
        // The scratch path is known only at run time, so the word is swapped here. The pointers
        // refer to strings in cases and hosts, which outlive argv.
        for (const std::string &a : c.args)
            argv.push_back(a == "HOSTS" ? hosts.c_str() : a.c_str());
        argv.push_back(nullptr);
        char why[256] = "";
        pid_t pid = start_process(argv.data(), dir.path, out.c_str(), err.c_str(), why, sizeof why);
        ASSERT_GT(pid, 0) << why;
        int status = 0;
        ASSERT_TRUE(wait_child(pid, CHILD_TIMEOUT_MS, &status));
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), c.exit_code) << read_file(err);
        EXPECT_EQ(read_file(out), c.output);
    }
}

} // namespace
