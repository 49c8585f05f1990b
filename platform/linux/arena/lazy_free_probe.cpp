// The probe of lazy freeing on a page of its own, and the arena's policy over it (lazy_free_probe.h).
#include "arena/lazy_free_probe.h"

#include <sys/mman.h>
#include <unistd.h>

#include "arena/page_sizes.h"

namespace platform {

namespace {
// A page freed at once and a page reclaimed in the moment between the advice
// and the look read the same; reclaim taking one fresh page this many times
// in a row does not happen.
constexpr int kAttempts = 3;
constexpr unsigned char kWritten = 0x5A;

LazyFreeSupport probeWithTheKernel() {
    return probeLazyFree();
}

LazyFreeProbe gArenaProbe = probeWithTheKernel;

}  // namespace

int adviseLazyFree(void* start, std::size_t bytes) {
    return ::madvise(start, bytes, MADV_FREE);
}

LazyFreeSupport probeLazyFree(LazyFreeAdvice advise) {
    const std::size_t bytes = systemPageBytes();
    void* page = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED) {
        return LazyFreeSupport::refused;  // no page to try it on: nothing shows it works
    }
    auto* byte = static_cast<volatile unsigned char*>(page);
    LazyFreeSupport support = LazyFreeSupport::immediate;
    for (int attempt = 0; attempt < kAttempts && support == LazyFreeSupport::immediate; ++attempt) {
        *byte = kWritten;
        if (advise(page, bytes) != 0) {
            support = LazyFreeSupport::refused;
        } else if (*byte == kWritten) {
            support = LazyFreeSupport::lazy;
        }
    }
    ::munmap(page, bytes);
    return support;
}

LazyFreeSupport arenaLazyFreeSupport() {
    return gArenaProbe();
}

ScopedLazyFreeProbe::ScopedLazyFreeProbe(LazyFreeProbe probe) noexcept : previous_(gArenaProbe) {
    gArenaProbe = probe;
}

ScopedLazyFreeProbe::~ScopedLazyFreeProbe() {
    gArenaProbe = previous_;
}

}  // namespace platform
