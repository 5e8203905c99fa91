#pragma once
// Clang's thread-safety attributes, and a mutex and scoped locks that carry them (libstdc++'s
// std::mutex has none). Under -Wthread-safety the compiler checks that a member marked
// GUARDED_BY(m) is touched only with m held and that a function marked REQUIRES(m) or
// EXCLUDES(m) is called so. With another compiler the attributes expand to nothing and the
// types are plain std::mutex wrappers.

#include <mutex>

#if defined(__clang__)
#define TAVVEL_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define TAVVEL_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) TAVVEL_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY TAVVEL_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) TAVVEL_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) TAVVEL_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) TAVVEL_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) TAVVEL_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) TAVVEL_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) TAVVEL_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) TAVVEL_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define RETURN_CAPABILITY(x) TAVVEL_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS TAVVEL_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace tavvel_lib::util {

// std::mutex as a capability the analysis knows.
class CAPABILITY("mutex") Mutex {
  public:
    Mutex() = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void lock() ACQUIRE() { m_.lock(); }
    void unlock() RELEASE() { m_.unlock(); }
    bool try_lock() TRY_ACQUIRE(true) { return m_.try_lock(); }

  private:
    std::mutex m_;
};

// Holds a Mutex for its scope, like std::lock_guard.
class SCOPED_CAPABILITY MutexLock {
  public:
    explicit MutexLock(Mutex& m) ACQUIRE(m) : m_(m) { m_.lock(); }
    ~MutexLock() RELEASE() { m_.unlock(); }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

  private:
    Mutex& m_;
};

// Holds a Mutex for its scope and can let it go and take it again, as a condition variable's
// wait does (std::condition_variable_any waits on it).
class SCOPED_CAPABILITY UniqueMutexLock {
  public:
    explicit UniqueMutexLock(Mutex& m) ACQUIRE(m) : m_(m) { m_.lock(); }
    ~UniqueMutexLock() RELEASE() {
        if (held_) m_.unlock();
    }
    UniqueMutexLock(const UniqueMutexLock&) = delete;
    UniqueMutexLock& operator=(const UniqueMutexLock&) = delete;

    void lock() ACQUIRE() {
        m_.lock();
        held_ = true;
    }
    void unlock() RELEASE() {
        held_ = false;
        m_.unlock();
    }

  private:
    Mutex& m_;
    bool held_ = true;
};

}  // namespace tavvel_lib::util
