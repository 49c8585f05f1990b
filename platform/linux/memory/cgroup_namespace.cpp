/*
 * Reads the link that names this process's cgroup namespace and sorts its inode into initial,
 * other or unknown. readCgroupNamespace fetches the text and hands it to parseCgroupNamespaceLink,
 * which touches no file; a failure in either gives unknown.
 */
#include "memory/cgroup_namespace.h"

#include <unistd.h>

#include "memory/file_text.h"
#include "memory/text_fields.h"

namespace platform::memory {

namespace {
// The kernel numbers its initial namespaces with fixed inodes
// (include/linux/proc_ns.h): PROC_CGROUP_INIT_INO, which the link names.
constexpr std::uint64_t kInitialCgroupNamespaceInode = 0xEFFFFFFBu;
}  // namespace

CgroupNamespace parseCgroupNamespaceLink(std::string_view link) {
    constexpr std::string_view kOpen = "cgroup:[";
    if (!link.starts_with(kOpen) || !link.ends_with(']')) {
        return CgroupNamespace::unknown;
    }
    const auto inode = text::parseDecimal(link.substr(kOpen.size(), link.size() - kOpen.size() - 1));
    if (!inode) {
        return CgroupNamespace::unknown;
    }
    return *inode == kInitialCgroupNamespaceInode ? CgroupNamespace::initial : CgroupNamespace::other;
}

CgroupNamespace readCgroupNamespace(const std::string& procRoot) {
    char link[64];
    const ssize_t length = ::readlink(joinPath(procRoot, "proc/self/ns/cgroup").c_str(), link, sizeof link);
    // readlink adds no terminating zero and cuts a long target silently, so a full buffer may hold
    // a truncated name and counts as unknown.
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof link) {
        return CgroupNamespace::unknown;
    }
    return parseCgroupNamespaceLink(std::string_view(link, static_cast<std::size_t>(length)));
}

}  // namespace platform::memory
