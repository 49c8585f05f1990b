// Who holds a lock file, as the kernel's table of locks shows it.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

namespace platform {

// The pid that holds a flock on the file (device, inode) in the text of
// /proc/locks, in this process's pid namespace; nullopt when no line shows
// one (none holds it, or the kernel shows the holder as 0 or -1: a process
// outside this pid namespace). Waiters' lines ("->") are not holders.
std::optional<long> flockHolderIn(std::string_view procLocks, dev_t device, ino_t inode);

// The same, read from locksPath now.
std::optional<long> flockHolder(dev_t device, ino_t inode, const std::string& locksPath = "/proc/locks");

}  // namespace platform
