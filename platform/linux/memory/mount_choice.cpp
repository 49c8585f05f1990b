// The choice of the memory controller's mount that shows this process's group.
#include "memory/mount_choice.h"

#include <algorithm>
#include <cerrno>

#include "memory/file_text.h"
#include "memory/text_fields.h"

namespace platform::memory {

namespace {
// A mount root that lies outside the reader's cgroup namespace is written with ".." components, as
// in "/../..". Whole components are compared, so a group merely named "a..b" does not count.
bool showsAboveNamespaceRoot(std::string_view mountRoot) {
    const auto components = pathComponents(mountRoot);
    return std::find(components.begin(), components.end(), "..") != components.end();
}

// Whether a cgroup2 mount offers memory (hybrid's "unified" does not).
bool offersMemory(const std::string& mountDir, FileProblem& problem) {
    const std::string path = joinPath(mountDir, "cgroup.controllers");
    const FileText controllers = readFileText(path);
    // ENOTDIR: the mount point is a file. systemd bind-mounts a unit's own
    // memory.pressure over itself under ProtectControlGroups=, and such a
    // mount shows no tree of groups at all.
    if (controllers.error == ENOENT || controllers.error == ENOTDIR) {
        return false;
    }
    // Any other error leaves open whether memory is on offer, so it goes out through problem. The
    // caller tells this false from the plain one by problem being set.
    if (controllers.error != 0) {
        problem = {controllers.error, path};
        return false;
    }
    const std::string_view firstLine = std::string_view(controllers.text).substr(0, controllers.text.find('\n'));
    const auto names = text::fields(firstLine);
    return std::find(names.begin(), names.end(), "memory") != names.end();
}
}  // namespace

// The views point into the string behind path, which must outlive them. "/a//b/" gives "a" and
// "b"; "/" and "" give none.
std::vector<std::string_view> pathComponents(std::string_view path) {
    std::vector<std::string_view> components;
    std::size_t pos = 0;
    while (pos < path.size()) {
        const std::size_t end = std::min(path.find('/', pos), path.size());
        if (end > pos) {
            components.push_back(path.substr(pos, end - pos));
        }
        pos = end + 1;
    }
    return components;
}

// Matching goes by whole components, so "/ab" is not under "/a". "/a/b/c" under "/a" gives "b/c",
// and a root of "/" has no components and so is a prefix of every path.
std::optional<std::string> groupPathUnderMount(std::string_view processPath, std::string_view mountRoot) {
    const auto group = pathComponents(processPath);
    const auto root = pathComponents(mountRoot);
    // The size test must come first: std::equal walks the whole of root and would otherwise read
    // past the end of a shorter group.
    if (root.size() > group.size() || !std::equal(root.begin(), root.end(), group.begin())) {
        return std::nullopt;
    }
    std::string below;
    for (std::size_t i = root.size(); i < group.size(); ++i) {
        // Joined to the mount point, such a component would lead out of the group's directory.
        // Only the part below the root is tested: "/../x" under the root "/../x" still gives "".
        if (group[i] == ".." || group[i] == ".") {
            return std::nullopt;
        }
        below += below.empty() ? "" : "/";
        below += group[i];
    }
    return below;
}

std::optional<std::string> coveringMount(const MountTable& table, const CgroupMount& chosen,
                                         std::string_view relativePath, std::string_view processPath) {
    std::vector<std::string_view> groupPath = pathComponents(chosen.mountPoint);
    const auto below = pathComponents(relativePath);
    groupPath.insert(groupPath.end(), below.begin(), below.end());
    const auto process = pathComponents(processPath);
    for (std::size_t line = chosen.tableLine + 1; line < table.mountPoints.size(); ++line) {
        const std::string& mountPoint = table.mountPoints[line];
        // An empty mount point has no components and would pass the prefix test below as covering
        // every path.
        if (mountPoint.empty()) {
            continue;
        }
        const auto over = pathComponents(mountPoint);
        if (over.size() > groupPath.size() || !std::equal(over.begin(), over.end(), groupPath.begin())) {
            continue;  // elsewhere, or below the group's directory (a file bound over itself)
        }
        const auto sameGroup = [&](const CgroupMount& mount) {
            if (mount.tableLine != line || mount.version != chosen.version) {
                return false;
            }
            // The group that the later mount shows at this path is its root plus what remains of
            // the path below its mount point. With the group at /sys/fs/cgroup/a/b and a later
            // mount on /sys/fs/cgroup/a, a root of "/a" shows "/a/b", the process's own group; a
            // root of "/x" shows "/x/b", and the mount covers it.
            std::vector<std::string_view> shown = pathComponents(mount.root);
            shown.insert(shown.end(), groupPath.begin() + static_cast<std::ptrdiff_t>(over.size()), groupPath.end());
            return shown == process;
        };
        // A later mount with no entry in memoryMounts, such as a tmpfs, matches nothing here and
        // so counts as covering.
        if (std::none_of(table.memoryMounts.begin(), table.memoryMounts.end(), sameGroup)) {
            return mountPoint;
        }
    }
    return std::nullopt;
}

MountChoice chooseMount(const std::vector<CgroupMount>& mounts, CgroupVersion version, std::string_view processPath,
                        const std::string& filesystemRoot) {
    MountChoice choice;
    bool anyOfVersion = false;
    bool anyOffering = false;
    bool anyAboveNamespace = false;
    const CgroupMount* chosen = nullptr;
    for (const CgroupMount& mount : mounts) {
        if (mount.version != version) {
            continue;
        }
        anyOfVersion = true;
        if (version == CgroupVersion::v2 && !offersMemory(joinPath(filesystemRoot, mount.mountPoint), choice.problem)) {
            // One unreadable mount fails the whole choice, even where an earlier one already
            // fitted, since this one might have had the higher root.
            if (choice.problem) {
                choice.outcome = MountChoice::Outcome::failed;
                return choice;
            }
            continue;
        }
        anyOffering = true;
        anyAboveNamespace = anyAboveNamespace || showsAboveNamespaceRoot(mount.root);
        const auto below = groupPathUnderMount(processPath, mount.root);
        // Fewer root components means a higher root. For the process path "/a/b/c", a mount with
        // root "/a" replaces one with root "/a/b", and relativePath goes from "c" to "b/c". On a
        // tie the earlier mount stays.
        if (below && (!chosen || pathComponents(mount.root).size() < pathComponents(chosen->root).size())) {
            chosen = &mount;
            choice.relativePath = *below;
        }
    }
    if (!anyOfVersion) {
        choice.outcome = MountChoice::Outcome::noMount;
    } else if (!anyOffering) {
        choice.outcome = MountChoice::Outcome::noMemoryOnOffer;
    } else if (!chosen) {
        choice.outcome =
            anyAboveNamespace ? MountChoice::Outcome::aboveNamespace : MountChoice::Outcome::notUnderAnyMount;
    } else {
        choice.outcome = MountChoice::Outcome::chosen;
        choice.mount = *chosen;
    }
    return choice;
}

}  // namespace platform::memory
