#pragma once

#include "settings/settings.h"

// Composes "/nic/update?..." from the settings and current_address into UPDATE_PATH_SIZE bytes
// (settings/settings.h): 1, or 0 after logging a path that does not fit.
int build_update_path(char *path_buffer);
// The same for the host names given (a comma list) and the addresses given: the IPv4 one, the
// IPv6 one, or both (either may be empty).
int build_update_path_for(char *path_buffer, const char *names, const char *address4,
                          const char *address6);
// What one cycle came to: the one value behind its outcome line and the one-shot exit code.
enum cycle_outcome {
    CYCLE_UPDATED,        // the provider took the new address
    CYCLE_UNCHANGED,      // the address found is the one known: nothing to send
    CYCLE_NO_ADDRESS,     // the IP check's page held no address
    CYCLE_CHECK_FAILED,   // the IP check got no reply
    CYCLE_DISAGREE,       // fewer sources than AGREE asks for gave the same address
    CYCLE_UNANSWERED,     // the update got no reply
    CYCLE_TRY_LATER,      // the provider asked for the update to come later
    CYCLE_REFUSED,        // the provider refused the update
    CYCLE_REFUSED_BEFORE, // the address was refused earlier in this run, so it was not sent
    CYCLE_HELD,           // the provider's limits hold the update back until a later time
};

// One check of the public address, and the update when it has changed; a cycle that did not
// confirm the address ends with one level-0 line that says why and what comes next.
cycle_outcome update_cycle();
// The hours to sleep before the next cycle: PERIOD, spaced out with a profile once the provider
// answered three updates in a row without taking them.
int32_t hours_to_next_cycle();
// After a cycle whose update the provider's limits held back: the seconds until it may go out,
// which the sleep before the next cycle does not outlast; -1 after any other cycle.
int64_t seconds_to_held_update();
// A one-shot run's exit code: 0 when the address is confirmed, 1 when the next check tries
// again, 2 when the provider refused and only the operator can mend it.
int exit_code_of(cycle_outcome outcome);
// Runs the ONCHANGE program, when there is one, for the event ("updated", "refused" or
// "failing"), with the facts of the cycle in its environment (the IPv6 ones when IPv6 is on);
// returns once it has ended.
void run_on_change(const char *event, const char *old_address, const char *old_address6,
                   const char *answer_line);
// Ends the agent on a stop signal with exit code 8, unless the normal end has already chosen its
// code; in that case it returns at once.
void shutdown_handler(int signal_number);
// Logs last_line (when not null), closes the log and ends the process with exit_code; a stop
// signal that comes meanwhile ends it instead, as it would at any other moment.
[[noreturn]] void end_agent(const char *last_line, int exit_code);
// Tells the service manager, when one started the agent and waits for word, that the start-up
// checks have passed.
void tell_service_ready();
// Tells it, for its status display, what the cycle came to, the addresses published, when, and
// when the next check is.
void tell_service_status(cycle_outcome outcome);

// What the command line asks for; any other argument is ignored.
enum agent_command { COMMAND_RUN, COMMAND_HELP, COMMAND_VERSION, COMMAND_CHECK };
agent_command command_of(int argc, char **argv);
// Both to standard output, touching no file.
void print_help();
void print_version();
// The settings read and checked, TLS started and its warning given: what a start needs before
// the first cycle. False after the reason has been logged.
bool start_checks_pass();
// Reads the settings as a start would and prints what the agent would do, with no log file,
// no state file written and no network traffic; the exit code: 0, or 8 where a start would end.
int check_only();
