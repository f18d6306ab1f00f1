/*
 * Encodes bytes as base64 text, returning 0 when out_size is too small.
 */
#pragma once

#include <cstdint>

int base64_encode(const void *data, int32_t length, char *out, int out_size);
char base64_digit(uint32_t value);
