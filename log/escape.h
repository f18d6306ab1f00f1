#pragma once

#include <cstddef>

// Received bytes as the log, the console and the ONCHANGE program are shown them: ASCII alone.
// Each byte outside 0x20-0x7E other than the tab, and the backslash itself, is written as \xNN,
// so that no peer can begin a line of its own, reach a terminal with control codes, turn text
// around on screen or forge an escape. Writes at most size - 1 characters and a terminator,
// never half an escape; returns how many of the count bytes are shown.
size_t escape_received(char *to, size_t size, const char *from, size_t count);
// The count less the LF or CR LF that ends the text, if it ends with one.
size_t without_line_end(const char *text, size_t count);
