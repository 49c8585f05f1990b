// Which file systems the flush before a drop or a group reclaim opens: never
// one where it could wait for ever (a network or FUSE file system) or set
// something off (an automount point), nor one reached through such a file
// system.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "plugin/file_system_flush.h"

namespace {

using platform::MountedFileSystem;

TEST(FileSystemFlush, ReadsTheMountPointAndTypeOfEachLine) {
    const std::string mountinfo =
        "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
        "23 22 0:21 / /proc rw - proc proc rw\n"
        "24 22 0:30 / /mnt/with\\040space rw - tmpfs tmpfs rw\n"
        "25 22 0:31 / /bad\\9 rw - tmpfs tmpfs rw\n"
        // Optional fields of any number, and an empty source.
        "26 22 0:40 / /home/u/remote rw,nosuid shared:7 master:3 - fuse.sshfs  rw,user_id=1000\n"
        "27 22 0:41 / /net rw - autofs systemd-1 rw,fd=40\n"
        "28 22 0:42 / /no-separator rw ext4 /dev/sdb rw\n"
        "29 22 0:43 / relative rw - ext4 /dev/sdc rw\n"
        "cut short\n"
        "\n"
        "30 22 0:44 / /last rw - nfs4 server:/export rw";  // cut short: no newline
    const std::vector<MountedFileSystem> mounts = platform::mountedFileSystemsOf(mountinfo);
    std::vector<std::string> seen;
    for (const MountedFileSystem& mount : mounts) {
        seen.push_back(mount.mountPoint + " " + mount.type);
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"/ ext4", "/proc proc", "/mnt/with space tmpfs",
                                              "/home/u/remote fuse.sshfs", "/net autofs"}));
}

TEST(FileSystemFlush, PassesOverNetworkFuseAndAutomountFileSystems) {
    for (const char* type : {"ext4", "xfs", "btrfs", "vfat", "tmpfs", "overlay", "proc", "zfs", "f2fs", "nfsd"}) {
        EXPECT_TRUE(platform::flushableType(type)) << type;
    }
    for (const char* type :
         {"autofs", "nfs", "nfs4", "cifs", "smb3", "smbfs", "ceph", "9p", "afs", "glusterfs", "lustre", "gfs2", "ocfs2",
          "virtiofs", "fuse", "fuseblk", "fuse.sshfs", "fuse.fuse-overlayfs", "fuse.gvfsd-fuse"}) {
        EXPECT_FALSE(platform::flushableType(type)) << type;
    }
}

// A path to a mount point goes through every file system mounted above it: a
// lookup in a network or FUSE one may wait on its server or daemon too.
TEST(FileSystemFlush, OpensNoMountPointReachedThroughAnUnflushableOne) {
    struct Row {
        const char* name;
        std::vector<MountedFileSystem> mounts;
        std::vector<std::string> flushed;
    };
    const Row rows[] = {
        {"local mounts only", {{"/", "ext4"}, {"/home", "xfs"}, {"/boot", "vfat"}}, {"/", "/home", "/boot"}},
        {"a disk mounted inside a network share",
         {{"/", "ext4"}, {"/srv/share", "nfs4"}, {"/srv/share/disk", "ext4"}, {"/srv/shared", "ext4"}},
         {"/", "/srv/shared"}},
        {"automounted shares below an automount point",
         {{"/", "ext4"}, {"/net", "autofs"}, {"/net/host/export", "nfs"}, {"/data", "btrfs"}},
         {"/", "/data"}},
        {"a container on a FUSE root", {{"/", "fuse.fuse-overlayfs"}, {"/data", "ext4"}, {"/proc", "proc"}}, {}},
        {"a network file system mounted over a local one", {{"/", "ext4"}, {"/mnt", "ext4"}, {"/mnt", "cifs"}}, {"/"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(platform::flushableMountPoints(row.mounts), row.flushed);
    }
}

}  // namespace
