// The disk-buffer plug-in's two functions as the unit tests script them.
#include "fake_core_profile.h"

#include <string>

#include "fake_platform.h"

namespace fake_core_profile {

namespace {
// The two fake functions are reached through plain pointers with fixed signatures, so what they
// need is kept here, where install() sets it before they are called.
Behaviour scripted;
CFTypeRef systemObject = nullptr;
CFTypeRef copyError = nullptr;
CFTypeRef purgeError = nullptr;

// Tells a caller that passed no slot ("slot=missing") from one whose slot was empty ("slot=null")
// or still held an object.
std::string slotText(const CFTypeRef* errorSlot) {
    if (errorSlot == nullptr) {
        return "slot=missing";
    }
    return *errorSlot == nullptr ? "slot=null" : "slot=" + fake::objectName(*errorSlot);
}

// The signatures the system casts the dlsym results to.
void* copyCurrentSystem(CFTypeRef* errorSlot) {
    // Logged before the slot is written, so the entry shows what the caller passed in.
    fake::record("CPCopyCurrentMacOSX " + slotText(errorSlot));
    if (scripted.copyLeavesError) {
        *errorSlot = copyError;
    }
    return scripted.copyReturnsSystem ? const_cast<void*>(systemObject) : nullptr;
}

std::int32_t purgeAllDiskBuffers(void* currentSystem, CFTypeRef* errorSlot) {
    fake::record("CPOSXPurgeAllDiskBuffers " + fake::objectName(currentSystem) + " " + slotText(errorSlot));
    // The error and the result are scripted apart: a purge may return 0 and still leave an error.
    if (scripted.purgeLeavesError) {
        *errorSlot = purgeError;
    }
    return scripted.purgeResult;
}
}  // namespace

void install(const Behaviour& behaviour) {
    scripted = behaviour;
    systemObject = fake::makeObject("system");
    copyError = fake::makeObject("err1");
    purgeError = fake::makeObject("err2");
    auto& symbols = fake::script().symbols;
    // A function not exported is only left out, not erased, so an entry from an earlier install()
    // stays until the script is reset.
    if (behaviour.exportsCopyCurrentSystem) {
        symbols["CPCopyCurrentMacOSX"] = reinterpret_cast<void*>(&copyCurrentSystem);
    }
    if (behaviour.exportsPurgeAllDiskBuffers) {
        symbols["CPOSXPurgeAllDiskBuffers"] = reinterpret_cast<void*>(&purgeAllDiskBuffers);
    }
}

}  // namespace fake_core_profile
