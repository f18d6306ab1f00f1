#pragma once

#include <jansson.h>

// The agent is not linked against the JSON library: only the API path reads JSON, so it is
// opened when that path is chosen. The declarations give each pointer its exact type.
#define JSON_LIBRARY_FUNCTIONS(F)                                                                  \
    F(json_loadb)                                                                                  \
    F(json_delete)                                                                                 \
    F(json_object_get)                                                                             \
    F(json_array_size)                                                                             \
    F(json_array_get)                                                                              \
    F(json_string_value)                                                                           \
    F(json_string_length)                                                                          \
    F(json_integer_value)

#define JSON_LIBRARY_POINTER(name) decltype(&::name) name;
struct json_library_functions {
    JSON_LIBRARY_FUNCTIONS(JSON_LIBRARY_POINTER)
};
#undef JSON_LIBRARY_POINTER

// The library's soname: the major version the header above describes.
constexpr char JSON_LIBRARY_NAME[] = "libjansson.so.4";

// Filled by load_json_library(); unusable before it has returned 1.
extern json_library_functions json;

// Opens the library and finds every function, once: 1, or 0 after logging why not.
int load_json_library();
