#pragma once

#include <cstddef>

constexpr int RECORD_MAX = 64;
constexpr size_t RECORD_HOST_SIZE = 256;
constexpr size_t RECORD_ADDRESS_SIZE = 64;

struct sim_record_entry {
    char host[RECORD_HOST_SIZE];
    char address[RECORD_ADDRESS_SIZE];
};

// The simulator's table of host name to address, kept as lines "HOSTNAME ADDRESS\n".
struct sim_records {
    int count;
    sim_record_entry entry[RECORD_MAX];
};

// A missing file is an empty table. Returns 1, or 0 with a reason.
int records_load(const char *path, sim_records *records, char *why, size_t why_size);

// Replaces the file as a whole through a temporary file and a rename. Returns 1, or 0.
int records_save(const char *path, const sim_records *records, char *why, size_t why_size);

// Sets host (any case) to address. Returns 1 when that changed the table, 0 when it
// already held it, -1 when there is no room or a text does not fit.
int records_set(sim_records *records, const char *host, const char *address);
