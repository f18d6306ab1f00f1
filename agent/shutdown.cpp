#include "agent/agent.h"

#include "log/log.h"
#include "net/net_state.h"

#include <unistd.h>

std::mutex ending_lock;

void shutdown_handler(int)
{
    // Held until the process is gone: the normal end cannot run alongside this one.
    ending_lock.lock();
    run_flag = 0;
    log_closing_lines("CTRL/C typed.", "Program Shutdown");
    _exit(8);
}
