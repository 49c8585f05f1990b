// Another process in the cgroup under test that holds anonymous memory. With
// no swap the kernel cannot reclaim it, so a purge that demanded too much
// would meet it as an OOM kill or as a torn pattern.
#pragma once

#include <sys/types.h>

#include <chrono>

#include <cstdint>
#include <string>

#include "memory_cgroup.h"

namespace e2e {

class MemoryHolder {
public:
    // Forks a child that joins the group (null: stays in the test's own),
    // maps holdBytes of anonymous memory and writes a pattern into every
    // 64-bit word of it; returns once the pattern is written (see ready()).
    // A pause makes it a steady allocator: it rests that long after each MiB.
    MemoryHolder(const test_support::MemoryCgroup* group, std::uint64_t holdBytes,
                 std::chrono::microseconds pausePerMiB = std::chrono::microseconds(0));
    ~MemoryHolder();
    MemoryHolder(const MemoryHolder&) = delete;
    MemoryHolder& operator=(const MemoryHolder&) = delete;

    // The memory is held and the pattern written; otherwise error() says why.
    bool ready() const { return ready_; }
    const std::string& error() const { return error_; }
    pid_t pid() const { return pid_; }

    // The child has not ended (it ends only when asked to).
    bool alive() const;

    // Asks the child to check every word and end. True when it found the
    // pattern whole and exited 0; otherwise error() says what happened.
    bool verifyAndStop();

private:
    pid_t pid_ = -1;
    int commandFd_ = -1;  // the test writes here
    int reportFd_ = -1;   // the child writes here
    bool ready_ = false;
    std::string error_;
};

}  // namespace e2e
