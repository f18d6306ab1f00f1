// kelvra-source-cycle CYCLES: the agent's cycle run as a running agent runs it, in the current
// folder (KELVRA.INI, and LASTIP.TXT holding the address the sources give, so nothing is sent):
// the log, the Monitor Thread, the settings, one cycle that pays for what a first cycle does
// once, then CYCLES later cycles, each measured alone. Prints per later cycle
// "INSTRUCTIONS PACKETS OUTCOME": the user-space instructions of the process's threads during
// the cycle (a hardware counter), and the packets loopback carried meanwhile.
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
#include <linux/perf_event.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace
{

constexpr int EXIT_FAILED = 1;
const char LOOPBACK_PACKETS[] = "/sys/class/net/lo/statistics/tx_packets";

long loopback_packets()
{
    FILE *file = fopen(LOOPBACK_PACKETS, "r");
    long packets = -1;
    if (file != nullptr) {
        if (fscanf(file, "%ld", &packets) != 1)
            packets = -1;
        fclose(file);
    }
    return packets;
}

// Counts this process's user-space instructions, threads started later included.
int instruction_counter()
{
    struct perf_event_attr attr;
    memset(&attr, 0, sizeof attr);
    attr.type = PERF_TYPE_HARDWARE;
    attr.size = sizeof attr;
    attr.config = PERF_COUNT_HW_INSTRUCTIONS;
    attr.disabled = 1;
    attr.inherit = 1;
    attr.exclude_kernel = 1;
    attr.exclude_hv = 1;
    return static_cast<int>(syscall(SYS_perf_event_open, &attr, 0, -1, -1, 0));
}

} // namespace

int main(int argc, char **argv)
{
    int cycles = argc == 2 ? atoi(argv[1]) : 0;
    if (cycles < 1) {
        fprintf(stderr, "usage: kelvra-source-cycle CYCLES\n");
        return 2;
    }
    int counter = instruction_counter();
    if (counter < 0) {
        perror("kelvra-source-cycle: perf_event_open");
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
        ioctl(counter, PERF_EVENT_IOC_RESET, 0);
        long packets_before = loopback_packets();
        ioctl(counter, PERF_EVENT_IOC_ENABLE, 0);
        cycle_outcome outcome = update_cycle();
        ioctl(counter, PERF_EVENT_IOC_DISABLE, 0);
        long packets = loopback_packets() - packets_before;
        uint64_t instructions = 0;
        if (read(counter, &instructions, sizeof instructions) != sizeof instructions)
            instructions = 0;
        if (outcome != CYCLE_UNCHANGED)
            status = EXIT_FAILED;
        // The first cycle reads the services and hosts files and binds what a later one reuses.
        if (i > 0)
            printf("%llu %ld %d\n", static_cast<unsigned long long>(instructions), packets,
                   static_cast<int>(outcome));
        rest_monitor();
        wake_monitor();
    }
    stop_monitor();
    plat::DosWaitThread(&monitor_tid, plat::DCWW_WAIT);
    close(counter);
    return status;
}
