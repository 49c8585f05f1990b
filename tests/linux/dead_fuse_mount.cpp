// A FUSE mount whose daemon never answers, for the flush tests.
#include "dead_fuse_mount.h"

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

namespace linux_test {

int mountDeadFuseInOwnNamespace(const std::string& target, bool overAFile, const std::string& subtype) {
    // Private from the root down: nothing mounted here propagates back.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        return errno;
    }
    // Left open and never read: the kernel's first request (INIT) stays
    // unanswered, and every later one waits behind it.
    const int fuse = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fuse < 0) {
        return errno;
    }
    const std::string options =
        "fd=" + std::to_string(fuse) + ",rootmode=" + (overAFile ? "100000" : "40000") + ",user_id=0,group_id=0";
    if (::mount("dead", target.c_str(), ("fuse." + subtype).c_str(), MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
        return errno;
    }
    return 0;
}

BesideADeadMount runBesideADeadMount(const std::string& folder, const std::function<int()>& work,
                                     unsigned hangSeconds) {
    constexpr int kNoFuse = 242;  // an exit code work is not expected to use
    BesideADeadMount outcome;
    const pid_t child = ::fork();
    if (child == 0) {
        if (mountDeadFuseInOwnNamespace(folder, false, "ramsweep-test") != 0) {
            ::_exit(kNoFuse);
        }
        ::signal(SIGALRM, SIG_DFL);
        ::alarm(hangSeconds);
        ::_exit(work());
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child) {
        return outcome;
    }
    outcome.noFuse = WIFEXITED(status) && WEXITSTATUS(status) == kNoFuse;
    outcome.hung = WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM;
    if (WIFEXITED(status) && !outcome.noFuse) {
        outcome.exitCode = WEXITSTATUS(status);
    }
    return outcome;
}

}  // namespace linux_test
