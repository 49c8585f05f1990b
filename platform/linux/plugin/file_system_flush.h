// Flushing dirty data to disk one file system at a time, passing over those
// where a flush can wait for ever or set something off.
//
// sync() flushes every file system of the machine and waits on each: a
// network file system whose server is gone, or a FUSE one whose daemon no
// longer answers, holds it for ever. Opening a mount point to flush it alone
// (syncfs) reaches into that file system too, and on an automount point
// mounts what it stands for. So the flush opens only mount points that no
// such file system lies on the way to, and flushes each of those once.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace platform {

// One line of /proc/self/mountinfo: where, and what file system.
struct MountedFileSystem {
    std::string mountPoint;  // octal escapes undone
    std::string type;        // the field after the " - " separator, "fuse.sshfs" for FUSE subtypes
};

// The mounts of a mountinfo text, in its order. A line without a newline (a
// read cut short), without the separator or with a bad mount point is left
// out: a mount that cannot be told is never flushed.
std::vector<MountedFileSystem> mountedFileSystemsOf(std::string_view mountinfo);

// Whether a file system of this type can be opened and flushed without a
// wait on something outside this machine's kernel: false for automount points
// (autofs), for network and cluster file systems (NFS, SMB, Ceph, 9p, ...),
// and for FUSE in every form (fuse, fuseblk, fuse.*, and virtiofs).
bool flushableType(std::string_view type);

// The mount points a flush opens: those of a flushable type with no
// unflushable mount at or above them (a path through an unflushable file
// system can wait on it), in mountinfo order.
std::vector<std::string> flushableMountPoints(const std::vector<MountedFileSystem>& mounts);

// syncfs on each flushable file system of this process's mount namespace
// (procRoot's proc/self/mountinfo), once per device. In a container these are
// the container's own mounts; on the host every mount. A mount point that is
// not a folder (a bind-mounted file) is passed over: its file system is
// flushed only where it is mounted as a folder too.
void flushFileSystems(const std::string& procRoot = "/");

}  // namespace platform
