#include "platform/thread.h"

#include "platform/lock.h"

#include <cerrno>
#include <climits>
#include <ctime>
#include <pthread.h>
#include <unistd.h>

namespace plat
{

namespace
{

constexpr int MAX_THREADS = 8;

struct thread_slot {
    bool in_use;
    pthread_t thread;
    void (*fn)(void *);
    void *arg;
};

plat::mutex slots_lock;
thread_slot slots[MAX_THREADS] = {};

void *thread_entry(void *raw)
{
    thread_slot *slot = static_cast<thread_slot *>(raw);
    slot->fn(slot->arg);
    return nullptr;
}

// glibc rounds a stack size down to its TLS alignment (32678 would give 32640), so the request
// is rounded up to whole pages here (36864 with 4 KiB pages) and raised to the minimum.
size_t accepted_stack_size(uint32_t requested)
{
    long minimum = sysconf(_SC_THREAD_STACK_MIN);
    // sysconf gives -1 when it has no value, so PTHREAD_STACK_MIN, and 4096 for the page, stand
    // in.
    size_t floor =
        minimum > 0 ? static_cast<size_t>(minimum) : static_cast<size_t>(PTHREAD_STACK_MIN);
    long page = sysconf(_SC_PAGESIZE);
    size_t unit = page > 0 ? static_cast<size_t>(page) : 4096;
    // With 4096-byte pages, 32678 + 4095 = 36773 holds 8 whole pages, which gives 32768.
    size_t rounded = (static_cast<size_t>(requested) + unit - 1) / unit * unit;
    return rounded < floor ? floor : rounded;
}

} // namespace

int32_t begin_thread(void (*fn)(void *), uint32_t stack_size, void *arg)
{
    plat::hold_lock hold(slots_lock);
    for (int32_t tid = 0; tid < MAX_THREADS; tid++) {
        thread_slot &slot = slots[tid];
        if (slot.in_use)
            continue;
        pthread_attr_t attributes;
        int ready = pthread_attr_init(&attributes);
        if (ready != 0) {
            errno = ready;
            return -1;
        }
        int set = pthread_attr_setstacksize(&attributes, accepted_stack_size(stack_size));
        slot.fn = fn;
        slot.arg = arg;
        int started =
            set == 0 ? pthread_create(&slot.thread, &attributes, thread_entry, &slot) : set;
        pthread_attr_destroy(&attributes);
        if (started != 0) {
            errno = started;
            return -1;
        }
        slot.in_use = true;
        return tid;
    }
    errno = EAGAIN;
    return -1;
}

uint32_t DosWaitThread(int32_t *tid, uint32_t option)
{
    if (tid == nullptr || option != DCWW_WAIT || *tid < 0 || *tid >= MAX_THREADS)
        return ERROR_INVALID_THREADID;
    pthread_t thread;
    {
        plat::hold_lock hold(slots_lock);
        if (!slots[*tid].in_use)
            return ERROR_INVALID_THREADID;
        thread = slots[*tid].thread;
    }
    // Joined without the lock, so that other threads can be started meanwhile; in_use is still
    // set, which keeps the slot from being reused.
    if (pthread_join(thread, nullptr) != 0)
        return ERROR_INVALID_THREADID;
    plat::hold_lock hold(slots_lock);
    slots[*tid].in_use = false;
    return 0;
}

uint32_t DosSleep(uint32_t milliseconds)
{
    struct timespec left = {static_cast<time_t>(milliseconds / 1000),
                            static_cast<long>(milliseconds % 1000) * 1000000L};
    // An interrupted nanosleep leaves the remaining time in left, so only the rest is slept.
    while (nanosleep(&left, &left) < 0 && errno == EINTR) {
    }
    return 0;
}

} // namespace plat
