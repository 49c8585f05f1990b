// A memory cgroup of the test's own, filled with what a scenario needs before
// ramsweep starts in it: page cache, another process's anonymous memory, and
// the drop_caches stand-in that ramsweep's runs in it see.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "drop_caches_stand_in.h"
#include "e2e_environment.h"
#include "memory_cgroup.h"
#include "memory_holder.h"
#include "sparse_file.h"

namespace e2e {

// What the cgroup holds besides ramsweep when it starts.
struct Contents {
    const char* name;
    double cacheShare;   // of the limit, read into the page cache
    double holderShare;  // of the limit, held in anonymous memory by another process
};

// A fraction of the limit, in whole MiB.
std::uint64_t share(std::uint64_t limitBytes, double fraction);

// A cgroup filled with the given contents, and the drop_caches stand-in that
// ramsweep's runs in it see; the holder and the cache file live as long as
// this object.
struct FilledCgroup {
    std::unique_ptr<test_support::MemoryCgroup> group;
    std::unique_ptr<test_support::SparseFile> cache;
    std::unique_ptr<MemoryHolder> holder;
    std::unique_ptr<ScratchFolder> scratch;
    std::unique_ptr<DropCachesStandIn> dropCaches;
    std::string whyNot;   // why there is no group: the test skips
    std::string failure;  // why the contents or the stand-in could not be put in: the test fails
};

// The group, or null with whyNot set (the test skips); failure says what could
// not be put in (the test fails).
FilledCgroup fillCgroup(std::uint64_t limitBytes, const Contents& contents);

}  // namespace e2e
