// Whether this process sees the kernel's own cgroup tree: one answer, read
// once by the discovery and used by everything after it.
#pragma once

#include <string>
#include <string_view>

namespace platform::memory {

enum class CgroupNamespace {
    initial,  // the kernel's initial cgroup namespace: the paths seen are the host's
    other,    // another namespace: the groups above its root are hidden
    // No answer (no proc/self/ns/cgroup: a kernel before 4.6, or a /proc that
    // is not the kernel's; a link that cannot be read or makes no sense).
    // Counted as not initial wherever it matters: taking it for the initial
    // namespace would let a run in a container take the host for its scope.
    unknown,
};

// From the text of the proc/self/ns/cgroup link, "cgroup:[4026531835]".
CgroupNamespace parseCgroupNamespaceLink(std::string_view link);

// procRoot's proc/self/ns/cgroup ("/" on a running system).
CgroupNamespace readCgroupNamespace(const std::string& procRoot);

}  // namespace platform::memory
