#pragma once

#include <cstddef>

// A profile's texts name their values as "<name>": a URL template and a User-Agent alike.

// The index of the name that text begins with, among count names; -1 when it begins with none.
int placeholder_at(const char *text, const char *const *names, int count);
// The text with each of the count names replaced by its value, in size bytes: 1, or 0 when it
// does not fit (out then holds what fitted).
int fill_placeholders(const char *text, const char *const *names, const char *const *values,
                      int count, char *out, size_t size);
