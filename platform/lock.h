#pragma once

// A mutex straight over the POSIX one: the same use as the standard library's, without the
// library code, its exceptions and its unwinder that it would bring into the agent's binary.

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

} // namespace plat
