// The malloc zone: real zeroed memory, so tests can read what the workers wrote,
// and ASan sees any write outside a block or after its zone is gone.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fake_state.h"

namespace {
// A unit test never needs more; a scripted demand of terabytes must not reach the machine.
constexpr std::size_t kMaxLiveBlockBytes = std::size_t{64} << 20;

// Returns a suffix that the callers append straight to their log entry, hence the leading space;
// an empty string means the zone is usable. The pointer is looked up among the known zones before
// it is read, so a null or foreign pointer is never dereferenced. Callers hold the state's mutex.
const char* zoneProblem(const fake::detail::State& s, const platform::malloc_zone_t* zone) {
    const auto known = std::any_of(s.zones.begin(), s.zones.end(),
                                   [zone](const auto& candidate) { return candidate.get() == zone; });
    if (!known) {
        return " unknown-zone";
    }
    return zone->destroyed ? " destroyed-zone" : "";
}
}  // namespace

namespace platform {

malloc_zone_t* malloc_create_zone(vm_size_t startSize, unsigned flags) {
    auto& s = fake::detail::state();
    const std::lock_guard lock(s.mutex);
    std::string entry = "malloc_create_zone " + std::to_string(startSize);
    if (flags != 0) {
        entry += " flags=" + std::to_string(flags);
    }
    fake::detail::recordLocked(s, entry);
    // Tested after the entry is logged, so a scripted failure still shows up as a call.
    if (s.script.zoneCreationFails) {
        return nullptr;
    }
    // The state owns the zone through a unique_ptr, so the pointer handed out stays valid when the
    // vector grows.
    s.zones.push_back(std::make_unique<malloc_zone_t>());
    return s.zones.back().get();
}

void* malloc_zone_calloc(malloc_zone_t* zone, std::size_t numItems, std::size_t itemSize) {
    auto& s = fake::detail::state();
    const std::lock_guard lock(s.mutex);
    const char* problem = zoneProblem(s, zone);
    std::string entry = "malloc_zone_calloc " + std::to_string(numItems) + " " + std::to_string(itemSize) + problem;
    // Counts refused calls too, so the scripted null falls on the nth call made, not on the nth
    // block handed out.
    const std::size_t callNumber = ++s.callocCallCount;

    // Dividing avoids the product that would wrap: SIZE_MAX / 2 items of 4 bytes exceed SIZE_MAX /
    // 4 and are refused.
    const bool sizeOverflows = itemSize != 0 && numItems > SIZE_MAX / itemSize;
    const std::size_t bytes = sizeOverflows ? 0 : numItems * itemSize;
    // Compares with the room left rather than adding to the live total, which could wrap. With 48
    // MiB live, a block of exactly 16 MiB passes and one byte more is refused.
    const bool tooLarge = sizeOverflows || bytes > kMaxLiveBlockBytes - s.liveBlockBytes;
    if (tooLarge) {
        entry += " refused-too-large";
    }
    fake::detail::recordLocked(s, entry);
    if (*problem != '\0' || tooLarge || callNumber == s.script.nullCallocNumber) {
        return nullptr;
    }

    auto* memory = static_cast<unsigned char*>(std::calloc(bytes, 1));
    if (memory == nullptr) {
        return nullptr;
    }
    s.liveBlockBytes += bytes;
    s.blocks.push_back(fake::detail::Block{zone, fake::detail::currentOperation(), numItems, itemSize, memory, {}});
    return memory;
}

std::size_t malloc_zone_stretch_bytes(const malloc_zone_t* zone) {
    auto& s = fake::detail::state();
    const std::lock_guard lock(s.mutex);
    // A bad zone shows only in the log; the scripted value is returned all the same.
    fake::detail::recordLocked(s, std::string("malloc_zone_stretch_bytes") + zoneProblem(s, zone));
    return s.script.zoneStretchBytes;
}

// Logged with what the block held at the call: "ahead" where a byte at or past
// writtenBytes was already written (the caller went on before it said so, and
// the kernel's reclaim would lag it), "beyond-block" or "unknown-block" where
// the call names memory that is not the block.
void malloc_zone_written(malloc_zone_t* zone, void* block, std::size_t writtenBytes) {
    auto& s = fake::detail::state();
    const std::lock_guard lock(s.mutex);
    std::string entry = "malloc_zone_written " + std::to_string(writtenBytes) + zoneProblem(s, zone);
    // The block must be given by its start address and its own zone. Destroying a zone clears its
    // blocks' pointers, so their old addresses no longer match.
    const auto known = std::find_if(s.blocks.begin(), s.blocks.end(), [&](const fake::detail::Block& candidate) {
        return candidate.zone == zone && candidate.memory == block;
    });
    if (known == s.blocks.end()) {
        entry += " unknown-block";
    } else {
        const std::size_t bytes = known->itemCount * known->itemSizeBytes;
        // Checked first, so that the scan below starts inside the block or at its end. For 3 items
        // of 4096 bytes, 4096 written scans bytes 4096 to 12287, and 12288 scans nothing. Only
        // non-zero bytes count as written.
        if (writtenBytes > bytes) {
            entry += " beyond-block";
        } else if (std::any_of(known->memory + writtenBytes, known->memory + bytes,
                               [](unsigned char byte) { return byte != 0; })) {
            entry += " ahead";
        }
    }
    fake::detail::recordLocked(s, entry);
}

void malloc_destroy_zone(malloc_zone_t* zone) {
    auto& s = fake::detail::state();
    const std::lock_guard lock(s.mutex);
    const char* problem = zoneProblem(s, zone);
    fake::detail::recordLocked(s, std::string("malloc_destroy_zone") + problem);
    // A second destroy, or one of an unknown zone, is logged and frees nothing.
    if (*problem != '\0') {
        return;
    }
    // The zone object stays in the list, so that later calls on it are told apart from calls on an
    // unknown zone.
    zone->destroyed = true;
    for (auto& block : s.blocks) {
        if (block.zone == zone && block.memory != nullptr) {
            const std::size_t bytes = block.itemCount * block.itemSizeBytes;
            // Copied before the free, so that blocks() can still report what the workers wrote.
            block.kept.assign(block.memory, block.memory + bytes);
            std::free(block.memory);
            block.memory = nullptr;
            s.liveBlockBytes -= bytes;
        }
    }
}

}  // namespace platform

namespace fake {

// Returns copies in the order of allocation, from live memory or from what was kept at destroy.
// The lock guards the list, not bytes written through the callers' own pointers, so writers must
// have finished.
std::vector<BlockContents> blocks() {
    auto& s = detail::state();
    const std::lock_guard lock(s.mutex);
    std::vector<BlockContents> result;
    for (const auto& block : s.blocks) {
        BlockContents contents{block.operation, block.itemCount, block.itemSizeBytes, block.kept};
        if (block.memory != nullptr) {
            contents.bytes.assign(block.memory, block.memory + block.itemCount * block.itemSizeBytes);
        }
        result.push_back(std::move(contents));
    }
    return result;
}

// Destroyed zones remain listed, so the flag is counted, not the list's size: three created and
// one destroyed give 2.
std::size_t liveZoneCount() {
    auto& s = detail::state();
    const std::lock_guard lock(s.mutex);
    return static_cast<std::size_t>(
        std::count_if(s.zones.begin(), s.zones.end(), [](const auto& zone) { return !zone->destroyed; }));
}

}  // namespace fake
