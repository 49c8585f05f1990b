// The kernel purge call: logged and answered from the script, never made.
#include <string>

#include "fake_state.h"

namespace platform {

long syscall(long number) {
    auto& s = fake::detail::state();
    const std::lock_guard lock(s.mutex);
    fake::detail::recordLocked(s, "syscall " + std::to_string(number));
    return s.script.syscallResult;
}

}  // namespace platform
