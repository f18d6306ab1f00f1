#pragma once

#include <cstddef>
#include <sys/types.h>

// Starts argv[0] (searched in PATH when it has no slash) with the given arguments, in cwd
// when not null, with stdin from /dev/null and stdout/stderr sent to the named files
// (truncated) when not null. Returns the child's pid, or -1 with a reason.
pid_t start_process(const char *const argv[], const char *cwd, const char *stdout_path,
                    const char *stderr_path, char *why, size_t why_size);

// Waits until path holds a port number and a line end. Returns 1 with *port set, or 0 with
// a reason when the time is up or the process pid (when above 0) has ended.
int wait_ready_file(const char *path, pid_t pid, int timeout_ms, int *port, char *why,
                    size_t why_size);

// Waits for pid to end. Returns 1 with its wait status, or 0 after killing it with SIGKILL
// (and reaping it) when timeout_ms passes first.
int wait_child(pid_t pid, int timeout_ms, int *wait_status);

// Sends SIGTERM, then waits as wait_child does.
int stop_child(pid_t pid, int timeout_ms, int *wait_status);
