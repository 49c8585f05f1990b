// Micro-benchmarks of the arena, so that a regression in the pressure purge's
// allocator shows: blocks handed out per second from several threads, the
// touch throughput of one worker's fill (its stretches marked lazily freeable
// behind it), and the release of a touched arena.
//
// Run inside a memory cgroup of about 2 GiB (run.sh --scenario micro does):
// no benchmark here takes more than 256 MiB of real memory at a time.
#include <benchmark/benchmark.h>

#include <sys/mman.h>

#include <atomic>
#include <cstring>

#include "ramsweep.h"

using namespace platform;

namespace {

constexpr std::size_t kPageBytes = 4096;
constexpr std::uint64_t kMiB = 1024 * 1024;

// Blocks are never touched here, so the reservation costs address space only.
constexpr std::uint64_t kHandOutReservationBytes = 1024 * kMiB;
// Fixed so that every thread's blocks fit the reservation whatever the count
// of threads: 4 threads x 8192 pages = 128 MiB.
constexpr benchmark::IterationCount kBlocksPerThread = 8192;

malloc_zone_t* sharedZone = nullptr;
std::atomic<std::uint64_t> refusedBlocks{0};

// One page per block, as the smallest block a worker could ask for: the cost
// is the arena's bookkeeping and its safety check, not the memory.
void BM_ArenaBlocksHandedOut(benchmark::State& state) {
    if (state.thread_index() == 0) {
        sharedZone = malloc_create_zone(kHandOutReservationBytes, 0);
        refusedBlocks = 0;
    }
    for (auto _ : state) {
        void* block = malloc_zone_calloc(sharedZone, 1, kPageBytes);
        if (block == nullptr) {
            refusedBlocks.fetch_add(1, std::memory_order_relaxed);
        }
        benchmark::DoNotOptimize(block);
    }
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0) {
        state.counters["refused"] = static_cast<double>(refusedBlocks.load());
        malloc_destroy_zone(sharedZone);
        sharedZone = nullptr;
    }
}
BENCHMARK(BM_ArenaBlocksHandedOut)
    ->Threads(1)
    ->Threads(2)
    ->Threads(4)
    ->Iterations(kBlocksPerThread)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true)
    ->UseRealTime();

// One worker's whole life on a block of the given size: priority, block,
// one byte per page. Creating and destroying the arena is left out of the time.
void BM_FillZonePages(benchmark::State& state) {
    const auto blockBytes = static_cast<std::uint64_t>(state.range(0)) * kMiB;
    for (auto _ : state) {
        state.PauseTiming();
        malloc_zone_t* zone = malloc_create_zone(blockBytes, 0);
        if (zone == nullptr) {
            state.SkipWithError("malloc_create_zone failed");
            break;
        }
        state.ResumeTiming();
        fillZonePages(ZoneAllocTask{zone, blockBytes / kPageBytes, kPageBytes});
        state.PauseTiming();
        malloc_destroy_zone(zone);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(blockBytes));
}
// Repeated: the first touch of memory that the VM host has taken back is many
// times slower than the rest, and the median shows the allocator, not the host.
BENCHMARK(BM_FillZonePages)
    ->Arg(16)
    ->Arg(256)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The arena's release alone: the destroy of an arena whose pages were all touched.
void BM_DestroyTouchedArena(benchmark::State& state) {
    const auto blockBytes = static_cast<std::uint64_t>(state.range(0)) * kMiB;
    for (auto _ : state) {
        state.PauseTiming();
        malloc_zone_t* zone = malloc_create_zone(blockBytes, 0);
        if (zone == nullptr) {
            state.SkipWithError("malloc_create_zone failed");
            break;
        }
        fillZonePages(ZoneAllocTask{zone, blockBytes / kPageBytes, kPageBytes});
        state.ResumeTiming();
        malloc_destroy_zone(zone);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(blockBytes));
}
BENCHMARK(BM_DestroyTouchedArena)->Arg(256)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
