// The byte count that ramsweep's pressure purge would demand at this moment,
// worked out by the system's own code (its snapshot and its demand rule), so
// that every contestant takes exactly what ramsweep would.
#pragma once

#include <cstdint>
#include <optional>

namespace bench {

// nullopt when the snapshot fails.
std::optional<std::uint64_t> currentDemandBytes();

}  // namespace bench
