#include "agent/agent.h"

#include "log/log.h"
#include "platform/lock.h"
#include "platform/program.h"
#include "platform/stop_signals.h"
#include "platform/watch_state.h"

#include <atomic>
#include <cstdlib>
#include <unistd.h>

namespace
{

constexpr int EXIT_STOPPED = 8;

enum ending_state { STILL_RUNNING, STOP_UNDER_WAY, EXIT_DECIDED };

// Held by whichever end is writing its last lines, so the two never interleave.
plat::mutex ending_lock;
// Moves from STILL_RUNNING exactly once: whichever end gets there first owns the process's end.
std::atomic<int> ending{STILL_RUNNING};

} // namespace

void shutdown_handler(int)
{
    // The normal end has already chosen its exit code and is leaving: the stop came too late.
    int expected = STILL_RUNNING;
    if (!ending.compare_exchange_strong(expected, STOP_UNDER_WAY))
        return;
    // Never given back: the process ends here, and the normal end waits for that.
    ending_lock.lock();
    plat::end_running_program();
    log_closing_lines("CTRL/C typed.", "Program Shutdown");
    // Only now: the main thread runs on meanwhile, and a cleared flag ends its settings read
    // early, which it would log as a missing USERID ahead of the closing lines.
    run_flag = 0;
    _exit(EXIT_STOPPED);
}

void end_agent(const char *last_line, int exit_code)
{
    ending_lock.lock();
    // A stop that has begun writes its lines to the log as it still is.
    if (ending.load() == STILL_RUNNING) {
        if (last_line != nullptr)
            log_message(0, last_line);
        close_log();
    }
    ending_lock.unlock();
    // A stop that came once the Monitor Thread had ended is still waiting: it decides the end.
    plat::take_pending_stop();
    int expected = STILL_RUNNING;
    if (ending.compare_exchange_strong(expected, EXIT_DECIDED))
        exit(exit_code);
    // A stop signal came during this end: its handler, waiting for the lock just given back,
    // writes its two lines and ends the process with its own code.
    for (;;)
        pause();
}
