// Two update cycles in one process against the simulated hosts: what an answer leaves for the
// next cycle of the same run, which a run of one cycle cannot show.
#include "agent_run.h"

#include "agent/agent.h"
#include "endpoints.h"
#include "log/log.h"
#include "settings/settings.h"
#include "testbed/netns.h"
#include "testbed/process.h"
#include "tests/common/log_lines.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <ostream>
#include <sys/wait.h>
#include <unistd.h>

namespace
{

using namespace e2e;

const char NEW_IP[] = "203.0.113.45";
const char OLD_LINE[] = "203.0.113.9\n";
const char NEW_LINE[] = "203.0.113.45\n";
const char REFUSAL[] = "*** ERROR in update_cycle() - the provider refused the update; the agent "
                       "will try again after a restart.";
constexpr int CYCLES = 2;
constexpr int SIM_READY_MS = 5000;
constexpr int SIM_STOP_MS = 3000;
constexpr int CHILD_LIMIT_MS = 20000;
constexpr size_t WHY_SIZE = 512;
constexpr size_t TEXT_SIZE = 4096;

struct cycles_case {
    const char *name;
    std::vector<std::string> update_args;
    std::string answer; // the update host's body, when not empty
    // Update requests the update host read in each cycle, and LASTIP.TXT after it.
    int sent[CYCLES];
    const char *lastip[CYCLES];
    bool refusal_logged;
};

void PrintTo(const cycles_case &c, std::ostream *os)
{
    *os << c.name;
}

const cycles_case cycles_cases[] = {
    {"GoodIsNotSentAgain", {}, "", {1, 0}, {NEW_LINE, NEW_LINE}, false},
    {"ResetIsSentAtTheNextCycle",
     {"--misbehave", "reset"},
     "",
     {1, 1},
     {OLD_LINE, OLD_LINE},
     false},
    {"TryLaterIsSentAtTheNextCycle", {"--status", "503"}, "", {1, 1}, {OLD_LINE, OLD_LINE}, false},
    {"DnsErrorIsSentAtTheNextCycle", {}, "dnserr", {1, 1}, {OLD_LINE, OLD_LINE}, false},
    // The check rewrites LASTIP.TXT at every cycle; it is put back every time.
    {"RefusedIsNotSentAgainInThisRun", {}, "nohost", {1, 0}, {OLD_LINE, OLD_LINE}, true},
    {"Refused401IsNotSentAgainInThisRun",
     {"--user", "someone-else"},
     "",
     {2, 0},
     {OLD_LINE, OLD_LINE},
     true},
};

bool write_text(const std::string &path, const std::string &text)
{
    FILE *file = fopen(path.c_str(), "w");
    if (file == nullptr)
        return false;
    bool ok = fputs(text.c_str(), file) >= 0;
    return fclose(file) == 0 && ok;
}

std::string read_text(const std::string &path)
{
    std::string text;
    FILE *file = fopen(path.c_str(), "r");
    if (file == nullptr)
        return text;
    char piece[TEXT_SIZE];
    size_t n;
    while ((n = fread(piece, 1, sizeof piece, file)) > 0)
        text.append(piece, n);
    fclose(file);
    return text;
}

size_t update_requests(const std::string &capture)
{
    size_t count = 0;
    const std::string request = "GET /nic/update?";
    for (size_t at = capture.find(request); at != std::string::npos;
         at = capture.find(request, at + 1))
        count++;
    return count;
}

pid_t start_sim(const std::string &dir, const char *name, std::vector<std::string> args,
                std::string &failure)
{
    std::string ready = dir + "/" + name + ".ready";
    std::vector<const char *> argv = {KELVRA_SIM_BINARY, "--ready", ready.c_str()};
    for (const std::string &arg : args)
        argv.push_back(arg.c_str());
    argv.push_back(nullptr);
    char why[WHY_SIZE] = "";
    std::string errors = dir + "/" + name + ".err";
    pid_t pid = start_process(argv.data(), dir.c_str(), nullptr, errors.c_str(), why, sizeof why);
    int port = 0;
    if (pid < 0 || !wait_ready_file(ready.c_str(), pid, SIM_READY_MS, &port, why, sizeof why))
        failure = std::string(name) + " simulator: " + why;
    return pid;
}

// In the namespace child: the cycles, and after each the requests seen and LASTIP.TXT.
std::string cycles_in_namespace(const std::string &dir, const cycles_case &c)
{
    char why[WHY_SIZE] = "";
    std::string hosts =
        "127.0.0.1 localhost\n127.0.0.2 " CHECKIP_HOST "\n127.0.0.3 " UPDATE_HOST "\n";
    if (!write_text(dir + "/hosts", hosts) ||
        !write_text(dir + "/KELVRA.INI", settings_text(1, 0)) ||
        !write_text(dir + "/LASTIP.TXT", OLD_LINE) || !write_text(dir + "/answer.txt", c.answer))
        return "cannot write the agent's files";
    if (!enter_private_netns((dir + "/hosts").c_str(), why, sizeof why))
        return std::string("entering the namespace: ") + why;
    std::string failure;
    pid_t checkip =
        start_sim(dir, "checkip",
                  {"--listen", "127.0.0.2:80", "--role", "checkip", "--address", NEW_IP}, failure);
    std::vector<std::string> update_args = {"--listen",  "127.0.0.3:80",  "--role",     "update",
                                            "--user",    USERID,          "--password", PASSWORD,
                                            "--capture", "update.capture"};
    update_args.insert(update_args.end(), c.update_args.begin(), c.update_args.end());
    if (!c.answer.empty())
        update_args.insert(update_args.end(), {"--body-file", "answer.txt"});
    pid_t update = failure.empty() ? start_sim(dir, "update", update_args, failure) : -1;
    if (failure.empty() && (chdir(dir.c_str()) != 0 || !open_log("KELVRA.LOG") || !load_settings()))
        failure = "cannot set the agent up: " + std::string(strerror(errno));
    std::string seen;
    size_t before = 0;
    for (int cycle = 0; failure.empty() && cycle < CYCLES; cycle++) {
        update_cycle();
        size_t now = update_requests(read_text(dir + "/update.capture"));
        seen += std::to_string(now - before) + " " + read_text(dir + "/LASTIP.TXT");
        before = now;
    }
    close_log();
    int status = 0;
    for (pid_t pid : {checkip, update})
        if (pid > 0)
            stop_child(pid, SIM_STOP_MS, &status);
    if (failure.empty() && !write_text(dir + "/seen", seen))
        failure = "cannot write what the cycles saw";
    return failure;
}

// Cycles whose address and answer change from one to the next: what a refusal keeps back.
constexpr int FLAP_CYCLES = 3;
const char ADDRESS_A[] = "203.0.113.45";
const char ADDRESS_B[] = "198.51.100.7";

struct flap_case {
    const char *name;
    const char *address[FLAP_CYCLES]; // the IP check's address in each cycle
    const char *answer[FLAP_CYCLES];  // the update host's body in each cycle
    int sent[FLAP_CYCLES];
};

void PrintTo(const flap_case &c, std::ostream *os)
{
    *os << c.name;
}

const flap_case flap_cases[] = {
    {"RefusedComesBackAfterTryLater",
     {ADDRESS_A, ADDRESS_B, ADDRESS_A},
     {"abuse", "911", "good"},
     {1, 1, 0}},
    {"RefusedComesBackAfterAnotherRefusal",
     {ADDRESS_A, ADDRESS_B, ADDRESS_A},
     {"nohost", "badauth", "good"},
     {1, 1, 0}},
    {"RefusedIsSentAfterAnUpdateIsDone",
     {ADDRESS_A, ADDRESS_B, ADDRESS_A},
     {"abuse", "good", "good"},
     {1, 1, 1}},
};

std::string flap_in_namespace(const std::string &dir, const flap_case &c)
{
    char why[WHY_SIZE] = "";
    std::string hosts =
        "127.0.0.1 localhost\n127.0.0.2 " CHECKIP_HOST "\n127.0.0.3 " UPDATE_HOST "\n";
    if (!write_text(dir + "/hosts", hosts) ||
        !write_text(dir + "/KELVRA.INI", settings_text(1, 0)) ||
        !write_text(dir + "/LASTIP.TXT", OLD_LINE) ||
        !write_text(dir + "/address.txt", c.address[0]) ||
        !write_text(dir + "/answer.txt", c.answer[0]))
        return "cannot write the agent's files";
    if (!enter_private_netns((dir + "/hosts").c_str(), why, sizeof why))
        return std::string("entering the namespace: ") + why;
    std::string failure;
    pid_t checkip = start_sim(
        dir, "checkip",
        {"--listen", "127.0.0.2:80", "--role", "checkip", "--address-file", "address.txt"},
        failure);
    pid_t update = failure.empty()
                       ? start_sim(dir, "update",
                                   {"--listen", "127.0.0.3:80", "--role", "update", "--user",
                                    USERID, "--password", PASSWORD, "--capture", "update.capture",
                                    "--body-file", "answer.txt"},
                                   failure)
                       : -1;
    if (failure.empty() && (chdir(dir.c_str()) != 0 || !open_log("KELVRA.LOG") || !load_settings()))
        failure = "cannot set the agent up: " + std::string(strerror(errno));
    std::string seen;
    size_t before = 0;
    for (int cycle = 0; failure.empty() && cycle < FLAP_CYCLES; cycle++) {
        if (!write_text(dir + "/address.txt", c.address[cycle]) ||
            !write_text(dir + "/answer.txt", c.answer[cycle])) {
            failure = "cannot write the cycle's address and answer";
            break;
        }
        update_cycle();
        size_t now = update_requests(read_text(dir + "/update.capture"));
        seen += std::to_string(now - before) + " ";
        before = now;
    }
    close_log();
    int status = 0;
    for (pid_t pid : {checkip, update})
        if (pid > 0)
            stop_child(pid, SIM_STOP_MS, &status);
    if (failure.empty() && !write_text(dir + "/seen", seen))
        failure = "cannot write what the cycles saw";
    return failure;
}

class refusal_across_cycles : public ::testing::TestWithParam<flap_case>
{
};

TEST_P(refusal_across_cycles, keeps_a_refused_address_back_until_an_update_is_done)
{
    E2E_REQUIRE_NAMESPACES();
    const flap_case &c = GetParam();
    scenario_dir dir;
    ASSERT_NE(dir.path(), "");
    fflush(stdout);
    pid_t child = fork();
    ASSERT_GE(child, 0) << strerror(errno);
    if (child == 0) {
        int null_fd = open("/dev/null", O_WRONLY);
        if (null_fd < 0 || dup2(null_fd, STDOUT_FILENO) < 0)
            _exit(1);
        _exit(write_text(dir.path() + "/failure", flap_in_namespace(dir.path(), c)) ? 0 : 1);
    }
    int status = 0;
    ASSERT_TRUE(wait_child(child, CHILD_LIMIT_MS, &status)) << "the cycles took too long";
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
    ASSERT_EQ(read_text(dir.path() + "/failure"), "");
    std::string expected;
    for (int sent : c.sent)
        expected += std::to_string(sent) + " ";
    EXPECT_EQ(read_text(dir.path() + "/seen"), expected) << "update requests in each cycle";
}

INSTANTIATE_TEST_SUITE_P(e2e, refusal_across_cycles, ::testing::ValuesIn(flap_cases),
                         [](const ::testing::TestParamInfo<flap_case> &param) {
                             return std::string(param.param.name);
                         });

class update_cycles_in_one_run : public ::testing::TestWithParam<cycles_case>
{
};

TEST_P(update_cycles_in_one_run, send_again_only_what_was_not_done)
{
    E2E_REQUIRE_NAMESPACES();
    const cycles_case &c = GetParam();
    scenario_dir dir;
    ASSERT_NE(dir.path(), "");
    fflush(stdout);
    pid_t child = fork();
    ASSERT_GE(child, 0) << strerror(errno);
    if (child == 0) {
        // The agent's console lines would mix with the test's output.
        int null_fd = open("/dev/null", O_WRONLY);
        if (null_fd < 0 || dup2(null_fd, STDOUT_FILENO) < 0)
            _exit(1);
        _exit(write_text(dir.path() + "/failure", cycles_in_namespace(dir.path(), c)) ? 0 : 1);
    }
    int status = 0;
    ASSERT_TRUE(wait_child(child, CHILD_LIMIT_MS, &status)) << "the cycles took too long";
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
    ASSERT_EQ(read_text(dir.path() + "/failure"), "");

    std::string expected;
    for (int cycle = 0; cycle < CYCLES; cycle++)
        expected += std::to_string(c.sent[cycle]) + " " + c.lastip[cycle];
    EXPECT_EQ(read_text(dir.path() + "/seen"), expected)
        << "requests in each cycle and LASTIP.TXT after it";
    std::vector<std::string> log =
        testcommon::split_log(read_text(dir.path() + "/KELVRA.LOG")).stamped;
    size_t refusals = 0;
    for (const std::string &line : log)
        refusals += line == REFUSAL;
    EXPECT_EQ(refusals, c.refusal_logged ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(e2e, update_cycles_in_one_run, ::testing::ValuesIn(cycles_cases),
                         [](const ::testing::TestParamInfo<cycles_case> &param) {
                             return std::string(param.param.name);
                         });

} // namespace
