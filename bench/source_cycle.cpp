// kelvra-source-cycle CYCLES RESULT: the agent's cycle run as a running agent runs it, in the
// current folder (KELVRA.INI, and LASTIP.TXT holding the address the sources give, so nothing is
// sent): the log, the Monitor Thread, the settings, one cycle that pays for what a first cycle does
// once, then CYCLES later cycles, each measured alone. Under callgrind started with
// --instr-atstart=no, only the later cycles are counted, on every thread; each appends to RESULT
// "PACKETS OUTCOME": the packets loopback carried during the cycle, and what it came to.
#include "agent/agent.h"
#include "log/log.h"
#include "net/monitor.h"
#include "platform/sock.h"
#include "platform/thread.h"
#include "platform/watch_state.h"
#include "settings/settings.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <valgrind/callgrind.h>

namespace
{

constexpr int EXIT_FAILED = 1;
constexpr int DEVICE_LINE_SIZE = 512;

// The packets loopback has sent, from the namespace's own device table ("lo: rx_bytes
// rx_packets, six more, tx_bytes tx_packets ..."); -1 when it cannot be read.
long loopback_packets()
{
    FILE *file = fopen("/proc/net/dev", "r");
    if (file == nullptr)
        return -1;
    char line[DEVICE_LINE_SIZE];
    long packets = -1;
    while (packets < 0 && fgets(line, sizeof line, file) != nullptr) {
        unsigned long values[10];
        const char *name = strstr(line, "lo:");
        if (name != nullptr &&
            sscanf(name + 3, "%lu %lu %lu %lu %lu %lu %lu %lu %lu %lu", &values[0], &values[1],
                   &values[2], &values[3], &values[4], &values[5], &values[6], &values[7],
                   &values[8], &values[9]) == 10)
            packets = static_cast<long>(values[9]);
    }
    fclose(file);
    return packets;
}

} // namespace

int main(int argc, char **argv)
{
    int cycles = argc == 3 ? atoi(argv[1]) : 0;
    if (cycles < 1) {
        fprintf(stderr, "usage: kelvra-source-cycle CYCLES RESULT\n");
        return 2;
    }
    FILE *result = fopen(argv[2], "a");
    if (result == nullptr) {
        perror("kelvra-source-cycle: RESULT");
        return EXIT_FAILED;
    }
    if (!open_log("KELVRA.LOG")) {
        perror("kelvra-source-cycle: KELVRA.LOG");
        return EXIT_FAILED;
    }
    int32_t monitor = plat::begin_thread(monitor_thread, MONITOR_STACK_SIZE, nullptr);
    if (monitor < 0 || plat::sock_init() != 0 || !start_checks_pass()) {
        fprintf(stderr, "kelvra-source-cycle: the agent did not start; see KELVRA.LOG\n");
        return EXIT_FAILED;
    }
    monitor_tid = monitor;
    int status = 0;
    for (int i = 0; i <= cycles; i++) {
        long packets_before = loopback_packets();
        // The first cycle reads the services and hosts files and binds what a later one reuses.
        if (i > 0)
            CALLGRIND_START_INSTRUMENTATION;
        cycle_outcome outcome = update_cycle();
        if (i > 0)
            CALLGRIND_STOP_INSTRUMENTATION;
        long packets = loopback_packets() - packets_before;
        if (outcome != CYCLE_UNCHANGED)
            status = EXIT_FAILED;
        if (i > 0)
            fprintf(result, "%ld %d\n", packets, static_cast<int>(outcome));
        rest_monitor();
        wake_monitor();
    }
    stop_monitor();
    plat::DosWaitThread(&monitor_tid, plat::DCWW_WAIT);
    if (fclose(result) != 0)
        status = EXIT_FAILED;
    return status;
}
