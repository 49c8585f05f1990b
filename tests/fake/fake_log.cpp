// NSLog: the formatted text, without the timestamp and process tag the real one adds.
#include <cstdarg>
#include <cstdio>
#include <vector>

#include "fake_state.h"

namespace platform {

void NSLog(const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list sizingArgs;
    va_copy(sizingArgs, args);
    const int textLength = std::vsnprintf(nullptr, 0, format, sizingArgs);
    va_end(sizingArgs);

    std::vector<char> text(textLength > 0 ? static_cast<std::size_t>(textLength) + 1 : 1, '\0');
    std::vsnprintf(text.data(), text.size(), format, args);
    va_end(args);

    auto& s = fake::detail::state();
    const std::lock_guard lock(s.mutex);
    fake::detail::recordLocked(s, std::string("NSLog ") + text.data());
}

}  // namespace platform
