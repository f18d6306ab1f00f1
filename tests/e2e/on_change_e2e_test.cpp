// ONCHANGE with the real agent: the program the test gives it records what it was handed, and
// can be told to fail or to hang.
#include "agent_run.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <memory>
#include <sys/stat.h>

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
                    "  env | grep '^KELVRA_' | sort\n"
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
                    "[ -e \"$0.fail\" ] && exit 3\n"
                    "exit 0\n";

std::string read_text(const std::string &path)
{
    std::string text;
    FILE *file = fopen(path.c_str(), "r");
    if (file == nullptr)
        return text;
    char piece[4096];
    size_t n;
    while ((n = fread(piece, 1, sizeof piece, file)) > 0)
        text.append(piece, n);
    fclose(file);
    return text;
}

bool write_text(const std::string &path, const std::string &text, mode_t mode = 0644)
{
    FILE *file = fopen(path.c_str(), "w");
    if (file == nullptr)
        return false;
    bool ok = fputs(text.c_str(), file) >= 0;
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
        ASSERT_NE(dir.path(), "");
        hook = dir.path() + "/hook.sh";
        ASSERT_TRUE(write_text(hook, HOOK, 0755));
    }

    // Cases of a table share the directory: each starts with a fresh log.
    run_result run_once(scenario &s, run_plan plan)
    {
        remove((dir.path() + "/KELVRA.LOG").c_str());
        s.runs.push_back(plan);
        std::vector<run_result> results;
        EXPECT_EQ(run_scenario(s, dir, results), "");
        return results.empty() ? run_result() : results[0];
    }

    std::string hook_facts()
    {
        return read_text(hook + ".env");
    }

    scenario_dir dir;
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
        {"answer escaped",
         "198.51.100.7\n",
         {},
         "abuse \x01\xff\n",
         facts("refused", NEW_IP, OLD_IP, "abuse \\x01\\xFF"),
         2},
        {"unchanged", "203.0.113.45\n", {}, "", "", 0},
        {"try later, once", "198.51.100.7\n", {"--status", "503"}, "", "", 1},
    };
    for (const event_case &c : cases) {
        SCOPED_TRACE(c.name);
        remove((hook + ".env").c_str());
        scenario s;
        s.ini = settings_text(0, 0, "ONCHANGE: " + hook + "\n");
        s.has_lastip = true;
        s.lastip = c.lastip;
        run_plan plan;
        plan.checkip = checkip_sim(NEW_IP);
        std::vector<std::string> args = c.update_args;
        if (!c.answer.empty()) {
            ASSERT_TRUE(write_text(dir.path() + "/answer.txt", c.answer));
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
    const std::string folder = dir.path() + "/folder";
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    ASSERT_TRUE(write_text(dir.path() + "/plain.sh", "#!/bin/sh\n", 0644));
    struct start_case {
        std::string value;
        std::string message;
    };
    const start_case cases[] = {
        {"hook.sh",
         "*** ERROR - \"ONCHANGE\" in \"KELVRA.INI\" must be an absolute path: \"hook.sh\"."},
        {dir.path() + "/missing.sh",
         "*** ERROR - \"ONCHANGE\" in \"KELVRA.INI\" cannot be run: \"" + dir.path() +
             "/missing.sh\" (No such file or directory)."},
        {dir.path() + "/plain.sh", "*** ERROR - \"ONCHANGE\" in \"KELVRA.INI\" cannot be run: \"" +
                                       dir.path() + "/plain.sh\" (Permission denied)."},
        {folder, "*** ERROR - \"ONCHANGE\" in \"KELVRA.INI\" cannot be run: \"" + folder +
                     "\" (Is a directory)."},
    };
    for (const start_case &c : cases) {
        SCOPED_TRACE(c.value);
        scenario s;
        s.ini = settings_text(0, 0, "ONCHANGE: " + c.value + "\n");
        run_plan plan;
        plan.checkip = checkip_sim(NEW_IP);
        plan.update = update_sim();
        run_result r = run_once(s, plan);
        EXPECT_TRUE(exited_with(r, 8));
        EXPECT_TRUE(log_is(r, {BANNER, c.message}));
        EXPECT_EQ(r.checkip_bytes, "");
    }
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
    EXPECT_EQ(read_text(hook + ".ended"), "TERM\n");
    EXPECT_LT(r.signal_to_exit_ms, 3000);
}

} // namespace
