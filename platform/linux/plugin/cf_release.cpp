// CFRelease: every object a plug-in hands out starts with its own release
// function, so the code that allocated it is the code that frees it, on
// whichever side of the dlopen boundary the release is asked for.
#include "platform.h"

namespace platform {

void CFRelease(CFTypeRef object) {
    if (object == nullptr) {
        return;
    }
    const auto* header = static_cast<const CFObjectHeader*>(object);
    if (header->release != nullptr) {
        header->release(object);
    }
}

}  // namespace platform
