// What a byte of an arena block costs the process in memory once touched.
#pragma once

#include <cstdint>

namespace platform::memory {

// In eighths of a byte, so that the sanitizers' shares stay whole numbers.
// A plain build pays the byte itself. A sanitizer keeps shadow memory beside
// the program's own, faulted in as the program touches its pages, and it
// counts against the same machine or cgroup limit:
//   AddressSanitizer: one shadow byte per 8 bytes, so 9/8.
//   ThreadSanitizer: its shadow is 4 bytes per byte, paged in a shadow page
//   per touched page; writing one byte per page (all the pressure purge does)
//   costs 2 bytes per byte, every byte of a page up to 5. 3 covers the purge's
//   pattern with room; a caller that writes whole blocks would need 5.
// Sanitized builds exist only to run the tests, whose purges must stay inside
// their cgroups just the same.
inline constexpr std::uint64_t kPlainTouchCostEighths = 8;

#if defined(__SANITIZE_ADDRESS__)
inline constexpr std::uint64_t kTouchCostEighths = 9;
#elif defined(__SANITIZE_THREAD__)
inline constexpr std::uint64_t kTouchCostEighths = 24;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr std::uint64_t kTouchCostEighths = 9;
#elif __has_feature(thread_sanitizer)
inline constexpr std::uint64_t kTouchCostEighths = 24;
#else
inline constexpr std::uint64_t kTouchCostEighths = kPlainTouchCostEighths;
#endif
#else
inline constexpr std::uint64_t kTouchCostEighths = kPlainTouchCostEighths;
#endif

}  // namespace platform::memory
