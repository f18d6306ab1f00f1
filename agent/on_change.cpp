/*
 * Runs the operator's ONCHANGE program and hands it the facts of a cycle as environment entries.
 * run_on_change formats the facts, joins them to the agent's own environment and waits in
 * run_program, which passes the program's output to log_output_line; log_end then reports a bad
 * end. A fact or an environment that does not fit means the program is not run at all. The line
 * count and the fact buffers are static, so calls must not overlap.
 */
#include "agent/agent.h"

#include "log/excerpt.h"
#include "log/log.h"
#include "platform/program.h"
#include "settings/last_address.h"
#include "settings/last_address6.h"
#include "settings/settings.h"

#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace
{

constexpr int ONCHANGE_LIMIT_SECONDS = 30;
// What a program that catches SIGTERM gets to finish before SIGKILL.
constexpr int ONCHANGE_GRACE_SECONDS = 3;
// A program that writes more than this many lines has the rest read but not logged.
constexpr int OUTPUT_LINE_LIMIT = 100;
// The agent's own environment entries passed on, beyond which the program is not run.
constexpr int INHERITED_LIMIT = 256;
constexpr int FACT_COUNT = 7;
constexpr int FACT_SIZE = 320;
const char FACT_PREFIX[] = "KELVRA_";

int output_lines;

void log_output_line(int stream, const char *line)
{
    output_lines++;
    if (output_lines == OUTPUT_LINE_LIMIT + 1)
        log_format(1, "ONCHANGE program wrote more than %d lines; the rest is not logged.",
                   OUTPUT_LINE_LIMIT);
    if (output_lines > OUTPUT_LINE_LIMIT)
        return;
    log_excerpt(stream == plat::PROGRAM_STDOUT ? "HOUT> " : "HERR> ", line);
}

bool add_fact(char (&fact)[FACT_SIZE], const char *name, const char *value)
{
    // snprintf returns the length the whole text needs: 319 characters fit with their null, while
    // a result of 320 means the last one was cut.
    int n = snprintf(fact, sizeof fact, "%s%s=%s", FACT_PREFIX, name, value);
    if (n > 0 && n < FACT_SIZE)
        return true;
    log_format(0, "*** ERROR in run_on_change() - KELVRA_%s does not fit its %d bytes.", name,
               FACT_SIZE);
    return false;
}

void log_end(const char *path, const plat::program_end &end)
{
    // The order matters: a program that never started has no exit to report, and one ended at the
    // time limit would otherwise be logged as a plain exit or signal. Exit status 0 logs nothing.
    if (end.spawn_error != 0)
        log_format(0, "*** ERROR %d in run_on_change() starting \"%s\" (%s).", end.spawn_error,
                   path, strerror(end.spawn_error));
    else if (end.timed_out)
        log_format(0,
                   "*** ERROR in run_on_change() - \"%s\" ran past %d seconds and was ended "
                   "with %s.",
                   path, ONCHANGE_LIMIT_SECONDS, end.killed ? "SIGKILL" : "SIGTERM");
    else if (end.exited && end.exit_status != 0)
        log_format(0, "*** ERROR in run_on_change() - \"%s\" exited with %d.", path,
                   end.exit_status);
    else if (!end.exited)
        log_format(0, "*** ERROR in run_on_change() - \"%s\" was ended by signal %d.", path,
                   end.signal_number);
}

} // namespace

// POSIX leaves the declaration of environ to the program that uses it.
extern char **environ;

void run_on_change(const char *event, const char *old_address, const char *old_address6,
                   const char *answer_line)
{
    const char *path = agent_settings.onchange;
    if (path[0] == '\0')
        return;
    static char facts[FACT_COUNT][FACT_SIZE];
    int fact_count = 5;
    if (!add_fact(facts[0], "EVENT", event) ||
        !add_fact(facts[1], "HOSTNAME", agent_settings.hostname) ||
        !add_fact(facts[2], "ADDRESS", current_address) ||
        !add_fact(facts[3], "OLD_ADDRESS", old_address) ||
        !add_fact(facts[4], "ANSWER", answer_line))
        return;
    // With IPv6 off these two names are absent from the program's environment, not empty, since
    // inherited entries with the prefix are dropped below.
    if (agent_settings.ipv6_mode != IPV6_NO) {
        if (!add_fact(facts[5], "ADDRESS6", current_address6) ||
            !add_fact(facts[6], "OLD_ADDRESS6", old_address6))
            return;
        fact_count = FACT_COUNT;
    }
    // The agent's own environment, less anything that could pass for one of its facts.
    char *environment[INHERITED_LIMIT + FACT_COUNT + 1];
    int count = 0;
    for (char **entry = environ; entry != nullptr && *entry != nullptr; entry++) {
        if (strncmp(*entry, FACT_PREFIX, sizeof FACT_PREFIX - 1) == 0)
            continue;
        // Tested before the store, so at most 256 inherited entries, 7 facts and the closing null
        // fill the 264 slots. Skipped entries do not count.
        if (count == INHERITED_LIMIT) {
            log_format(0,
                       "*** ERROR in run_on_change() - the agent's environment holds more than %d "
                       "entries; \"%s\" is not run.",
                       INHERITED_LIMIT, path);
            return;
        }
        environment[count++] = *entry;
    }
    for (int i = 0; i < fact_count; i++)
        environment[count++] = facts[i];
    environment[count] = nullptr;

    log_format(1, "Running \"%s\" for the event %s.", path, event);
    // Reset for each run, or the lines of an earlier program would use up this one's limit.
    output_lines = 0;
    plat::program_end end;
    plat::run_program(path, environment, ONCHANGE_LIMIT_SECONDS, ONCHANGE_GRACE_SECONDS,
                      log_output_line, &end);
    // The stop that ended it writes the agent's last lines.
    if (!end.stopped)
        log_end(path, end);
}
