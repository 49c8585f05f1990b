// The autorelease scope. Nothing on Linux is autoreleased, so the scope holds
// nothing to drain: it only keeps push and pop paired.
#include "platform.h"

namespace platform {

namespace {
// Nesting depth of the calling thread's open scopes; the token is the depth
// after the push, so it is never null.
thread_local std::uintptr_t tScopeDepth = 0;
}  // namespace

void* autoreleasePoolPush() {
    ++tScopeDepth;
    return reinterpret_cast<void*>(tScopeDepth);
}

void autoreleasePoolPop(void* token) {
    // Popping a scope closes every scope opened inside it as well.
    const auto depth = reinterpret_cast<std::uintptr_t>(token);
    if (depth != 0 && depth <= tScopeDepth) {
        tScopeDepth = depth - 1;
    }
}

}  // namespace platform
