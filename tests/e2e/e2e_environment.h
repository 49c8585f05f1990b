// What the end-to-end tests know about the build that made them.
#pragma once

#include <unistd.h>

#include <cstdint>

#include "scratch_folder.h"
#include "sizes.h"

namespace e2e {

// The built binary and its plug-in (compile definitions from CMake).
inline constexpr const char* kRamsweepPath = RAMSWEEP_E2E_BINARY;
inline constexpr const char* kPlugInPath = RAMSWEEP_E2E_PLUGIN;

// ASan and TSan reserve terabytes of address space for their shadow memory,
// so a binary built with them cannot start under a small RLIMIT_AS, and
// valgrind cannot run it at all.
#ifdef RAMSWEEP_E2E_SANITIZED
inline constexpr bool kBuiltWithSanitizers = true;
#else
inline constexpr bool kBuiltWithSanitizers = false;
#endif

using test_support::kGiB;
using test_support::kMiB;
using test_support::ScratchFolder;

// ThreadSanitizer's shadow makes each byte that ramsweep touches cost three,
// and the arena counts it so: a purge under it takes only about a third of
// what it takes in a plain build, and evicts correspondingly less cache.
#ifdef __SANITIZE_THREAD__
inline constexpr bool kPurgeShrunkByShadow = true;
#else
inline constexpr bool kPurgeShrunkByShadow = false;
#endif

inline bool runningAsRoot() {
    return ::geteuid() == 0;
}

}  // namespace e2e
