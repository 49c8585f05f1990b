// A thread whose stack size is ours, not the user's RLIMIT_STACK.
//
// glibc gives every new thread a stack as large as the soft RLIMIT_STACK:
// under `ulimit -s 16` that is 16 KiB, guard page and thread-local storage
// included, too little for a reading of memory that logs; under
// `ulimit -s unlimited` or a large limit, each worker reserves that much
// address space, which an address-space limit (RLIMIT_AS) then counts once
// per processor. Our threads run shallow code, so one fixed size fits both.
#pragma once

#include <cstddef>
#include <functional>
#include <pthread.h>

namespace platform {

class SizedThread {
public:
    // Far above the deepest path of ours (a reading of memory that logs,
    // about 12 KiB) and of a sanitizer's runtime beneath it.
    static constexpr std::size_t kStackBytes = 512 * 1024;

    SizedThread() = default;
    // Joins a thread still running: none outlives its owner.
    ~SizedThread();
    SizedThread(SizedThread&& other) noexcept;
    SizedThread& operator=(SizedThread&& other) noexcept;
    SizedThread(const SizedThread&) = delete;
    SizedThread& operator=(const SizedThread&) = delete;

    // Starts body on a new thread. False when no thread (or no memory for
    // the body) could be had; body has not run then.
    bool start(std::function<void()> body) noexcept;
    bool joinable() const noexcept { return started_; }
    void join() noexcept;

private:
    pthread_t thread_{};
    bool started_ = false;
};

}  // namespace platform
