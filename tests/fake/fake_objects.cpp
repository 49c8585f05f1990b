// Named objects and CFRelease, which counts the releases of each.
#include <string>

#include "fake_state.h"

namespace {
// Never called: the fake CFRelease counts instead of freeing. It is there so
// that a fake object has the layout of a real one.
void ignoreRelease(CFTypeRef) {}

fake::detail::FakeObject* findObject(const fake::detail::State& s, const void* object) {
    for (const auto& candidate : s.objects) {
        if (candidate.get() == object) {
            return candidate.get();
        }
    }
    return nullptr;
}
}  // namespace

namespace platform {

void CFRelease(CFTypeRef object) {
    auto& s = fake::detail::state();
    const std::lock_guard lock(s.mutex);
    if (object == nullptr) {
        fake::detail::recordLocked(s, "CFRelease null");
        return;
    }
    auto* known = findObject(s, object);
    if (known == nullptr) {
        fake::detail::recordLocked(s, "CFRelease unknown");
        return;
    }
    ++known->releaseCount;
    fake::detail::recordLocked(s, "CFRelease " + known->name);
}

}  // namespace platform

namespace fake {

CFTypeRef makeObject(const std::string& name) {
    auto& s = detail::state();
    const std::lock_guard lock(s.mutex);
    s.objects.push_back(std::make_unique<detail::FakeObject>(detail::FakeObject{{&ignoreRelease}, name, 0}));
    // The header is the object's first member, so the object's address is the header's.
    return &s.objects.back()->header;
}

std::string objectName(const void* object) {
    auto& s = detail::state();
    const std::lock_guard lock(s.mutex);
    const auto* known = findObject(s, object);
    return known == nullptr ? "unknown" : known->name;
}

int releaseCount(CFTypeRef object) {
    auto& s = detail::state();
    const std::lock_guard lock(s.mutex);
    const auto* known = findObject(s, object);
    return known == nullptr ? 0 : known->releaseCount;
}

}  // namespace fake
