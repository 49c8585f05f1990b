// A plain file bound over /proc/sys/vm/drop_caches in a child's mount
// namespace.
#include "drop_caches_stand_in.h"

#include <sys/stat.h>

#include <fstream>
#include <iterator>

namespace e2e {

DropCachesStandIn::DropCachesStandIn(test_support::ScratchFolder& scratch) {
    path_ = scratch.write("drop_caches", "");
    if (!path_.empty() && ::chmod(path_.c_str(), 0200) != 0) {
        path_.clear();
    }
}

std::string DropCachesStandIn::writtenText() const {
    std::ifstream stream(path_, std::ios::binary);
    return {std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>()};
}

}  // namespace e2e
