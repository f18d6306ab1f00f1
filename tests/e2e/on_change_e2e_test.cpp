// ONCHANGE with the real agent: the program the test gives it records what it was handed, and
// can be told to fail or to hang.
#include "agent_run.h"

#include "agent/agent.h"
#include "endpoints.h"
#include "log/log.h"
#include "settings/last_address.h"
#include "settings/settings.h"
#include "testbed/netns.h"
#include "testbed/process.h"
#include "tests/common/thread_state.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{

using namespace e2e;

const char NEW_IP[] = "203.0.113.45";
const char OLD_IP[] = "198.51.100.7";
const char BANNER[] = "Vantorel 12 Dynamic DNS Agent, version 1.3";

// One block per run: its facts, sorted, and how many bytes its stdin gave.
const char HOOK[] = "#!/bin/sh\n"
                    "{\n"
                    "  echo run\n"
                    "  env | grep '^KELVRA_' | LC_ALL=C sort\n"
                    "  echo \"stdin=$(wc -c)\"\n"
                    "} >> \"$0.env\"\n"
                    "echo 'out line'\n"
                    "echo 'err line' >&2\n"
                    "if [ -e \"$0.hang\" ]; then\n"
                    "  trap 'echo TERM >> \"$0.ended\"; exit 143' TERM\n"
                    "  echo hanging\n"
                    "  sleep 600 &\n"
                    "  wait\n"
                    "fi\n"
                    "if [ -e \"$0.leave\" ]; then\n"
                    "  sleep 600 & echo $! >> \"$0.left\"\n"
                    "  trap '' TERM; sleep 600 & echo $! >> \"$0.left\"; trap - TERM\n"
                    "  for i in 1 2 3 4 5 6 7 8; do\n"
                    "    yes 0123456789abcdef | head -c 1000000000 & echo $! >> \"$0.left\"\n"
                    "  done\n"
                    "  sleep 0.3\n"
                    "fi\n"
                    "[ -e \"$0.many\" ] && printf '%0300d\\n' 0 && seq 150\n"
                    "[ -e \"$0.fail\" ] && exit 3\n"
                    "exit 0\n";

bool write_text(const std::string &path, const std::string &text, mode_t mode = 0644)
{
    FILE *file = fopen(path.c_str(), "w");
    if (file == nullptr)
        return false;
    bool ok = fwrite(text.data(), 1, text.size(), file) == text.size();
    return fclose(file) == 0 && ok && chmod(path.c_str(), mode) == 0;
}

bool logged(const run_result &r, const std::string &line)
{
    return std::find(r.log.begin(), r.log.end(), line) != r.log.end();
}

std::string facts(const std::string &event, const std::string &address,
                  const std::string &old_address, const std::string &answer,
                  const std::string &hostname = HOSTNAME)
{
    return "run\nKELVRA_ADDRESS=" + address + "\nKELVRA_ANSWER=" + answer +
           "\nKELVRA_EVENT=" + event + "\nKELVRA_HOSTNAME=" + hostname +
           "\nKELVRA_OLD_ADDRESS=" + old_address + "\nstdin=0\n";
}

class on_change : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        E2E_REQUIRE_NAMESPACES();
        fresh_dir();
    }

    // A directory of its own for each case of a table, with the program in it.
    void fresh_dir()
    {
        dirs.emplace_back(new scenario_dir);
        folder = dirs.back()->path();
        ASSERT_NE(folder, "");
        hook = folder + "/hook.sh";
        ASSERT_TRUE(write_text(hook, HOOK, 0755));
    }

    run_result run_once(scenario &s, run_plan plan)
    {
        s.runs.push_back(plan);
        std::vector<run_result> results;
        EXPECT_EQ(run_scenario(s, *dirs.back(), results), "");
        return results.empty() ? run_result() : results[0];
    }

    std::string hook_facts()
    {
        return file_text(hook + ".env");
    }

    std::vector<std::unique_ptr<scenario_dir>> dirs;
    std::string folder;
    std::string hook;
};

