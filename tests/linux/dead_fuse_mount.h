// A FUSE file system whose daemon never answers: every request to it waits
// until the caller is killed, as on a mount whose daemon hangs. A flush or a
// lock that touches it would hang a run for ever.
#pragma once

#include <functional>
#include <string>

namespace linux_test {

// In the calling process, which must be single-threaded (a forked child):
// a private mount namespace of its own, so that the machine never sees what
// is mounted, then a FUSE mount of type "fuse.<subtype>" at target whose
// daemon never reads a request. overAFile mounts it over a regular file, else
// over a folder. The connection stays open until the process exits.
// 0, or the errno of the step that failed (EPERM without root, ENOENT
// without /dev/fuse, ENODEV without FUSE in the kernel).
int mountDeadFuseInOwnNamespace(const std::string& target, bool overAFile, const std::string& subtype);

// How work ended in a child beside such a mount.
struct BesideADeadMount {
    bool noFuse = false;  // the mount could not be made here
    bool hung = false;    // the alarm ended it
    int exitCode = -1;    // what work returned, when it returned
};

// Forks a child that mounts a dead FUSE file system over the folder (in its
// own mount namespace), then runs work under an alarm of hangSeconds: a
// child that hangs on the mount is ended by it. work's result is the child's
// exit code (0 to 255).
BesideADeadMount runBesideADeadMount(const std::string& folder, const std::function<int()>& work, unsigned hangSeconds);

}  // namespace linux_test
