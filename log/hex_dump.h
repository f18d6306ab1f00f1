/*
 * Declares the hex dump, which goes to the log file alone.
 */
#pragma once

#include <cstdint>

void log_hex_dump(const void *bytes, int32_t count);