TEST_F(on_change, an_update_answered_as_done_runs_the_program_with_its_facts)
{
    scenario s;
    s.ini = settings_text(0, 1, "ONCHANGE: " + hook + "\n");
    s.has_lastip = true;
    s.lastip = std::string(OLD_IP) + "\n";
    run_plan plan;
    plan.checkip = checkip_sim(NEW_IP);
    plan.update = update_sim();
    // The agent's own KELVRA_ variables never pass for the facts.
    plan.wrapper = {"/usr/bin/env", "KELVRA_EVENT=spoofed", "KELVRA_EXTRA=x"};
    run_result r = run_once(s, plan);
    EXPECT_TRUE(exited_with(r, 0));
    EXPECT_EQ(hook_facts(), facts("updated", NEW_IP, OLD_IP, "good 203.0.113.45"));
    EXPECT_TRUE(
        log_has_in_order(r, {"good 203.0.113.45", "Running \"" + hook + "\" for the event updated.",
                             "Normal Program Termination"}));
    EXPECT_TRUE(logged(r, "HOUT> out line"));
    EXPECT_TRUE(logged(r, "HERR> err line"));
    EXPECT_TRUE(lastip_is(r, "203.0.113.45\n"));
}

// With IPv6 on, the program hears of both families.
TEST_F(on_change, with_ipv6_on_the_facts_hold_both_families)
{
    const char new6[] = "2001:db8:45::7";
    const char old6[] = "2001:db8:9::7";
    scenario s;
    s.ipv6 = true;
    s.ini =
        settings_text(0, 0, "ONCHANGE: " + hook + "\nIPV6: YES\nCHECKIP6: checkip6.kelvra.test\n");
    s.more_hosts = {{CHECKIP6_ADDRESS, "checkip6.kelvra.test"}};
    s.has_lastip = true;
    s.lastip = std::string(OLD_IP) + "\n";
    s.files = {{"LASTIP6.TXT", std::string(old6) + "\n"}};
    run_plan plan;
    plan.checkip = checkip_sim(NEW_IP);
    plan.checkip6 = checkip_sim(new6);
    plan.update = update_sim();
    run_result r = run_once(s, plan);
    EXPECT_TRUE(exited_with(r, 0));
    EXPECT_EQ(hook_facts(), std::string("run\nKELVRA_ADDRESS6=") + new6 +
                                "\nKELVRA_ADDRESS=" + NEW_IP + "\nKELVRA_ANSWER=good " + NEW_IP +
                                "," + new6 + "\nKELVRA_EVENT=updated\nKELVRA_HOSTNAME=" + HOSTNAME +
                                "\nKELVRA_OLD_ADDRESS6=" + old6 + "\nKELVRA_OLD_ADDRESS=" + OLD_IP +
                                "\nstdin=0\n");
}

// Its output is bounded as received text is: lines cut to 70 characters, at most 100 lines.
TEST_F(on_change, the_output_logged_is_bounded)
{
    ASSERT_TRUE(write_text(hook + ".many", ""));
    scenario s;
    s.ini = settings_text(0, 1, "ONCHANGE: " + hook + "\n");
    run_plan plan;
    plan.checkip = checkip_sim(NEW_IP);
    plan.update = update_sim();
    run_result r = run_once(s, plan);
    EXPECT_TRUE(exited_with(r, 0));
    std::vector<std::string> output;
    for (const std::string &line : r.log)
        if (line.rfind("HOUT> ", 0) == 0 || line.rfind("HERR> ", 0) == 0)
            output.push_back(line);
    // The two streams are read as they come, so only stdout's own order is known.
    EXPECT_EQ(output.size(), 100u);
    EXPECT_TRUE(logged(r, "HOUT> " + std::string(70, '0')));
    EXPECT_TRUE(nowhere_in_output(r, std::string(71, '0')));
    EXPECT_TRUE(logged(r, "HOUT> 1"));
    EXPECT_FALSE(logged(r, "HOUT> 150"));
    EXPECT_TRUE(logged(r, "ONCHANGE program wrote more than 100 lines; the rest is not logged."));
}

