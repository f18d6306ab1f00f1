#pragma once

#include <cstddef>

// Moves the calling process into fresh network and mount namespaces with its own /etc/hosts,
// a resolver pointed at 127.0.0.1 and the loopback interface up. Returns 1, or 0 with a reason.
int enter_private_netns(const char *hosts_file, char *why, size_t why_size);

// Tries enter_private_netns in a forked child. Returns 1, or 0 with the child's reason.
int netns_available(char *why, size_t why_size);
