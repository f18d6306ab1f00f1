#pragma once

#include <cstdint>

// Finds the first dotted-quad address in a body piece; the octets, first in the lowest byte.
uint32_t extract_address(const char *text);
