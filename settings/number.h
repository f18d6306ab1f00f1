#pragma once

#include <cstdint>

// Leading white space, an optional sign, then decimal digits up to the first other character;
// no digits give 0, and numbers beyond 32 bits stop at the nearest end of the range.
int32_t decimal_value(const char *text);
