#pragma once

#include <cstddef>
#include <cstring>

// Letters, digits and case by ASCII alone: what the settings and the protocol mean by them does
// not change with the locale.

constexpr char ascii_lower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

inline char ascii_upper(char c)
{
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

inline bool ascii_is_hex_digit(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The visible bytes, "!" to "~": what a setting keeps and what a word of an answer is made of.
constexpr bool is_graphic(unsigned char c)
{
    return c >= 0x21 && c <= 0x7E;
}

inline bool ascii_is_alnum(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// True when the first length bytes of text begin with prefix, letters in either case.
inline bool ascii_starts_with_ignoring_case(const char *text, size_t length, const char *prefix)
{
    size_t i = 0;
    for (; prefix[i] != '\0'; i++)
        if (i >= length || ascii_lower(text[i]) != ascii_lower(prefix[i]))
            return false;
    return true;
}

inline bool ascii_starts_with_ignoring_case(const char *text, const char *prefix)
{
    return ascii_starts_with_ignoring_case(text, strnlen(text, strlen(prefix)), prefix);
}

inline bool ascii_equal_ignoring_case(const char *a, const char *b)
{
    return strlen(a) == strlen(b) && ascii_starts_with_ignoring_case(a, b);
}
