#pragma once

#include <cstddef>
#include <cstring>

// first then second into to, terminated: the joined length, or -1 when it does not fit in size.
// By hand, as a cycle joins a few such pairs and formatted printing costs far more.
inline int join_text(char *to, size_t size, const char *first, const char *second)
{
    size_t first_length = strlen(first);
    size_t second_length = strlen(second);
    if (first_length + second_length >= size)
        return -1;
    memcpy(to, first, first_length);
    memcpy(to + first_length, second, second_length + 1);
    return static_cast<int>(first_length + second_length);
}
