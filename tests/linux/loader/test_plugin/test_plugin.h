/* A stand-in for the disk-buffer plug-in whose answers a test chooses.
 *
 * One source, built into several shared objects: the -D switches below leave
 * out one export or add a reference nobody defines. Every build also exports
 * testPluginConfigure and testPluginReadCounters, which a test reaches with
 * dlsym on its own handle to the same loaded file. */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct TestPluginBehaviour {
    int copyReturnsNull;     /* CPCopyCurrentMacOSX returns null */
    int copyLeavesError;     /* ... and/or leaves an error object */
    int32_t purgeResult;     /* what CPOSXPurgeAllDiskBuffers returns */
    int purgeLeavesError;    /* ... and whether it leaves an error object */
};

struct TestPluginCounters {
    int copyCalls;
    int purgeCalls;
    int errorReleases;         /* release function of an error object ran */
    int systemReleases;        /* the current-system object was released: must stay 0 */
    int slotNotClearedOnEntry; /* a call found something already in the error slot */
    int foreignSystemPassed;   /* the purge got something other than the current system */
};

typedef void (*TestPluginConfigureFn)(const struct TestPluginBehaviour* behaviour);
typedef void (*TestPluginReadCountersFn)(struct TestPluginCounters* counters);

#ifdef __cplusplus
}
#endif
