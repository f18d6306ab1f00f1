#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

// Descriptor of "KELVRA.LOG", -1 while the log is not open.
extern std::atomic<int> log_file;
// VERBOSE: 0 and up logs level 0, 1 and up level 1, 2 and up the dumps.
extern std::atomic<int32_t> verbose_level;

// Every message composed for the log fits here or is reported as cut.
constexpr int MESSAGE_SIZE = 512;

// True when standard output is the journal (systemd's JOURNAL_STREAM names it), as open_log()
// found: the console copy of each line is then whole, unstamped, with the journal's priority.
bool console_is_journal();
// Opens the log for appending, as the one to write to from now on; 1 on success, 0 with errno
// set.
int open_log(const char *name);
void close_log();
// For a check by hand, with no log file: each line goes whole to standard output, unstamped
// (as to the journal where that is standard output), and level 0 whatever VERBOSE says.
void log_to_console_only();
void log_message(int32_t level, const char *text);
// Logs two lines at level 0 and closes the log in one hold of its lock; after them nothing more
// is written, to the file or the console.
void log_closing_lines(const char *first, const char *second);
void log_format(int32_t level, const char *format, ...) __attribute__((format(printf, 2, 3)));
// The line first then second, as log_format(level, "%s%s", first, second) logs it.
void log_joined(int32_t level, const char *first, const char *second);
void trim_control_tail(char *text);
// Fills the buffer with zero bytes and copies at most size - 1 characters of the text in.
void copy_text(char *to, size_t size, const char *from);
// Writes bytes to the log file alone, in one write, or nothing when the log is closed.
void log_raw(const char *bytes, size_t count);
