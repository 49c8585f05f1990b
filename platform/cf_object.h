// The error objects that the disk-buffer plug-in hands to ramsweep.
//
// An object made inside the plug-in must be freed by the plug-in's own code, so
// every object starts with a pointer to its release function: CFRelease calls
// it, whichever side of the dlopen boundary runs it. Plain C layout, shared by
// the executable and the plug-in.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef const void* CFTypeRef;

struct CFObjectHeader {
    void (*release)(CFTypeRef self);
};

// What the plug-in leaves in an error slot: the header, then the errno of the
// step that failed.
struct CoreProfileError {
    struct CFObjectHeader header;
    int32_t errnoValue;
};

#ifdef __cplusplus
}
#endif
