// The arena's two sizes: the system's page, and the 2 MiB stretch a
// transparent huge page covers, the largest page the kernel backs the arena
// with. Blocks start on a stretch, workers mark their pages a stretch at a
// time (at most), and the last stretch of a block comes in small pages.
#pragma once

#include <unistd.h>

#include <cstddef>

namespace platform {

inline constexpr std::size_t kHugePageBytes = std::size_t{2} << 20;

// sysconf's page size; 4096 where it has none to give.
inline std::size_t systemPageBytes() {
    const long bytes = ::sysconf(_SC_PAGESIZE);
    return bytes > 0 ? static_cast<std::size_t>(bytes) : 4096;
}

}  // namespace platform
