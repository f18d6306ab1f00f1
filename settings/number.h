#pragma once

#include <cstddef>
#include <cstdint>

// Leading white space, an optional sign, then decimal digits up to the first other character;
// no digits give 0, and numbers beyond 32 bits stop at the nearest end of the range.
int32_t decimal_value(const char *text);
// A TCP port written as 1 to 5 decimal digits and nothing else, 1 to 65535; 0 for anything else.
int32_t port_value(const char *text);
