// The "--name value" flags of the contestant tools.
#include "tool_args.h"

#include <cstdio>
#include <cstdlib>

#include "purge_demand.h"

namespace bench {

std::optional<std::string> flagValue(int argc, char** argv, const std::string& name) {
    // Stops one short of the end, so a flag in last place without a value is not found. The first
    // match wins.
    for (int i = 1; i + 1 < argc; ++i) {
        if (name == argv[i]) {
            return std::string(argv[i + 1]);
        }
    }
    return std::nullopt;
}

std::optional<std::uint64_t> demandFromArgs(int argc, char** argv) {
    if (const auto bytes = flagValue(argc, argv, "--bytes")) {
        return std::strtoull(bytes->c_str(), nullptr, 10);
    }
    // Reached only without --bytes, so a fixed byte count needs no working snapshot.
    const auto demandBytes = currentDemandBytes();
    if (!demandBytes) {
        std::fprintf(stderr, "%s: the memory snapshot failed\n", argv[0]);
    }
    return demandBytes;
}

}  // namespace bench
