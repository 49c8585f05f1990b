// A process of the guest that holds anonymous memory while ramsweep runs
// beside it. Built static: the guest has no C++ runtime of its own for it.
//
//   vm_holder MIB READY_FILE
//
// Maps MIB MiB, writes a pattern into every 64-bit word (every page is then
// really backed), creates READY_FILE, and waits. On SIGUSR1 it reads every
// word back and exits 0 when all are intact, 1 when one is torn (printing
// the first), 2 on a usage or setup error. Killed by the OOM killer, it ends
// by SIGKILL, which the waiting shell sees as status 137.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

// Different in every word and in every run's position, so a page that came
// back zeroed or from another page cannot pass.
std::uint64_t patternWord(std::uint64_t index) {
    return (index + 1) * 0x9E3779B97F4A7C15ull ^ 0x5DEECE66Dull;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: vm_holder MIB READY_FILE\n");
        return 2;
    }
    const std::uint64_t sizeMiB = std::strtoull(argv[1], nullptr, 10);
    const std::uint64_t sizeBytes = sizeMiB << 20;
    const std::uint64_t wordCount = sizeBytes / sizeof(std::uint64_t);

    // SIGUSR1 is blocked before anything else, so a request that comes
    // early waits in the queue instead of killing the holder.
    sigset_t verifyRequest;
    sigemptyset(&verifyRequest);
    sigaddset(&verifyRequest, SIGUSR1);
    sigprocmask(SIG_BLOCK, &verifyRequest, nullptr);

    void* mapping = ::mmap(nullptr, sizeBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapping == MAP_FAILED) {
        std::perror("vm_holder: mmap");
        return 2;
    }
    auto* words = static_cast<std::uint64_t*>(mapping);
    for (std::uint64_t i = 0; i < wordCount; ++i) {
        words[i] = patternWord(i);
    }

    const int ready = ::open(argv[2], O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
    if (ready < 0) {
        std::perror("vm_holder: ready file");
        return 2;
    }
    ::close(ready);

    int signal = 0;
    sigwait(&verifyRequest, &signal);

    for (std::uint64_t i = 0; i < wordCount; ++i) {
        if (words[i] != patternWord(i)) {
            std::printf("vm_holder: word %llu of %llu MiB torn\n", static_cast<unsigned long long>(i),
                        static_cast<unsigned long long>(sizeMiB));
            return 1;
        }
    }
    return 0;
}
