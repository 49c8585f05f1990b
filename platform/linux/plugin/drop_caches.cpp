// Plain system calls only: the plug-in links this file too and should need
// nothing beyond libc.
#include "plugin/drop_caches.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include "io/unique_fd.h"

namespace platform {

int dropKernelCaches(KernelCaches caches, const char* dropCachesPath) {
    // Opened for writing first: the kernel checks the right to write at open,
    // so a caller without it fails here, before the flush below, which would
    // flush every file system of the machine (and may hang on a stuck network
    // mount) for a drop that is then refused.
    io::UniqueFd fd;
    do {
        fd.reset(::open(dropCachesPath, O_WRONLY | O_CLOEXEC));
    } while (!fd && errno == EINTR);
    if (!fd) {
        return errno;
    }

    // drop_caches frees only clean pages: dirty ones must reach the disk first.
    ::sync();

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
