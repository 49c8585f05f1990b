// syscall: the kernel purge call, done the Linux way.
//
// Linux has no purge system call, and on x86-64 the number 455 belongs to an
// unrelated call, so no number is ever handed to the kernel: 455 is carried
// out as flush-and-drop through drop_caches, every other number is unknown.
#include <errno.h>

#include "plugin/drop_caches.h"
#include "platform.h"

namespace platform {

namespace {
constexpr long kPurgeCallNumber = 455;
}

long syscall(long number) {
    if (number != kPurgeCallNumber) {
        errno = ENOSYS;
        return -1;
    }
    const int dropError = dropKernelCaches(KernelCaches::pageCache);
    if (dropError != 0) {
        // A system call reports a missing privilege as EPERM; drop_caches'
        // file mode reports it as EACCES.
        errno = dropError == EACCES ? EPERM : dropError;
        return -1;
    }
    return 0;
}

}  // namespace platform
