// Sizes in bytes, for every test.
#pragma once

#include <cstdint>

namespace test_support {

inline constexpr std::uint64_t kKiB = 1024;
inline constexpr std::uint64_t kMiB = 1024 * kKiB;
inline constexpr std::uint64_t kGiB = 1024 * kMiB;

}  // namespace test_support
