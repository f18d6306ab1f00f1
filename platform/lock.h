#pragma once

// A mutex and a condition variable straight over the POSIX ones: the same use as the standard
// library's, without the library code, its exceptions and its unwinder that those would bring
// into the agent's binary.

#include <ctime>
#include <pthread.h>

namespace plat
{

class mutex
{
  public:
    mutex() = default;
    mutex(const mutex &) = delete;
    mutex &operator=(const mutex &) = delete;
    void lock()
    {
        pthread_mutex_lock(&native_);
    }
    void unlock()
    {
        pthread_mutex_unlock(&native_);
    }
    pthread_mutex_t *native()
    {
        return &native_;
    }

  private:
    pthread_mutex_t native_ = PTHREAD_MUTEX_INITIALIZER;
};

// Holds the mutex for the scope.
class hold_lock
{
  public:
    explicit hold_lock(mutex &m) : m_(m)
    {
        m_.lock();
    }
    ~hold_lock()
    {
        m_.unlock();
    }
    hold_lock(const hold_lock &) = delete;
    hold_lock &operator=(const hold_lock &) = delete;

  private:
    mutex &m_;
};

class condition
{
  public:
    condition() = default;
    condition(const condition &) = delete;
    condition &operator=(const condition &) = delete;
    void notify_all()
    {
        pthread_cond_broadcast(&native_);
    }
    // With m held: waits until ready() holds, without a timer.
    template <typename Ready> void wait(mutex &m, Ready ready)
    {
        while (!ready())
            pthread_cond_wait(&native_, m.native());
    }
    // With m held: waits until ready() holds or the milliseconds have passed on the monotonic
    // clock.
    template <typename Ready> void wait_for(mutex &m, long milliseconds, Ready ready)
    {
        struct timespec until;
        clock_gettime(CLOCK_MONOTONIC, &until);
        until.tv_sec += milliseconds / 1000;
        until.tv_nsec += (milliseconds % 1000) * 1000000L;
        if (until.tv_nsec >= 1000000000L) {
            until.tv_sec++;
            until.tv_nsec -= 1000000000L;
        }
        while (!ready())
            if (pthread_cond_clockwait(&native_, m.native(), CLOCK_MONOTONIC, &until) != 0)
                return;
    }

  private:
    pthread_cond_t native_ = PTHREAD_COND_INITIALIZER;
};

} // namespace plat
