#pragma once

#include <cstdint>

// Logs at level 1 a line of traffic after its prefix: at most its first 255 bytes, without the
// LF or CR LF that ends it, the others escaped, cut to its first 70 characters. A count of -1
// takes the text up to its terminator.
void log_excerpt(const char *prefix, const char *text, int32_t count = -1);
