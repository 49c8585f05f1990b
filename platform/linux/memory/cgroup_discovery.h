// Finding the memory cgroup that limits this process: the memory controller's
// mounts (/proc/self/mountinfo), this process's group on one of them
// (/proc/self/cgroup), and the walk from that group up to the mount's root.
//
// Where the group cannot be found for certain the discovery fails, and so does
// every reading built on it: counting the host instead would size a purge in a
// 1 GiB container to the whole machine.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "memory/cgroup_group_files.h"
#include "memory/cgroup_memory.h"
#include "memory/cgroup_namespace.h"
#include "memory/mount_choice.h"

namespace platform::memory {

enum class CgroupFinding {
    noCgroups,           // no /proc/self/cgroup: a kernel without cgroups; the host's counts apply
    noMemoryController,  // no memory controller mounted; the host's counts apply
    unlimited,           // the group was found and nothing from it up to the mount's root limits it
    limited,             // the group was found; `limiting` limits it
    // The failures (error is non-zero):
    viewAboveNamespace,     // the mounts show the tree above this cgroup namespace's root: the group has no name there
    notUnderAnyMount,       // the memory controller is mounted, but not the part of the tree that holds the group
    groupNotMounted,        // a group below the root, and no mount of its controller in sight (a chroot, a sandbox)
    groupDirectoryMissing,  // the mapped directory is not a cgroup (gone, or covered by a later mount)
    unreadable,             // a file could not be read, or made no sense
};

struct CgroupDiscovery {
    CgroupFinding finding = CgroupFinding::noCgroups;
    int error = 0;  // 0, ENOENT when the group cannot be found, or the errno (EINVAL: bad text) of failedPath
    CgroupVersion version = CgroupVersion::v1;
    std::string processPath;  // the group as /proc/self/cgroup names it
    std::string mountPoint;   // the mount the group was looked up in
    std::string mountRoot;    // the group that mount shows (its mountinfo root field)
    std::string groupDirectory;
    std::string failedPath;                  // the file behind an unreadable finding
    std::optional<LimitingCgroup> limiting;  // set exactly when finding is limited
    // Every limit file from the group up to the mount's root, as the walk read
    // it: a later look that finds one changed knows the limits moved.
    std::vector<LimitFileText> pathLimitFiles;
    // /proc/self/cgroup as read: a later look that finds it changed knows the
    // process was moved to another group.
    std::string processCgroupsText;
    // Whether the cgroup paths seen are the kernel's own (cgroup_namespace.h),
    // read before anything else.
    CgroupNamespace cgroupNamespace = CgroupNamespace::unknown;
    // /proc/self/cgroup was read and names the root group on every line; false
    // where it could not be read or made no sense.
    bool rootGroup = false;
    // The groups above the highest one in sight are hidden: this process is
    // in a cgroup namespace not known to be the kernel's initial one, or the mount
    // shows only part of the tree (its root is not "/"). A limit up there
    // binds all the same: v1 shows the least of them in memory.stat
    // (hierarchical_memory_limit), v2 nothing at all.
    bool parentsHidden = false;
    // v1 with parentsHidden: the group's hierarchical_memory_limit (none: no limit up to the hierarchy's root).
    std::optional<std::uint64_t> hierarchicalLimitBytes;
    std::string topDirectory;        // the mount root's directory: the highest group in sight
    std::string coveringMountPoint;  // groupDirectoryMissing: the later mount that covers the group's path
};

// Whether the reading cannot know the limit that binds: a v2 group below
// groups it cannot see, whatever limit is in sight (a container's 8 GiB
// below a hidden 1 GiB slice). What is in sight, a limit or the host's
// counts, is then only an upper bound, and the run watches the top group's
// memory.pressure for a limit up there reclaiming (memory_watch.h). On v1,
// hierarchical_memory_limit shows that limit's size whether it is in sight or
// not (not its usage: readLimitAboveTheMount).
bool limitAboveUnknown(const CgroupDiscovery& discovery);

// Whether a limit on the groups above the view may bind, so that the room
// the reading gives is only an upper bound: limitAboveUnknown on v2; on v1
// below hidden groups wherever some limit is set on the way up
// (hierarchical_memory_limit), since a hidden parent's room beside its other
// groups is unknown, not its limit less this group's usage. The watch looks
// for that limit reclaiming (memory_watch.h); empty where none may bind, else
// one line for a person saying why the room is unknown.
std::string whyTheRoomIsUnknown(const CgroupDiscovery& discovery);

// Reads procRoot's proc/self/cgroup and proc/self/mountinfo and the cgroup
// files under filesystemRoot + each mount point ("/" on a running system;
// tests point both at a fixture tree).
// The controller: v1 where /proc/self/cgroup has a "memory" line, else v2 when
// a cgroup2 mount offers memory (its cgroup.controllers).
// The mount: of those that show the process's group, the one whose root is
// highest, so that the walk sees the most ancestors (mount_choice.h). A group
// below the root with no mount of its controller in sight fails (ENOENT): its
// limit is unknown, not absent; so does the root of a cgroup namespace not
// known to be the initial one (procRoot's proc/self/ns/cgroup, whose absence
// or junk is no answer: cgroup_namespace.h), which is no root group of the
// kernel's, and a process whose other controllers' groups are not the root. So does
// a group's path that a later mount covers (mount_choice.h's coveringMount).
// The walk: from the group up to the mount's root; a group's limit is v1's
// memory.limit_in_bytes, or v2's lower of memory.high and memory.max. Of the
// limited groups it takes the one with the least safe headroom
// (safeCgroupBytes), the nearest on a tie: a limit higher up that siblings
// have nearly used up binds before the process's own. On v1, a
// hierarchical_memory_limit below every limit in sight is set above the
// mount's root: it counts as the top group's limit, with the top group's
// usage, which is all of that limit's usage the process can see (the room it
// gives is an upper bound).
CgroupDiscovery discoverMemoryCgroup(const std::string& procRoot, const std::string& filesystemRoot);

// One line for a person: which group limits the process and how it was found,
// or why none does or none could be found.
std::string describeDiscovery(const CgroupDiscovery& discovery);

}  // namespace platform::memory
