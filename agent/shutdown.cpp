#include "agent/agent.h"

#include "log/log.h"
#include "net/net_state.h"

#include <unistd.h>

void shutdown_handler(int)
{
    run_flag = 0;
    log_message(0, "CTRL/C typed.");
    log_message(0, "Program Shutdown");
    close_log();
    _exit(8);
}
