// A memory cgroup of the test's own, filled with what a scenario needs.
#include "filled_cgroup.h"

#include "page_cache.h"

namespace e2e {

// The integer division drops the fraction of a MiB before multiplying back: 0.7 of 256 MiB is
// 179.2 MiB and gives 179 MiB. A share below 1 MiB becomes 0.
std::uint64_t share(std::uint64_t limitBytes, double fraction) {
    return static_cast<std::uint64_t>(static_cast<double>(limitBytes) * fraction) / kMiB * kMiB;
}

FilledCgroup fillCgroup(std::uint64_t limitBytes, const Contents& contents) {
    FilledCgroup filled;
    // Without a group every other pointer stays null, so callers must test group, then failure,
    // before they use the rest.
    filled.group = test_support::MemoryCgroup::create(limitBytes, filled.whyNot);
    if (!filled.group) {
        return filled;
    }
    if (contents.cacheShare > 0) {
        filled.cache = std::make_unique<test_support::SparseFile>(share(limitBytes, contents.cacheShare));
        if (!readIntoPageCache(*filled.cache, *filled.group)) {
            filled.failure = "cannot read the cache file into the group";
            return filled;
        }
    }
    if (contents.holderShare > 0) {
        filled.holder = std::make_unique<MemoryHolder>(filled.group.get(), share(limitBytes, contents.holderShare));
        if (!filled.holder->ready()) {
            filled.failure = "holder: " + filled.holder->error();
            return filled;
        }
    }
    filled.scratch = std::make_unique<ScratchFolder>();
    filled.dropCaches = std::make_unique<DropCachesStandIn>(*filled.scratch);
    if (!filled.dropCaches->valid()) {
        filled.failure = "cannot make the drop_caches stand-in";
    }
    return filled;
}

}  // namespace e2e
