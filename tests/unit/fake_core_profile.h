// A stand-in for the disk-buffer plug-in: the two functions the system looks up
// with dlsym, behaving as a test scripts them and logging into the fake's log.
//
//   "CPCopyCurrentMacOSX slot=<what the error slot held on entry>"
//   "CPOSXPurgeAllDiskBuffers <object passed> slot=<what the error slot held>"
//
// The current-system object is the fake object "system"; the error objects
// that the two calls may leave are "err1" (first call) and "err2" (purge).
#pragma once

#include <cstdint>

namespace fake_core_profile {

struct Behaviour {
    bool exportsCopyCurrentSystem = true;
    bool exportsPurgeAllDiskBuffers = true;
    bool copyReturnsSystem = true;
    bool copyLeavesError = false;
    std::int32_t purgeResult = 0;
    bool purgeLeavesError = false;
};

// Makes the objects and points the fake dlsym at the exported functions.
// Call after fake::reset(), which forgets both.
void install(const Behaviour& behaviour);

}  // namespace fake_core_profile