// What the program hears of, in one cycle of each kind; no word at all where nothing happened.
TEST_F(on_change, runs_after_a_refusal_and_not_after_an_unchanged_or_failed_cycle)
{
    struct event_case {
        const char *name;
        const char *lastip;
        std::vector<std::string> update_args;
        std::string answer;
        std::string facts;
        int exit_code; // of the single check: 2 refused, 1 tried again, 0 confirmed
    };
    const event_case cases[] = {
        {"refused",
         "198.51.100.7\n",
         {},
         "nohost\r\n",
         facts("refused", NEW_IP, OLD_IP, "nohost"),
         2},
        {"refused, 401",
         "198.51.100.7\n",
         {"--user", "someone-else"},
         "",
         facts("refused", NEW_IP, OLD_IP, "badauth"),
         2},
        // What it is shown of the answer is ASCII: control codes, bytes above 0x7E (as C1
        // controls, or UTF-8 that turns text around) and the backslash itself as \xNN.
        {"answer escaped",
         "198.51.100.7\n",
         {},
         "abuse \x01\x7f\x9b\xe2\x80\xae\\x41\n",
         facts("refused", NEW_IP, OLD_IP, "abuse \\x01\\x7F\\x9B\\xE2\\x80\\xAE\\x5Cx41"),
         2},
        // The word is read from the bytes as they came: a zero byte does not end the answer, and
        // the word is the first run of visible bytes.
        {"zero byte before the word",
         "198.51.100.7\n",
         {},
         std::string("\0badauth\n", 9),
         facts("refused", NEW_IP, OLD_IP, "\\x00badauth"),
         2},
        {"word ends at a byte above 0x7E",
         "198.51.100.7\n",
         {},
         "nohost\xc2\xa0\n",
         facts("refused", NEW_IP, OLD_IP, "nohost\\xC2\\xA0"),
         2},
        {"unchanged", "203.0.113.45\n", {}, "", "", 0},
        {"try later, once", "198.51.100.7\n", {"--status", "503"}, "", "", 1},
    };
    for (const event_case &c : cases) {
        SCOPED_TRACE(c.name);
        fresh_dir();
        scenario s;
        s.ini = settings_text(0, 0, "ONCHANGE: " + hook + "\n");
        s.has_lastip = true;
        s.lastip = c.lastip;
        run_plan plan;
        plan.checkip = checkip_sim(NEW_IP);
        std::vector<std::string> args = c.update_args;
        if (!c.answer.empty()) {
            ASSERT_TRUE(write_text(folder + "/answer.txt", c.answer));
            args.insert(args.end(), {"--body-file", "answer.txt"});
        }
        plan.update = update_sim(args);
        run_result r = run_once(s, plan);
        EXPECT_TRUE(exited_with(r, c.exit_code));
        EXPECT_EQ(hook_facts(), c.facts);
    }
}

TEST_F(on_change, a_failing_program_is_logged_with_its_exit_status)
{
    ASSERT_TRUE(write_text(hook + ".fail", ""));
    scenario s;
    s.ini = settings_text(0, 0, "ONCHANGE: " + hook + "\n");
    run_plan plan;
    plan.checkip = checkip_sim(NEW_IP);
    plan.update = update_sim();
    run_result r = run_once(s, plan);
    EXPECT_TRUE(exited_with(r, 0));
    // Its output is level 1: at VERBOSE 0 only the exit status is told.
    EXPECT_TRUE(log_is(r, {BANNER, "IP Address = 203.0.113.45", "good 203.0.113.45",
                           "*** ERROR in run_on_change() - \"" + hook + "\" exited with 3.",
                           "Normal Program Termination"}));
}

TEST_F(on_change, a_program_that_cannot_run_ends_the_start_with_8)
{
    // The program's name in each case's own directory, and why it cannot be run.
    struct start_case {
        std::string name;
        std::string message;
    };
    const start_case cases[] = {
        {"", "must be an absolute path: \"hook.sh\"."},
        {"missing.sh", "cannot be run: \"PATH\" (No such file or directory)."},
        {"plain.sh", "cannot be run: \"PATH\" (Permission denied)."},
        {"folder", "cannot be run: \"PATH\" (Is a directory)."},
    };
    for (const start_case &c : cases) {
        SCOPED_TRACE(c.message);
        fresh_dir();
        ASSERT_EQ(mkdir((folder + "/folder").c_str(), 0755), 0);
        ASSERT_TRUE(write_text(folder + "/plain.sh", "#!/bin/sh\n", 0644));
        const std::string value = c.name.empty() ? "hook.sh" : folder + "/" + c.name;
        std::string message = "*** ERROR - \"ONCHANGE\" in \"KELVRA.INI\" " + c.message;
        if (message.find("PATH") != std::string::npos)
            message.replace(message.find("PATH"), 4, value);
        scenario s;
        s.ini = settings_text(0, 0, "ONCHANGE: " + value + "\n");
        run_plan plan;
        plan.checkip = checkip_sim(NEW_IP);
        plan.update = update_sim();
        run_result r = run_once(s, plan);
        EXPECT_TRUE(exited_with(r, 8));
        EXPECT_TRUE(log_is(r, {BANNER, message}));
        EXPECT_EQ(r.checkip_bytes, "");
    }
}

