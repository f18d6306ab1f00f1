#include "agent/agent.h"

#include "log/log.h"
#include "net/address_watch.h"
#include "net/monitor.h"
#include "platform/check_signal.h"
#include "platform/service_notify.h"
#include "platform/sock.h"
#include "platform/stop_signals.h"
#include "platform/thread.h"
#include "platform/watch_state.h"
#include "provider/profile.h"
#include "settings/last_address6.h"
#include "settings/settings.h"
#include "tls/tls.h"
#include "version.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/prctl.h>

namespace
{

constexpr uint64_t MILLISECONDS_PER_SECOND = 1000;
constexpr uint64_t MILLISECONDS_PER_HOUR = 60 * 60 * MILLISECONDS_PER_SECOND;
constexpr int EXIT_STOPPED = 8;

// Keeps the log and the sockets off descriptors 0-2, and a console whose reader is gone from
// ending the agent. The memory holds the password: no process of the same user (the ONCHANGE
// program, or what it leaves behind) may read it, and a crash leaves no core file with it.
void prepare_process()
{
    for (int fd = 0; fd <= 2; fd++)
        if (fcntl(fd, F_GETFD) < 0 && open("/dev/null", O_RDWR) != fd)
            break;
    signal(SIGPIPE, SIG_IGN);
    prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}

} // namespace

int main(int argc, char **argv)
{
    prepare_process();
    switch (command_of(argc, argv)) {
    case COMMAND_HELP:
        print_help();
        return EXIT_SUCCESS;
    case COMMAND_VERSION:
        print_version();
        return EXIT_SUCCESS;
    case COMMAND_CHECK:
        return check_only();
    case COMMAND_RUN:
        break;
    }
    // Both before any thread starts: no program the agent runs inherits the service manager's
    // socket, and every thread inherits the block on SIGUSR1.
    plat::take_notify_socket();
    plat::hold_check_signal();
    if (!open_log("KELVRA.LOG")) {
        int error = errno;
        printf("%s*** ERROR %d opening KELVRA.LOG.\n", console_is_journal() ? "<3>" : "", error);
        return EXIT_STOPPED;
    }
    log_message(0, "Vantorel 12 Dynamic DNS Agent, version " KELVRA_VERSION);
    plat::install_stop_handler(shutdown_handler);
    // The Monitor Thread is the one that takes the stop signals, so it starts here, before the
    // settings are read. Without it no stalled call would ever be cancelled: no start.
    int32_t monitor = plat::begin_thread(monitor_thread, MONITOR_STACK_SIZE, nullptr);
    if (monitor < 0) {
        int error = errno;
        log_format(0, "*** ERROR %d in main() starting the Monitor Thread (%s).", error,
                   strerror(error));
        end_agent(nullptr, EXIT_STOPPED);
    }
    if (plat::sock_init() != 0) {
        log_message(0, "*** ERROR - INET.SYS driver not running.");
        end_agent(nullptr, EXIT_STOPPED);
    }
    if (!start_checks_pass())
        end_agent(nullptr, EXIT_STOPPED);
    monitor_tid = monitor;
    // A check asked for while the agent was starting is not one it can run: the first cycle
    // follows anyway.
    plat::drop_check_request();
    tell_service_ready();

    cycle_outcome outcome = CYCLE_UNCHANGED;
    for (;;) {
        outcome = update_cycle();
        tell_service_status(outcome);
        if (agent_settings.period_hours < 1)
            break;
        if (agent_settings.tls_mode != TLS_NO)
            tls_rest();
        rest_monitor();
        uint64_t period_ms = static_cast<uint64_t>(hours_to_next_cycle()) * MILLISECONDS_PER_HOUR;
        // An update the provider's limits held back goes out when they allow it.
        int64_t held = seconds_to_held_update();
        if (held >= 0 && static_cast<uint64_t>(held) * MILLISECONDS_PER_SECOND < period_ms)
            period_ms = static_cast<uint64_t>(held) * MILLISECONDS_PER_SECOND;
        // With the interface as the source a change of its address ends the sleep early.
        int woke = agent_settings.ipv6_mode == IPV6_NO || agent_settings.interface6[0] == '\0'
                       ? -1
                       : sleep_watching_address6(agent_settings.interface6, current_address6,
                                                 last_address6, period_ms);
        if (woke < 0)
            woke = plat::sleep_until_check_request(period_ms) == 1 ? SLEEP_CHECK_ASKED : 0;
        if (run_flag == 0)
            break;
        if (woke == SLEEP_CHECK_ASKED)
            log_message(0, "SIGUSR1 asked for a check: the next cycle runs now.");
        wake_monitor();
    }
    stop_monitor();

    uint32_t waited = plat::DosWaitThread(&monitor_tid, plat::DCWW_WAIT);
    if (waited != 0)
        log_format(0, "*** ERROR %u in main() waiting for Monitor Thread to terminate.", waited);
    // A single check tells its caller what it came to; a long-running agent ends only by a
    // stop signal, and a normal end after one keeps 0.
    int code = agent_settings.period_hours < 1 ? exit_code_of(outcome) : EXIT_SUCCESS;
    end_agent("Normal Program Termination", code);
}
