// The autorelease scope: numbered tokens, so the log shows which push a pop closes.
#include <cstdint>
#include <string>

#include "fake_state.h"

namespace {
// Opaque values only: the system hands a token back and never dereferences it.
void* tokenFor(std::size_t pushNumber) {
    return reinterpret_cast<void*>(std::uintptr_t{0x70000} + pushNumber);
}
}  // namespace

namespace platform {

void* autoreleasePoolPush() {
    auto& s = fake::detail::state();
    const std::lock_guard lock(s.mutex);
    const std::size_t pushNumber = ++s.pushCount;
    fake::detail::recordLocked(s, "autoreleasePoolPush token" + std::to_string(pushNumber));
    return tokenFor(pushNumber);
}

void autoreleasePoolPop(void* token) {
    auto& s = fake::detail::state();
    const std::lock_guard lock(s.mutex);
    for (std::size_t pushNumber = 1; pushNumber <= s.pushCount; ++pushNumber) {
        if (tokenFor(pushNumber) == token) {
            fake::detail::recordLocked(s, "autoreleasePoolPop token" + std::to_string(pushNumber));
            return;
        }
    }
    fake::detail::recordLocked(s, "autoreleasePoolPop unknown-token");
}

}  // namespace platform