// Looks for the password in the memory of the agent ($PPID) and, to show that the search finds
// what is there, of a child of its own that holds it in its environment; one line for each.
const char MEMORY_READER[] =
    "#!/bin/sh\n"
    "search() {\n"
    "  if ! [ -r /proc/$1/maps ] || ! dd if=/proc/$1/mem count=0 2>/dev/null; then\n"
    "    echo \"$2=unreadable\"; return\n"
    "  fi\n"
    "  while read -r range perms rest; do\n"
    "    case $perms in r*) ;; *) continue ;; esac\n"
    "    start=${range%-*} end=${range#*-}\n"
    "    [ ${#start} -le 12 ] || continue\n"
    "    from=$((0x$start / 4096)) pages=$(((0x$end - 0x$start) / 4096))\n"
    "    dd if=/proc/$1/mem bs=4096 skip=$from count=$pages 2>/dev/null\n"
    "  done </proc/$1/maps | grep -a -q -F \"$PROBE_NEEDLE\" && echo \"$2=found\" || echo \"$2=not "
    "found\"\n"
    "}\n"
    "{\n"
    "  echo \"uid=$(id -u) caps=$(grep CapEff /proc/self/status | cut -f2)\"\n"
    "  search $PPID agent\n"
    "  env PROBE_HELD=\"$PROBE_NEEDLE\" sleep 30 & held=$!\n"
    "  sleep 0.1; search $held child\n"
    "  kill $held\n"
    "} > \"$0.mem\"\n";

// The agent as a process of another user, without capabilities: uid 65534 where the namespace
// maps every uid, else its only uid with every capability dropped (a user namespace's root
// could read any memory in it).
const char UNPRIVILEGED[] =
    "if [ \"$(tr -s ' ' </proc/self/uid_map)\" = ' 0 0 4294967295' ]; then\n"
    "  chown -R 65534:65534 . && exec setpriv --reuid=65534 --regid=65534 --clear-groups "
    "--inh-caps=-all --bounding-set=-all \"$@\"\n"
    "fi\n"
    "exec setpriv --inh-caps=-all --bounding-set=-all \"$@\"\n";

// The password lives in the agent's memory: a process of the same user, the ONCHANGE program
// itself, must not be able to read it there, though it can read a dumpable one's.
TEST_F(on_change, the_program_cannot_read_the_agents_memory)
{
    ASSERT_TRUE(write_text(hook, MEMORY_READER, 0755));
    ASSERT_TRUE(write_text(folder + "/unprivileged.sh", UNPRIVILEGED, 0755));
    scenario s;
    s.ini = settings_text(0, 0, "ONCHANGE: " + hook + "\n");
    run_plan plan;
    plan.checkip = checkip_sim(NEW_IP);
    plan.update = update_sim();
    plan.wrapper = {"/usr/bin/env", std::string("PROBE_NEEDLE=") + PASSWORD, "/bin/sh",
                    folder + "/unprivileged.sh"};
    run_result r = run_once(s, plan);
    EXPECT_TRUE(exited_with(r, 0));
    std::string seen = file_text(hook + ".mem");
    EXPECT_NE(seen.find("caps=0000000000000000\n"), std::string::npos) << seen;
    EXPECT_NE(seen.find("child=found\n"), std::string::npos) << seen;
    EXPECT_NE(seen.find("agent=unreadable\n"), std::string::npos) << seen;
}

// Alive, and not just a process that has ended and waits to be reaped.
bool alive(const std::string &pid)
{
    std::string stat = file_text("/proc/" + pid + "/stat");
    size_t name_end = stat.rfind(')');
    return name_end != std::string::npos && name_end + 2 < stat.size() &&
           stat[name_end + 2] != 'Z' && stat[name_end + 2] != 'X';
}

