#pragma once

#include "platform/lock.h"

// The longest accepted settings with a 15-character address need 367 characters.
constexpr int UPDATE_PATH_SIZE = 512;

// Composes "/nic/update?..." from the settings and current_address: 1, or 0 after logging a
// path that does not fit.
int build_update_path(char *path_buffer);
// One check of the public address, and the update when it has changed.
void update_cycle();
// Taken by whichever end comes first, the normal one or the stop signal's, and never given back.
extern plat::mutex ending_lock;
// Ends the agent on a stop signal; never returns.
void shutdown_handler(int signal_number);
