#include "agent/agent.h"

#include "log/log.h"
#include "net/net_state.h"
#include "settings/last_address.h"

#include <unistd.h>

plat::mutex ending_lock;

void shutdown_handler(int)
{
    // Held until the process is gone: the normal end cannot run alongside this one.
    ending_lock.lock();
    // A stop in the middle of an update must not leave the unsent address as the known one.
    put_back_unconfirmed_address();
    log_closing_lines("CTRL/C typed.", "Program Shutdown");
    // Only now: the main thread runs on meanwhile, and a cleared flag ends its settings read
    // early, which it would log as a missing USERID ahead of the closing lines.
    run_flag = 0;
    _exit(8);
}
