/* Build switches:
 *   TEST_PLUGIN_OMIT_COPY           no CPCopyCurrentMacOSX
 *   TEST_PLUGIN_OMIT_PURGE          no CPOSXPurgeAllDiskBuffers
 *   TEST_PLUGIN_UNRESOLVED_SYMBOL   calls a function nobody defines, so only a
 *                                   lazy load (not RTLD_NOW) can succeed
 * Plain C on purpose: C++ could emit unique symbols, which make a shared
 * object impossible to unload, and the tests check that it is unloaded. */
#include <stdlib.h>

#include "cf_object.h"
#include "test_plugin.h"

#define EXPORTED __attribute__((visibility("default")))

static struct TestPluginBehaviour behaviour;
static struct TestPluginCounters counters;

static void releaseSystem(CFTypeRef self) {
    (void)self;
    ++counters.systemReleases;
}

/* Carries a release function like an error object, so that a wrong CFRelease
 * of it is counted instead of freeing static memory. */
__attribute__((unused)) static struct CFObjectHeader currentSystem = {releaseSystem};

static void releaseError(CFTypeRef self) {
    ++counters.errorReleases;
    free((void*)self);
}

__attribute__((unused)) static void leaveError(CFTypeRef* slot, int32_t errnoValue) {
    struct CoreProfileError* error = malloc(sizeof *error);
    if (error == NULL) {
        abort();
    }
    error->header.release = releaseError;
    error->errnoValue = errnoValue;
    *slot = error;
}

EXPORTED void testPluginConfigure(const struct TestPluginBehaviour* wanted) {
    behaviour = *wanted;
    struct TestPluginCounters zero = {0, 0, 0, 0, 0, 0};
    counters = zero;
}

EXPORTED void testPluginReadCounters(struct TestPluginCounters* out) {
    *out = counters;
}

#ifdef TEST_PLUGIN_UNRESOLVED_SYMBOL
void testPluginFunctionNobodyDefines(void);
#endif

#ifndef TEST_PLUGIN_OMIT_COPY
EXPORTED void* CPCopyCurrentMacOSX(CFTypeRef* error) {
#ifdef TEST_PLUGIN_UNRESOLVED_SYMBOL
    testPluginFunctionNobodyDefines();
#endif
    ++counters.copyCalls;
    if (*error != NULL) {
        ++counters.slotNotClearedOnEntry;
    }
    if (behaviour.copyLeavesError) {
        leaveError(error, 5);
    }
    return behaviour.copyReturnsNull ? NULL : &currentSystem;
}
#endif

#ifndef TEST_PLUGIN_OMIT_PURGE
EXPORTED int32_t CPOSXPurgeAllDiskBuffers(void* system, CFTypeRef* error) {
    ++counters.purgeCalls;
    if (*error != NULL) {
        ++counters.slotNotClearedOnEntry;
    }
    if (system != &currentSystem) {
        ++counters.foreignSystemPassed;
    }
    if (behaviour.purgeLeavesError) {
        leaveError(error, 13);
    }
    return behaviour.purgeResult;
}
#endif
