#pragma once

#include <cstddef>
#include <cstdint>

// An ID the API hands out: letters and digits, at most this many less one.
constexpr int API_ID_SIZE = 64;
// A zone's or a record's name as the API writes it; a longer one is no name of ours.
constexpr int API_NAME_SIZE = 256;
// The first error's message, escaped, cut to fit.
constexpr int API_MESSAGE_SIZE = 256;
// The entries of a result kept: a page of zones holds at most this many.
constexpr int API_ITEM_LIMIT = 50;

struct api_item {
    char id[API_ID_SIZE];
    char name[API_NAME_SIZE]; // empty when the entry's name is not printable ASCII of this size
};

// What a reply's body says, as far as it could be read.
struct api_envelope {
    bool success;
    int32_t error_code; // the first error's code; 0 without one
    // The first error's message, or the bare "error" text some refusals bring, escaped.
    char error_message[API_MESSAGE_SIZE];
    int32_t result_count; // entries in the result: an array's size, 1 for an object
    int32_t item_count;   // of them kept in items, from the first
    api_item items[API_ITEM_LIMIT];
    int32_t total_pages; // result_info's, 1 without it
};

// 1 when the body is the API's envelope: a JSON object whose "success" is true or false and
// whose kept result entries are objects with a usable "id"; 0 otherwise, with what could be read
// of the errors filled in all the same. The JSON library must be loaded.
int read_api_envelope(const char *bytes, size_t length, api_envelope *envelope);
