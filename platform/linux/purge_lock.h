// One pressure purge at a time on a machine.
//
// Two arenas filled at the same moment each read the same free memory and each
// take all of it; without swap, the memory cgroup's or the kernel's OOM killer
// then has to step in. So an arena holds an exclusive lock on one well-known
// file for its whole life, taken before it reads the memory it may use, and a
// second ramsweep waits until the first arena is gone.
#pragma once

namespace platform {

class PurgeLock {
public:
    // Waits while another process holds the lock, for kMaxWait at most. The
    // arenas of one process share the process's hold.
    PurgeLock();
    ~PurgeLock();
    PurgeLock(PurgeLock&& other) noexcept;
    PurgeLock& operator=(PurgeLock&&) = delete;
    PurgeLock(const PurgeLock&) = delete;
    PurgeLock& operator=(const PurgeLock&) = delete;

    // False when another process kept the lock for the whole wait, and when
    // no lock file can be had (a read-only folder, something other than a
    // regular file planted at every path, flock refused): the purge must not
    // start, since another run may be pressing where this one cannot see it.
    bool held() const { return held_; }

private:
    bool held_ = false;
};

}  // namespace platform
