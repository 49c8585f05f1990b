// Contestants F and S, the floor and the safe floor, and the mapping-policy
// probe: maps the demand by one policy, has the threads write one byte per
// 4096-byte page (S: marking each 2 MiB stretch they finish lazily freeable
// right behind them), and unmaps.
//
//   touch_probe [--policy 4k|huge|populate|populate-huge] [--threads N] [--bytes N]
//               [--net none|lazy-free]
// Defaults: huge, 2 threads, the demand ramsweep would make now, no net.
// Prints "demand_bytes=N map_s=S touch_s=S release_s=S" on standard output.
#include <cstdio>
#include <cstdlib>

#include "page_touch.h"
#include "tool_args.h"

int main(int argc, char** argv) {
    const std::string policyName = bench::flagValue(argc, argv, "--policy").value_or("huge");
    const auto policy = bench::parseMappingPolicy(policyName);
    if (!policy) {
        std::fprintf(stderr, "touch_probe: unknown policy %s\n", policyName.c_str());
        return 2;
    }
    const std::string netName = bench::flagValue(argc, argv, "--net").value_or("none");
    const auto net = bench::parseTouchNet(netName);
    if (!net) {
        std::fprintf(stderr, "touch_probe: unknown net %s\n", netName.c_str());
        return 2;
    }
    const auto threadCount = static_cast<unsigned>(
        std::strtoul(bench::flagValue(argc, argv, "--threads").value_or("2").c_str(), nullptr, 10));
    const auto demandBytes = bench::demandFromArgs(argc, argv);
    if (!demandBytes) {
        return 1;
    }
    const auto timings = bench::touchRegion(*policy, *demandBytes, threadCount, *net);
    if (!timings) {
        std::fprintf(stderr, "touch_probe: mmap of %llu bytes failed\n",
                     static_cast<unsigned long long>(*demandBytes));
        return 1;
    }
    std::printf("demand_bytes=%llu map_s=%.6f touch_s=%.6f release_s=%.6f\n",
                static_cast<unsigned long long>(*demandBytes), timings->mapSeconds,
                timings->touchSeconds, timings->unmapSeconds);
    return 0;
}
