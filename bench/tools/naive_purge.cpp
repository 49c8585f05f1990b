// Contestant C: the purge anyone would write first. One thread takes the same
// demand as ramsweep with malloc, writes every byte, and frees it.
//
//   naive_purge [--bytes N]     (default: the demand ramsweep would make now)
// Prints "demand_bytes=N release_s=S" on standard output.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tool_args.h"

int main(int argc, char** argv) {
    const auto demandBytes = bench::demandFromArgs(argc, argv);
    if (!demandBytes) {
        return 1;
    }
    const auto length = static_cast<std::size_t>(*demandBytes);
    auto* block = static_cast<unsigned char*>(std::malloc(length));
    if (block == nullptr && length != 0) {
        std::fprintf(stderr, "naive_purge: malloc of %zu bytes failed\n", length);
        return 1;
    }
    // Not zero: the compiler may turn malloc + memset(0) into calloc, which
    // would touch nothing.
    std::memset(block, 0x5a, length);
    // Keeps the stores: the block is read once before it is freed.
    volatile unsigned char last = length != 0 ? block[length - 1] : 0;
    (void)last;

    const auto releaseStart = std::chrono::steady_clock::now();
    std::free(block);
    const double releaseSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - releaseStart).count();
    std::printf("demand_bytes=%llu release_s=%.6f\n",
                static_cast<unsigned long long>(*demandBytes), releaseSeconds);
    return 0;
}
