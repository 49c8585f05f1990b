// The plug-in links this file too: it needs nothing of the platform layer.
#include "plugin/drop_caches.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include "io/unique_fd.h"
#include "plugin/file_system_flush.h"

namespace platform {

int dropKernelCaches(KernelCaches caches, const char* dropCachesPath) {
    // Opened for writing first: the kernel checks the right to write at open,
    // so a caller without it fails here, before the flush below, which
    // flushes every file system of the mount namespace for a drop that would
    // then be refused.
    io::UniqueFd fd;
    do {
        fd.reset(::open(dropCachesPath, O_WRONLY | O_CLOEXEC));
    } while (!fd && errno == EINTR);
    if (!fd) {
        return errno;
    }

    // drop_caches frees only clean pages: dirty ones must reach the disk
    // first. Not sync(), which waits on every file system of the machine,
    // a network one whose server is gone for ever: such file systems keep
    // their dirty pages (file_system_flush.h).
    flushFileSystems();

    const char value = static_cast<char>(caches);
    ssize_t written = -1;
    do {
        // The kernel drops the caches inside this write and returns when done.
        written = ::write(fd.get(), &value, 1);
    } while (written < 0 && errno == EINTR);
    const int writeError = written == 1 ? 0 : (written < 0 ? errno : EIO);

    const int closeResult = fd.reset();
    if (writeError != 0) {
        return writeError;
    }
    return closeResult == 0 ? 0 : errno;
}

}  // namespace platform
