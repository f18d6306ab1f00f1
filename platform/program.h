#pragma once

#include <cstddef>

namespace plat
{

// Each captured line of a program's output is handed on in pieces of at most this less one
// bytes.
constexpr size_t PROGRAM_LINE_SIZE = 256;
constexpr int PROGRAM_STDOUT = 1;
constexpr int PROGRAM_STDERR = 2;

// How a program run ended.
struct program_end {
    int spawn_error; // errno of a start that failed, else 0
    bool exited;     // it ended by itself with exit_status
    int exit_status;
    int signal_number; // the signal that ended it, when it did not exit
    bool timed_out;    // it was still running at the limit and was ended
    bool killed;       // it outlived SIGTERM's grace and got SIGKILL
    bool stopped;      // end_running_program() ended it: the agent is stopping
};

// Runs the program at path with no shell, its arguments only its own name, the given
// environment, stdin from /dev/null, in a process group of its own and with the default
// signal mask and dispositions. Every line of its stdout and stderr goes to on_line (with
// PROGRAM_STDOUT or PROGRAM_STDERR, without its LF or CR LF) as it comes. The run, its output
// included, has limit_seconds: past them the group gets SIGTERM, and SIGKILL after
// grace_seconds more. When the program ends first, what it left in its group gets SIGTERM, and
// SIGKILL once the output has ended or the grace (within the limit) has passed. Returns then,
// with the pipes closed and the program reaped, whatever a child outside the group still holds.
void run_program(const char *path, char *const environment[], int limit_seconds, int grace_seconds,
                 void (*on_line)(int stream, const char *line), program_end *end);
// For a stop signal: ends the program that run_program() runs, if any (SIGTERM to its group,
// and SIGKILL to what is left of it once the program has ended or the grace has passed), and
// keeps any other from starting in this process.
void end_running_program();

} // namespace plat
