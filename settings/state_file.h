#pragma once

#include <cstddef>
#include <cstdint>

// A file name and the aside name made from it fit here.
constexpr int STATE_FILE_NAME_SIZE = 256;
// The longest text a state file holds, its final line feed included.
constexpr int STATE_TEXT_SIZE = 2048;

// Replaces the file with the text (a line, or several) and a line feed so that a kill or a power
// cut never leaves it half written: written aside, synced, renamed over the old file, and the
// folder synced. 1 on success; 0 after a level-0 line that names the file and the reason, the old
// file then left as it was (or, when only the folder's sync failed, the new one in its place).
int write_state_file(const char *file_name, const char *line);
// True when the file is a regular file that holds the line and a line feed, and nothing else;
// false, without a word, in any other case.
bool state_file_holds(const char *file_name, const char *line);
// Reads at most size - 1 bytes of the file into line (zero-terminated): the count read, or -1
// when there is nothing to read. A file that is not a regular file (a named pipe, a folder) is
// never waited on: a level-0 line says it is passed over.
int read_state_file(const char *file_name, char *line, size_t size);
// A state file of one line, a time in seconds since 1970: written as write_state_file() does, and
// read back as that number, -1 when the file is missing or holds anything else.
int write_time_file(const char *file_name, int64_t seconds);
int64_t read_time_file(const char *file_name);
