#pragma once

#include <cstddef>

// Received bytes as the log shows them: each byte below 0x20 other than the tab, and 0x7F, as
// \xNN, so that no peer can begin a line of its own or reach a terminal with control codes.
// Writes at most size - 1 characters and a terminator, never half an escape; returns how many
// of the count bytes are shown.
size_t escape_received(char *to, size_t size, const char *from, size_t count);