// What the program leaves behind in its group, holding its pipes, writing without end or
// deaf to SIGTERM, ends with its run, and the agent goes on at once.
TEST_F(on_change, what_the_program_leaves_behind_ends_with_it)
{
    ASSERT_TRUE(write_text(hook + ".leave", ""));
    scenario s;
    s.ini = settings_text(0, 0, "ONCHANGE: " + hook + "\n");
    run_plan plan;
    plan.checkip = checkip_sim(NEW_IP);
    plan.update = update_sim();
    run_result r = run_once(s, plan);
    EXPECT_TRUE(exited_with(r, 0));
    EXPECT_TRUE(log_is(r, {BANNER, "IP Address = 203.0.113.45", "good 203.0.113.45",
                           "Normal Program Termination"}));
    // The program's 0.3 seconds, and the grace of the child that does not hear SIGTERM.
    EXPECT_LT(r.elapsed_ms, SANITIZED_BUILD ? 12000 : 6000);
    std::string left = file_text(hook + ".left");
    size_t count = 0;
    for (size_t at = 0; at < left.size(); at = left.find('\n', at) + 1, count++) {
        std::string pid = left.substr(at, left.find('\n', at) - at);
        EXPECT_TRUE(testcommon::wait_until([&] { return !alive(pid); })) << pid << " lives on";
    }
    EXPECT_EQ(count, 10u);
}

// A stop while the program hangs ends it too (it hears SIGTERM), and the agent's last lines
// are the stop's.
TEST_F(on_change, a_stop_signal_ends_a_program_that_hangs)
{
    ASSERT_TRUE(write_text(hook + ".hang", ""));
    scenario s;
    s.ini = settings_text(0, 1, "ONCHANGE: " + hook + "\n");
    run_plan plan;
    plan.checkip = checkip_sim(NEW_IP);
    plan.update = update_sim();
    plan.stop_signal = SIGTERM;
    plan.signal_when_logged = "HOUT> hanging";
    run_result r = run_once(s, plan);
    EXPECT_TRUE(exited_with(r, 8));
    ASSERT_GE(r.log.size(), 2u);
    EXPECT_EQ(r.log[r.log.size() - 2], "CTRL/C typed.");
    EXPECT_EQ(r.log.back(), "Program Shutdown");
    EXPECT_EQ(file_text(hook + ".ended"), "TERM\n");
    EXPECT_LT(r.signal_to_exit_ms, 3000);
}

// A run of cycles in one process, as a run with a PERIOD would make them.
struct failing_run {
    const char *name;
    // The IP check's address in each cycle.
    std::vector<const char *> addresses;
    // The update host answers 503 to the first this many requests, then good.
    int failing;
    std::string facts;
    // IPv6 on, its check host not listening, over a LASTIP6.TXT of OLD_IP6.
    bool ipv6_failing = false;
    const char *lastip = OLD_IP;
};

const char OLD_IP6[] = "2001:db8:9::7";

// In the namespace child: the run's cycles one after another in this process.
std::string failing_cycles(const std::string &dir, const std::string &hook, const failing_run &c)
{
    char why[512] = "";
    std::string hosts =
        "127.0.0.1 localhost\n127.0.0.2 " CHECKIP_HOST "\n127.0.0.3 " UPDATE_HOST "\n";
    std::string extra = "ONCHANGE: " + hook + "\n";
    if (c.ipv6_failing) {
        hosts += "::1 checkip6.kelvra.test\n";
        extra += "IPV6: YES\nCHECKIP6: checkip6.kelvra.test\n";
    }
    if (!write_text(dir + "/hosts", hosts) ||
        !write_text(dir + "/KELVRA.INI", settings_text(1, 0, extra), 0600) ||
        !write_text(dir + "/LASTIP.TXT", std::string(c.lastip) + "\n") ||
        !write_text(dir + "/LASTIP6.TXT", std::string(OLD_IP6) + "\n") ||
        !write_text(dir + "/address.txt", c.addresses[0]))
        return "cannot write the agent's files";
    if (!enter_private_netns((dir + "/hosts").c_str(), why, sizeof why))
        return std::string("entering the namespace: ") + why;
    std::vector<pid_t> sims;
    auto start_sim = [&](std::vector<std::string> args) {
        std::string ready = dir + "/sim" + std::to_string(sims.size()) + ".ready";
        std::vector<const char *> argv = {KELVRA_SIM_BINARY, "--ready", ready.c_str()};
        for (const std::string &arg : args)
            argv.push_back(arg.c_str());
        argv.push_back(nullptr);
        pid_t pid = start_process(argv.data(), dir.c_str(), nullptr, nullptr, why, sizeof why);
        int port = 0;
        if (pid > 0)
            sims.push_back(pid);
        return pid > 0 && wait_ready_file(ready.c_str(), pid, 5000, &port, why, sizeof why);
    };
    std::string failure;
    int status = 0;
    std::vector<std::string> good_host = {"--listen", "127.0.0.3:80", "--role",     "update",
                                          "--user",   USERID,         "--password", PASSWORD};
    std::vector<std::string> failing_host = good_host;
    failing_host.insert(failing_host.end(), {"--status", "503", "--count", "1000"});
    if (!start_sim(
            {"--listen", "127.0.0.2:80", "--role", "checkip", "--address-file", "address.txt"}) ||
        !start_sim(c.failing > 0 ? failing_host : good_host) || chdir(dir.c_str()) != 0 ||
        !open_log("KELVRA.LOG") || !load_settings())
        failure = std::string("cannot set the cycles up: ") + why;
    int sent = 0;
    for (size_t cycle = 0; failure.empty() && cycle < c.addresses.size(); cycle++) {
        // Once the failing answers are spent, a host that answers good takes over.
        if (sent == c.failing && c.failing > 0 && sims.size() == 2 &&
            (stop_child(sims[1], 3000, &status), true) && !start_sim(good_host))
            failure = std::string("cannot start the good update host: ") + why;
        if (!write_text(dir + "/address.txt", c.addresses[cycle]))
            failure = "cannot write the cycle's address";
        if (!failure.empty())
            break;
        // An update goes out when the address found is not the one known.
        sent += last_address != std::string(c.addresses[cycle]) ? 1 : 0;
        update_cycle();
    }
    close_log();
    for (pid_t pid : sims)
        stop_child(pid, 3000, &status);
    return failure;
}

