// socket of the test's own), and SIGUSR1's check at once.
#include "agent_run.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <regex>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace
{

using namespace e2e;

// Runs the agent against simulators and checks what it tells a service manager and how it takes
// SIGUSR1. A listener binds a datagram socket and names it in the test's environment, which the
// agent inherits, so it must exist before run_scenario() is called. Once the run is over, the
// queued datagrams are compared with the expected READY and STATUS texts. The signal tests
// describe in a run_plan when to send what, then count the checks and updates the simulators
// received.
const char NEW_IP[] = "203.0.113.45";
const char OLD_IP[] = "198.51.100.7";
const char BANNER[] = "Vantorel 12 Dynamic DNS Agent, version " KELVRA_VERSION;
// Used in two ways: as a line the log must hold, and as the cue on which a plan moves on to its
// stop signal.
const char ASKED[] = "SIGUSR1 asked for a check: the next cycle runs now.";
// Two assignments in one datagram, so this counts as a single message.
const char READY[] = "READY=1\nSTATUS=started; the first check runs now";
constexpr size_t DATAGRAM_SIZE = 4096;

// A datagram socket at a path in the agent's folder, named in NOTIFY_SOCKET while it lives.
class notify_listener
{
  public:
    // Reports no failure itself: a test must look at bound() before it relies on the messages.
    explicit notify_listener(const std::string &folder) : path_(folder + "/notify")
    {
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        struct sockaddr_un address;
        memset(&address, 0, sizeof address);
        address.sun_family = AF_UNIX;
        snprintf(address.sun_path, sizeof address.sun_path, "%s", path_.c_str());
        // A path that would not fit with its terminator was cut by snprintf() above, so it is
        // refused instead of binding a socket under a shortened name.
        bound_ = fd_ >= 0 && path_.size() < sizeof address.sun_path &&
                 bind(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
        // The environment belongs to the whole process, so two listeners alive at once would
        // overwrite each other's path.
        setenv("NOTIFY_SOCKET", path_.c_str(), 1);
    }
    ~notify_listener()
    {
        unsetenv("NOTIFY_SOCKET");
        if (fd_ >= 0)
            close(fd_);
        // Closing a bound socket leaves its file in the folder, so it is removed by name.
        unlink(path_.c_str());
    }
    // A copy would close the same descriptor and remove the same path a second time.
    notify_listener(const notify_listener &) = delete;
    notify_listener &operator=(const notify_listener &) = delete;
    bool bound() const
    {
        return bound_;
    }
    // Every datagram that has come, in order.
    std::vector<std::string> messages()
    {
        std::vector<std::string> got;
        char buffer[DATAGRAM_SIZE];
        for (;;) {
            // Without waiting, an empty queue gives -1 and ends the loop. One call takes one
            // datagram off the queue, so a second call to messages() returns only what has come
            // since.
            ssize_t n = recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n < 0)
                break;
            got.emplace_back(buffer, static_cast<size_t>(n));
        }
        return got;
    }

  private:
    std::string path_;
    int fd_ = -1;
    bool bound_ = false;
};

size_t count_of(const std::string &text, const std::string &part)
{
    size_t count = 0;
    // Steps on by one character, so overlapping matches count: "aa" is found twice in "aaa".
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        count++;
    return count;
}

size_t lines_equal_to(const run_result &r, const std::string &line)
{
    size_t count = 0;
    // Compares whole lines, unlike count_of(), so a longer line that contains the text does not
    // count.
    for (const std::string &logged : r.log)
        count += logged == line ? 1u : 0u;
    return count;
}

// Gives the local hour and minute at an offset from now; a negative offset looks back. At 13:05,
// an offset of 3600 gives "14:05".
std::string clock_in(time_t seconds_from_now, time_t now)
{
    time_t at = now + seconds_from_now;
    struct tm local;
    localtime_r(&at, &local);
    char text[16];
    strftime(text, sizeof text, "%H:%M", &local);
    return text;
}

// One outcome of a cycle and the status text it must produce.
struct status_case {
    // Becomes part of the test's name, where GoogleTest accepts letters and digits but no blanks.
    const char *name;
    bool has_lastip;
    sim_plan checkip;
    sim_plan update;
    // The STATUS line after the cycle, with TIME standing for the clock of the cycle.
    const char *status;
    // A profile whose limit holds the update back for the minute after the start.
    bool held = false;
};

// GoogleTest finds this by the argument's type and prints the name in place of the object's raw
// bytes.
void PrintTo(const status_case &c, std::ostream *os)
{
    *os << c.name;
}

// The cases that end without a new or confirmed address must still name the published one, so the
// old address is in their text. The two refusals promise no next check, since they need the
// operator.
const status_case status_cases[] = {
    {"NewAddressIsUpdated", false, checkip_sim(NEW_IP), update_sim(),
     "STATUS=updated 203.0.113.45 at TIME; next check at the next start"},
    {"SameAddressIsConfirmed", true, checkip_sim(OLD_IP), update_sim(),
     "STATUS=confirmed 198.51.100.7 at TIME; next check at the next start"},
    {"NoCheckHostKeepsThePublishedOne", true, silent(), update_sim(),
     "STATUS=the IP check got no reply at TIME (published: 198.51.100.7); next check at the next "
     "start"},
    {"RefusalNeedsTheOperator", true, checkip_sim(NEW_IP),
     update_sim({"--password", "another-password"}),
     "STATUS=refused by the provider (HTTP status 401) at TIME; needs the operator (published: "
     "198.51.100.7)"},
    {"RefusedByItsAnswer", true, checkip_sim(NEW_IP), update_sim({"--body-file", "badauth.txt"}),
     "STATUS=refused by the provider (the answer \"badauth\") at TIME; needs the operator "
     "(published: 198.51.100.7)"},
    {"PutOffByItsAnswer", true, checkip_sim(NEW_IP), update_sim({"--body-file", "911.txt"}),
     "STATUS=the update was put off by the provider (the answer \"911\") at TIME (published: "
     "198.51.100.7); next check at the next start"},
    {"HeldByTheProfilesLimit", true, checkip_sim(NEW_IP), update_sim(),
     "STATUS=the update waits for the provider's limit on updates at TIME (published: "
     "198.51.100.7); next check at the next start",
     true},
};

class service_status : public ::testing::TestWithParam<status_case>
{
};

TEST_P(service_status, ready_comes_first_then_the_cycles_outcome)
{
    E2E_REQUIRE_NAMESPACES();
    const status_case &c = GetParam();
    scenario_dir dir;
    // Declared after dir and so destroyed before it, while the folder that holds the socket file
    // is still there.
    notify_listener listener(dir.path());
    ASSERT_TRUE(listener.bound());
    scenario s;
    s.ini = settings_text(0, 0, c.held ? "PROVIDER: limits\n" : "");
    s.has_lastip = c.has_lastip;
    // Both answer files are put in every case's folder; a simulator serves one only when its
    // arguments name it.
    s.files = {{"badauth.txt", "badauth\n"}, {"911.txt", "911\n"}};
    if (c.held) {
        s.files.push_back({"limits.ini", "TRYLATERWAIT: 600\n"});
        // The earliest time for an update is set a minute ahead, so the cycle that runs now falls
        // inside the wait.
        s.files.push_back({"NEXTUPDATE.TXT", std::to_string(time(nullptr) + 60) + "\n"});
        s.namespace_commands = {install_profile_command(dir, "limits.ini")};
    }
    s.lastip = std::string(OLD_IP) + "\n";
    run_plan plan;
    plan.checkip = c.checkip;
    plan.update = c.update;
    s.runs.push_back(plan);
    std::vector<run_result> results;
    // The agent's own clock reading lies between this one and the one after the run.
    time_t before = time(nullptr);
    ASSERT_EQ(run_scenario(s, dir, results), "");
    time_t after = time(nullptr);
    std::vector<std::string> got = listener.messages();
    // Exactly one READY and one STATUS: a repeated or additional message fails as well.
    ASSERT_EQ(got.size(), 2u) << ::testing::PrintToString(got);
    EXPECT_EQ(got[0], READY);
    std::string expected = c.status;
    size_t at = expected.find("TIME");
    std::string early = expected, late = expected;
    // The minute may turn during the run. From 13:59:58 to 14:00:01, both "13:59" and "14:00" are
    // accepted.
    early.replace(at, 4, clock_in(0, before));
    late.replace(at, 4, clock_in(0, after));
    EXPECT_TRUE(got[1] == early || got[1] == late) << got[1];
}

INSTANTIATE_TEST_SUITE_P(outcomes, service_status, ::testing::ValuesIn(status_cases),
                         [](const ::testing::TestParamInfo<status_case> &param) {
                             return std::string(param.param.name);
                         });

// A start that ends before its checks passed never says READY, so the service manager counts
// it as failed; the ONCHANGE program is never handed the service manager's socket.
TEST(service_notify, a_failed_start_says_nothing_and_onchange_never_sees_the_socket)
{
    E2E_REQUIRE_NAMESPACES();
    scenario_dir dir;
    notify_listener listener(dir.path());
    ASSERT_TRUE(listener.bound());
    scenario s;
    // A user and a host name but no password, so the start fails with exit code 8.
    s.ini = "USERID: someone\nHOSTNAME: myhost.example.net\nPERIOD: 0\n";
    run_plan failed;
    failed.checkip = checkip_sim(NEW_IP);
    failed.update = update_sim();
    s.runs.push_back(failed);
    std::vector<run_result> results;
    ASSERT_EQ(run_scenario(s, dir, results), "");
    EXPECT_TRUE(exited_with(results[0], 8));
    EXPECT_EQ(listener.messages(), std::vector<std::string>());

    // A second folder for the run that succeeds. NOTIFY_SOCKET still names the listener in the
    // first folder, so its messages arrive there.
    scenario_dir other;
    std::string hook = other.path() + "/hook.sh";
    scenario second;
    // The program leaves its whole environment beside itself, in hook.sh.env.
    second.files = {{"hook.sh", "#!/bin/sh\nenv > \"$0.env\"\n"}};
    second.ini = settings_text(0, 0, "ONCHANGE: " + hook + "\n");
    second.namespace_commands = {"chmod 0755 " + hook};
    second.runs.push_back(failed);
    ASSERT_EQ(run_scenario(second, other, results), "");
    EXPECT_TRUE(exited_with(results[0], 0));
    std::string seen = file_text(hook + ".env");
    // Shows first that the program ran and wrote its environment; without this, an empty file
    // would pass the next check.
    EXPECT_NE(seen.find("KELVRA_EVENT=updated"), std::string::npos) << seen;
    EXPECT_EQ(seen.find("NOTIFY_SOCKET"), std::string::npos) << seen;
    // The agent did have the socket in this run, so its absence from the program's environment is
    // the agent's doing.
    EXPECT_EQ(listener.messages().size(), 2u);
}

// SIGUSR1 while asleep runs one check at once, which sends nothing for an unchanged address;
// the agent sleeps a whole PERIOD after it.
TEST(check_signal, while_asleep_checks_at_once_and_sends_only_a_change)
{
    E2E_REQUIRE_NAMESPACES();
    scenario_dir dir;
    notify_listener listener(dir.path());
    ASSERT_TRUE(listener.bound());
    scenario s;
    s.ini = settings_text(1, 0);
    run_plan plan;
    plan.checkip = checkip_sim(NEW_IP);
    plan.update = update_sim();
    // The order of events: asleep, SIGUSR1, the line ASKED in the log, asleep again, SIGTERM.
    // Waiting for the second sleep lets the requested check finish before the agent is stopped.
    plan.moment = stop_moment::sleeping;
    plan.signals_at_moment = {SIGUSR1};
    plan.signal_when_logged = ASKED;
    plan.moment_after_logged = stop_moment::sleeping;
    plan.stop_signal = SIGTERM;
    s.runs.push_back(plan);
    std::vector<run_result> results;
    ASSERT_EQ(run_scenario(s, dir, results), "");
    time_t ended = time(nullptr);
    const run_result &r = results[0];
    EXPECT_TRUE(exited_with(r, 8));
    std::string ip = std::string("IP Address = ") + NEW_IP;
    // The second address line has no "good" line after it, as the unchanged address is not sent
    // again.
    EXPECT_TRUE(log_is(r, {BANNER, ip, std::string("good ") + NEW_IP, ASKED, ip, "CTRL/C typed.",
                           "Program Shutdown"}));
    EXPECT_EQ(count_of(r.checkip_bytes, checkip_request()), 2u);
    EXPECT_EQ(count_of(r.update_bytes, "GET /nic/update"), 1u);
    std::vector<std::string> got = listener.messages();
    // READY, the outcome of the first cycle and that of the check SIGUSR1 asked for.
    ASSERT_EQ(got.size(), 3u) << ::testing::PrintToString(got);
    // The next check's time may carry a date, as an hour after a check late in the evening falls
    // on the next day.
    std::regex last("STATUS=confirmed 203\\.0\\.113\\.45 at ([0-9]{2}:[0-9]{2}); next check "
                    "([0-9]{2}:[0-9]{2}|[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2})");
    std::smatch parts;
    ASSERT_TRUE(std::regex_match(got[2], parts, last)) << got[2];
    // The next check is a whole PERIOD after the check that SIGUSR1 ran.
    bool hour_later = false;
    // The check may have run a minute or two before the test read the clock, and both times must
    // fit the same shift. Ended at 13:05 with back at 60, they must be 13:04 and 14:04. The last
    // five characters are the clock time with or without a date.
    for (time_t back = 0; back <= 120 && !hour_later; back += 60)
        hour_later = parts[1] == clock_in(-back, ended) &&
                     std::string(parts[2]).substr(std::string(parts[2]).size() - 5) ==
                         clock_in(3600 - back, ended);
    EXPECT_TRUE(hour_later) << got[2];
}

// Requests during a cycle wait for its end and come to one more check, however many they were.
TEST(check_signal, during_a_cycle_queues_one_more_check_at_most)
{
    E2E_REQUIRE_NAMESPACES();
    scenario_dir dir;
    std::string hook = dir.path() + "/hook.sh";
    scenario s;
    // The ONCHANGE program's parent is the agent, so the three signals arrive while the cycle that
    // started the program is still under way.
    s.files = {{"hook.sh", "#!/bin/sh\nkill -USR1 $PPID; kill -USR1 $PPID; kill -USR1 $PPID\n"}};
    s.namespace_commands = {"chmod 0755 " + hook};
    s.ini = settings_text(1, 0, "ONCHANGE: " + hook + "\n");
    run_plan plan;
    plan.checkip = checkip_sim(NEW_IP);
    plan.update = update_sim();
    // No signal is listed for this moment, because the program has sent them already.
    plan.moment = stop_moment::sleeping;
    plan.signal_when_logged = ASKED;
    plan.moment_after_logged = stop_moment::sleeping;
    plan.stop_signal = SIGTERM;
    s.runs.push_back(plan);
    std::vector<run_result> results;
    ASSERT_EQ(run_scenario(s, dir, results), "");
    const run_result &r = results[0];
    EXPECT_TRUE(exited_with(r, 8));
    // Three requests, one line and one more check: with the first cycle's own, that makes two
    // checks in all.
    EXPECT_EQ(lines_equal_to(r, ASKED), 1u);
    EXPECT_EQ(lines_equal_to(r, std::string("IP Address = ") + NEW_IP), 2u);
    EXPECT_EQ(count_of(r.checkip_bytes, checkip_request()), 2u);
}

// Before the start-up checks have passed, SIGUSR1 neither ends the agent nor adds a check.
TEST(check_signal, before_ready_is_ignored)
{
    E2E_REQUIRE_NAMESPACES();
    scenario_dir dir;
    scenario s;
    // Opening a FIFO to read waits for a writer, which holds the agent at its settings, before the
    // start-up checks can pass.
    s.ini_is_fifo = true;
    s.files = {{"settings.txt", settings_text(1, 0)}};
    run_plan plan;
    plan.checkip = checkip_sim(NEW_IP);
    plan.update = update_sim();
    plan.moment = stop_moment::opening_settings;
    plan.signals_at_moment = {SIGUSR1};
    // Writing the prepared settings into the FIFO lets the agent go on with its start.
    plan.commands_at_moment = {"cat " + dir.path() + "/settings.txt > " + dir.path() +
                               "/KELVRA.INI"};
    // Waits until the first update is logged and the agent sleeps, so a check left queued by the
    // early signal would show in the counts.
    plan.signal_when_logged = std::string("good ") + NEW_IP;
    plan.moment_after_logged = stop_moment::sleeping;
    plan.stop_signal = SIGTERM;
    s.runs.push_back(plan);
    std::vector<run_result> results;
    ASSERT_EQ(run_scenario(s, dir, results), "");
    const run_result &r = results[0];
    EXPECT_TRUE(exited_with(r, 8));
    EXPECT_EQ(lines_equal_to(r, ASKED), 0u);
    EXPECT_EQ(count_of(r.checkip_bytes, checkip_request()), 1u);
}

} // namespace
