// Which of the memory controller's mounts shows this process's group, and
// where the group lies below it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "memory/cgroup_group_files.h"
#include "memory/cgroup_memory.h"

namespace platform::memory {

struct MountChoice {
    enum class Outcome {
        chosen,          // mount and relativePath are set
        noMount,         // the controller has no mount of this version in sight
        noMemoryOnOffer, // cgroup2 mounts, none offering memory: the controller is not in use
        aboveNamespace,  // the mounts show the tree above this cgroup namespace's root
        notUnderAnyMount,
        failed,          // problem is set
    };
    Outcome outcome = Outcome::noMount;
    CgroupMount mount;
    std::string relativePath;  // the group below the mount's root ("" for the root itself)
    FileProblem problem;
};

// Of the mounts of `version` that show processPath (v2: only those whose
// cgroup.controllers offers memory), the one whose root is highest, so that
// the walk up from the group sees the most ancestors.
MountChoice chooseMount(const std::vector<CgroupMount>& mounts, CgroupVersion version, std::string_view processPath,
                        const std::string& filesystemRoot);

// Whether a mount later in the table than `chosen` covers the group's
// directory (chosen's mount point + relativePath) or a folder on the way to
// it: then that path leads into whatever the later mount shows (another
// group's directory bound over it, a tmpfs over the cgroup tree), not to the
// group. A later mount of the controller that shows the process's own group
// at that path (the group's directory bound over itself) covers nothing.
// The covering mount's mount point, or nullopt.
std::optional<std::string> coveringMount(const MountTable& table, const CgroupMount& chosen,
                                         std::string_view relativePath, std::string_view processPath);

// The components of a '/'-separated path, empty ones left out.
std::vector<std::string_view> pathComponents(std::string_view path);

// Where a group lies under a mount, both paths as the kernel writes them from
// the cgroup namespace root: the group's path below the mount's root ("" for
// the root itself), or nullopt when the mount does not show that group.
std::optional<std::string> groupPathUnderMount(std::string_view processPath, std::string_view mountRoot);

}  // namespace platform::memory
