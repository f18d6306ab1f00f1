#pragma once

// What the kernel shows of this process's threads, so that a test waits on the state it needs
// (a thread blocked in a given system call) in place of a sleep that hopes for it.

#include <dirent.h>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <string>
#include <sys/syscall.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace testcommon
{

constexpr int THREAD_WAIT_MS = 10000;
constexpr long THREAD_POLL_NS = 1000000;

// The number of the system call that a /proc ".../syscall" file shows, -1 while the thread
// runs or when the file cannot be read.
inline long syscall_shown(const std::string &path)
{
    std::ifstream in(path);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (text.empty() || text[0] < '0' || text[0] > '9')
        return -1;
    return std::stol(text);
}

// The system call thread tid of this process is blocked in, -1 while it runs.
inline long blocked_syscall(pid_t tid)
{
    return syscall_shown("/proc/self/task/" + std::to_string(tid) + "/syscall");
}

inline bool blocked_in(pid_t tid, std::initializer_list<long> calls)
{
    long call = blocked_syscall(tid);
    for (long wanted : calls)
        if (call == wanted)
            return true;
    return false;
}

// The calls a socket operation of the platform layer blocks in.
inline bool blocked_in_poll(pid_t tid)
{
    return blocked_in(tid, {SYS_poll, SYS_ppoll});
}

// True once condition holds, false when ms passed first.
inline bool wait_until(const std::function<bool()> &condition, int ms = THREAD_WAIT_MS)
{
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        if (condition())
            return true;
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        long passed = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
        if (passed > ms)
            return false;
        struct timespec step = {0, THREAD_POLL_NS};
        nanosleep(&step, nullptr);
    }
}

// The kernel ids of this process's threads.
inline std::vector<pid_t> task_ids()
{
    std::vector<pid_t> ids;
    DIR *tasks = opendir("/proc/self/task");
    if (tasks == nullptr)
        return ids;
    while (struct dirent *entry = readdir(tasks))
        if (entry->d_name[0] >= '0' && entry->d_name[0] <= '9')
            ids.push_back(static_cast<pid_t>(std::stol(entry->d_name)));
    closedir(tasks);
    return ids;
}

// A thread of this process that is not among before, or -1 once ms passed without one.
inline pid_t wait_new_task(const std::vector<pid_t> &before, int ms = THREAD_WAIT_MS)
{
    pid_t found = -1;
    wait_until(
        [&] {
            for (pid_t id : task_ids()) {
                bool known = false;
                for (pid_t old : before)
                    known = known || old == id;
                if (!known)
                    found = id;
            }
            return found >= 0;
        },
        ms);
    return found;
}

} // namespace testcommon