const failing_run failing_runs[] = {
    {"two not done", {NEW_IP, NEW_IP}, 2, ""},
    {"five not done",
     {NEW_IP, NEW_IP, NEW_IP, NEW_IP, NEW_IP},
     5,
     facts("failing", NEW_IP, OLD_IP, "")},
    {"three not done, then done",
     {NEW_IP, NEW_IP, NEW_IP, NEW_IP},
     3,
     facts("failing", NEW_IP, OLD_IP, "") + facts("updated", NEW_IP, OLD_IP, "good 203.0.113.45")},
    // A cycle that finds the known address unchanged confirms it: the run of failures ends, and
    // a new run makes a new "failing".
    {"three not done, unchanged, three not done",
     {NEW_IP, NEW_IP, NEW_IP, OLD_IP, NEW_IP, NEW_IP, NEW_IP},
     6,
     facts("failing", NEW_IP, OLD_IP, "") + facts("failing", NEW_IP, OLD_IP, "")},
    // The IPv4 address unchanged is no confirmation of the IPv6 one, whose check keeps failing.
    {"IPv6 check failing beside an unchanged IPv4 address",
     {NEW_IP, NEW_IP, NEW_IP, NEW_IP},
     0,
     std::string("run\nKELVRA_ADDRESS6=\nKELVRA_ADDRESS=") + NEW_IP +
         "\nKELVRA_ANSWER=\nKELVRA_EVENT=failing\nKELVRA_HOSTNAME=" + HOSTNAME +
         "\nKELVRA_OLD_ADDRESS6=" + OLD_IP6 + "\nKELVRA_OLD_ADDRESS=" + NEW_IP + "\nstdin=0\n",
     true,
     NEW_IP},
};

// Three cycles in a row that do not get an address confirmed make one "failing", not one per
// cycle; the update that is done at last makes "updated".
TEST_F(on_change, three_cycles_not_done_in_a_row_make_one_failing)
{
    for (const failing_run &c : failing_runs) {
        SCOPED_TRACE(c.name);
        scenario_dir case_dir;
        const std::string case_hook = case_dir.path() + "/hook.sh";
        ASSERT_TRUE(write_text(case_hook, HOOK, 0755));
        fflush(stdout);
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            int null_fd = open("/dev/null", O_WRONLY);
            if (null_fd < 0 || dup2(null_fd, STDOUT_FILENO) < 0)
                _exit(1);
            std::string failure = failing_cycles(case_dir.path(), case_hook, c);
            _exit(write_text(case_dir.path() + "/failure", failure) ? 0 : 1);
        }
        int status = 0;
        ASSERT_TRUE(wait_child(child, 30000, &status));
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        ASSERT_EQ(file_text(case_dir.path() + "/failure"), "");
        EXPECT_EQ(file_text(case_hook + ".env"), c.facts);
    }
}

} // namespace
