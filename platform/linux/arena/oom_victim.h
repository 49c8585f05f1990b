// Offering this process as the kernel's first OOM victim while an arena lives.
#pragma once

namespace platform {

// The first live scope sets /proc/self/oom_score_adj to 1000 (the most
// preferred victim); the last one to end writes back the value found before.
// Best effort: a failed read or write changes nothing else.
class OomVictimScope {
public:
    OomVictimScope();
    ~OomVictimScope();
    OomVictimScope(const OomVictimScope&) = delete;
    OomVictimScope& operator=(const OomVictimScope&) = delete;
};

}  // namespace platform
