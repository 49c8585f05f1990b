// A memory cgroup's page cache filled from a sparse file.
#include "page_cache.h"

#include <sys/stat.h>

#include "cgroup_child.h"

namespace e2e {

bool readIntoPageCache(const test_support::SparseFile& file, const test_support::MemoryCgroup& group) {
    struct stat status {};
    // An invalid file or a failed stat returns here, before a child is started.
    if (!file.valid() || ::stat(file.path().c_str(), &status) != 0) {
        return false;
    }
    const auto expectedBytes = static_cast<std::int64_t>(status.st_size);
    // The count read must equal the size stat gave beforehand, so a read that stops early fails
    // instead of leaving less cache than expected.
    const auto outcome = test_support::runInCgroup(group, [&file, expectedBytes]() -> std::string {
        return file.readAll() == expectedBytes ? "" : "short read of " + file.path();
    });
    return outcome.passed();
}

}  // namespace e2e
