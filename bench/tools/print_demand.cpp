// Prints the demand ramsweep's pressure purge would make at this moment, by
// the system's own snapshot and rule: "demand_bytes=N".
#include <cstdio>

#include "purge_demand.h"

int main() {
    const auto demandBytes = bench::currentDemandBytes();
    if (!demandBytes) {
        return 1;
    }
    std::printf("demand_bytes=%llu\n", static_cast<unsigned long long>(*demandBytes));
    return 0;
}
