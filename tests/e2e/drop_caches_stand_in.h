// A file that stands in for /proc/sys/vm/drop_caches in a child's private
// mount namespace. A run as root with the plug-in then never drops the host's
// caches (other work on the machine would lose them), and the file shows
// whether the second way of the chain ran: the plug-in writes its value there.
#pragma once

#include <string>

#include "child_process.h"
#include "scratch_folder.h"

namespace e2e {

inline constexpr const char* kDropCachesPath = "/proc/sys/vm/drop_caches";

class DropCachesStandIn {
public:
    // Made in scratch, owned by root and writable by root only, like the real one.
    explicit DropCachesStandIn(test_support::ScratchFolder& scratch);

    bool valid() const { return !path_.empty(); }
    BindMount bindMount() const { return {path_, kDropCachesPath}; }

    // What was written to it; empty when nothing was.
    std::string writtenText() const;

private:
    std::string path_;
};

}  // namespace e2e
