// A fake of every call in platform.h, for the unit tests.
//
// Each call is appended to one ordered log as a readable entry
// ("host_page_size", "malloc_create_zone 110592", "dlclose") and answers from
// the script. The defaults pass: every query succeeds, memory counts are zero,
// the plug-in is found but exports no symbol. A test changes the few fields it
// needs after reset(), which its fixture calls in SetUp.
//
// The operation queue stores its blocks and runs them only in
// waitUntilAllOperationsAreFinished (or in releaseOperationQueue, for blocks
// nobody waited for), so a log that shows every "queue.add" before
// "queue.wait" proves that all work was queued before the wait.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform.h"

namespace fake {

struct PageSizeReply {
    platform::kern_return_t code = platform::KERN_SUCCESS;
    platform::vm_size_t pageSizeBytes = 4096;
};

struct StatisticsReply {
    platform::kern_return_t code = platform::KERN_SUCCESS;
    platform::natural_t freeCount = 0;
    platform::natural_t activeCount = 0;
    platform::natural_t inactiveCount = 0;
    platform::natural_t wireCount = 0;
};

struct Script {
    // Replies to the first, second, ... call; the last one repeats once the list runs out.
    std::vector<PageSizeReply> pageSizeReplies{PageSizeReply{}};
    std::vector<StatisticsReply> statisticsReplies{StatisticsReply{}};

    std::uint64_t processorCount = 2;
    bool zoneCreationFails = false;
    // The n-th malloc_zone_calloc of the test (1-based, counted over all
    // workers) returns null; 0 means none does.
    std::size_t nullCallocNumber = 0;
    // What malloc_zone_stretch_bytes answers.
    std::size_t zoneStretchBytes = std::size_t{2} << 20;
    bool queueCreationFails = false;
    // Run the queued blocks on one thread each during the wait, so that the
    // workers really meet in the fake (for ThreadSanitizer); otherwise they run
    // one after another on the waiting thread, in the order they were added.
    bool queueRunsOnThreads = false;

    std::optional<std::vector<std::string>> libraryDirs = std::vector<std::string>{"/usr/lib/ramsweep"};
    bool bundleMissing = false;
    bool loadSucceeds = true;
    // Otherwise the bundle's executable is "<bundle>/<name without .framework>".
    bool executableMissing = false;
    bool dlopenFails = false;
    // What dlsym returns per symbol name; a name not listed gives null.
    std::map<std::string, void*> symbols;

    long syscallResult = 0;
};

// The script of the current test; write it before calling the system.
Script& script();

// Forgets every call, object, zone, block and queue, and restores the default script.
void reset();

// The log entries so far, in call order.
std::vector<std::string> calls();

// The entries made while the fake queue ran operation n (1-based, in the order
// the operations were added), whichever thread ran it.
std::vector<std::string> callsOfOperation(std::size_t operation);

// Appends an entry: for functions a test hands to the system through dlsym.
void record(const std::string& entry);

// A block that malloc_zone_calloc handed out, with its bytes as they were when
// its zone was destroyed (or as they are now, while the zone lives).
struct BlockContents {
    std::size_t operation = 0;  // 0 when called outside a queued operation
    std::size_t itemCount = 0;
    std::size_t itemSizeBytes = 0;
    std::vector<unsigned char> bytes;
};
std::vector<BlockContents> blocks();

// Number of zones created and not yet destroyed.
std::size_t liveZoneCount();

// An object that CFRelease knows by name ("CFRelease err1"). Lives until reset().
CFTypeRef makeObject(const std::string& name);
// The object's name, or "unknown" for a pointer that makeObject did not return.
std::string objectName(const void* object);
int releaseCount(CFTypeRef object);

}  // namespace fake
