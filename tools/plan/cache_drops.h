// The machine's count of drop_caches writes (/proc/vmstat's drop_pagecache),
// which says whether anybody dropped the host's cache while a run went on.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace plan {

// The drop_pagecache count in the text of /proc/vmstat: a line of its own,
// "drop_pagecache N" with N decimal digits alone. nullopt where the line is
// missing or its value is not a count (empty, signed, junk after it, beyond
// 64 bits): a value read wrong would blame the run for another's drop.
std::optional<std::uint64_t> parseCacheDrops(std::string_view vmstatText);

// The same count read from the file at vmstatPath; nullopt when it cannot be
// read.
std::optional<std::uint64_t> readCacheDrops(const std::string& vmstatPath = "/proc/vmstat");

// The writes between two readings of the count, if both worked; a count that
// went back is no reading either.
std::optional<std::uint64_t> dropsBetween(std::optional<std::uint64_t> before, std::optional<std::uint64_t> after);

}  // namespace plan
