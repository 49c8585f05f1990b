// The OOM-victim scope: oom_score_adj raised while an arena lives, put back after (oom_victim.h).
#include "arena/oom_victim.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>

#include "io/unique_fd.h"

namespace platform {

namespace {
constexpr const char* kScorePath = "/proc/self/oom_score_adj";
// Values run from -1000 to 1000: "-1000\n" and its terminator fit.
constexpr std::size_t kScoreTextBytes = 16;

std::mutex gScopeMutex;
std::size_t gLiveScopes = 0;
char gSavedScore[kScoreTextBytes] = {};
std::size_t gSavedScoreLength = 0;

std::size_t readScore(char* buffer, std::size_t capacity) {
    const io::UniqueFd fd(::open(kScorePath, O_RDONLY | O_CLOEXEC));
    if (!fd) {
        return 0;
    }
    ssize_t got = 0;
    do {
        got = ::read(fd.get(), buffer, capacity);
    } while (got < 0 && errno == EINTR);
    return got > 0 ? static_cast<std::size_t>(got) : 0;
}

void writeScore(const char* text, std::size_t length) {
    const io::UniqueFd fd(::open(kScorePath, O_WRONLY | O_CLOEXEC));
    if (!fd) {
        return;
    }
    ssize_t written = 0;
    do {
        written = ::write(fd.get(), text, length);
    } while (written < 0 && errno == EINTR);
}
}  // namespace

OomVictimScope::OomVictimScope() {
    const std::lock_guard lock(gScopeMutex);
    if (gLiveScopes++ > 0) {
        return;
    }
    gSavedScoreLength = readScore(gSavedScore, sizeof gSavedScore);
    static constexpr char kMostPreferred[] = "1000\n";
    writeScore(kMostPreferred, std::strlen(kMostPreferred));
}

OomVictimScope::~OomVictimScope() {
    const std::lock_guard lock(gScopeMutex);
    if (--gLiveScopes > 0 || gSavedScoreLength == 0) {
        return;
    }
    // Lowering the score needs CAP_SYS_RESOURCE unless it goes back no lower
    // than the process's own earlier value, which is what this writes.
    writeScore(gSavedScore, gSavedScoreLength);
}

}  // namespace platform
