// Mutexes of the profiler record.
//
// Every user of a record lock holds the interpreter lock. The record buffers' locks (and the trace
// id's) are never held across Python code, so they cannot be contended across a thread switch:
// they are RecordLocks, taken with one atomic exchange. The plugin lock is held
// while plugin callables run, and Python code may hand the interpreter lock to another thread: a
// thread that finds it taken waits with the interpreter lock released, so the holder can go on.
//
// A lock whose holder left by an internal assertion is marked broken; taking it again is itself an
// internal assertion. A lock whose data stays valid whatever throws under it (containers with the
// strong guarantee, nothing else) is never marked: marking it would only lose that data.
//
// fork() copies a lock that another thread holds (the plugin lock, whose holder may be waiting
// for the interpreter lock) into a child where that thread does not exist. The plugin lock
// remembers the process of its last holder, so the child can tell such a lock from a busy one.
// (The other locks are only ever held by the thread that holds the interpreter lock, which is
// the thread that forks, so fork never copies them taken.)
#pragma once

#include "pyref.hpp"

#include <unistd.h>

#include <atomic>
#include <exception>
#include <mutex>
#include <new>
#include <thread>

namespace quor {

inline constexpr const char* kBrokenLock = "A lock was left broken by an earlier internal error";

// The lock of data that stays valid whatever throws under it (containers with the strong
// guarantee, nothing else), so it is never marked broken, and whose holders run no Python code
// and wait for nothing while they hold it: with the interpreter lock held by every user, it is
// never contended, and taking it costs an atomic exchange instead of two calls of the system's
// mutex. A thread that should ever find it taken yields until it is free. Used with
// std::lock_guard.
class RecordLock {
public:
    void lock() noexcept {
        while (taken_.exchange(true, std::memory_order_acquire)) std::this_thread::yield();
    }
    void unlock() noexcept { taken_.store(false, std::memory_order_release); }

private:
    std::atomic<bool> taken_{false};
};

class PoisonableMutex {
public:
    enum class OnFailure { breaks, stays_valid };
    explicit PoisonableMutex(OnFailure on_failure = OnFailure::breaks) noexcept
        : poisonable_(on_failure == OnFailure::breaks) {}
    void lock() {
        mutex_.lock();
        check_not_poisoned();
    }
    // Take the lock without ever blocking while this thread holds the interpreter lock.
    void lock_releasing_gil() {
        if (!mutex_.try_lock() && !take_over_from_parent_process()) {
            // Taking the interpreter lock back can end this thread at shutdown (a forced unwind,
            // pyref.hpp): the mutex must not stay locked behind it.
            struct UnlockIfUnwound {
                std::mutex& mutex;
                bool armed = true;
                ~UnlockIfUnwound() {
                    if (armed) mutex.unlock();
                }
            } unlock_if_unwound{mutex_};
            Py_BEGIN_ALLOW_THREADS
                mutex_.lock();
            Py_END_ALLOW_THREADS
            unlock_if_unwound.armed = false;
        }
        holder_process_.store(getpid(), std::memory_order_relaxed);
        check_not_poisoned();
    }
    void unlock() noexcept { mutex_.unlock(); }
    void poison() noexcept { poisoned_ = poisonable_; }

private:
    // A lock held by a thread of the process this one was forked from will never be released:
    // start it afresh, taken. Runs with the interpreter lock held, so two threads of the child
    // never do this at once (the first one's holder process is then this one).
    bool take_over_from_parent_process() noexcept {
        const pid_t holder = holder_process_.load(std::memory_order_relaxed);
        if (holder == 0 || holder == getpid()) return false;  // 0: not taken through here
        new (&mutex_) std::mutex();
        mutex_.lock();
        return true;
    }
    void check_not_poisoned() {
        if (poisoned_) {
            mutex_.unlock();
            internal_error(kBrokenLock);
        }
    }
    std::mutex mutex_;
    std::atomic<pid_t> holder_process_{0};
    const bool poisonable_;
    bool poisoned_ = false;
};

// Scoped holder; leaving the scope by an internal assertion marks the mutex broken.
class LockGuard {
public:
    enum class Wait { plain, releasing_gil };
    explicit LockGuard(PoisonableMutex& mutex, Wait wait = Wait::plain)
        : mutex_(&mutex), exceptions_(std::uncaught_exceptions()) {
        if (wait == Wait::releasing_gil) {
            mutex.lock_releasing_gil();
        } else {
            mutex.lock();
        }
    }
    LockGuard(const LockGuard&) = delete;
    LockGuard& operator=(const LockGuard&) = delete;
    ~LockGuard() { unlock(); }
    void unlock() noexcept {
        if (mutex_ == nullptr) return;
        // Nothing under these locks raises a Python error, so unwinding means a broken invariant.
        if (std::uncaught_exceptions() > exceptions_) mutex_->poison();
        mutex_->unlock();
        mutex_ = nullptr;
    }

private:
    PoisonableMutex* mutex_;
    int exceptions_;
};

}  // namespace quor
