// ramsweep: frees physical memory, then exits 0, or 255 when every way failed.
//
// Arguments and environment are deliberately ignored: a run always does the
// same thing. The chain, in runFallbackChain (fallback_chain.cpp):
//   1. purgeRamByZoneAlloc    demand free + inactive memory, then give it back
//   2. purgeRamByCoreProfile  ask the disk-buffer plug-in to drop the caches
//   3. purgeRamByAllocFree    succeed if memory can be measured at all
#include "ramsweep.h"

int main(int /*argc*/, char** /*argv*/, char** /*envp*/) {
    return runFallbackChain();
}
