// The call-log entries of whole steps, so that a test can spell a run as the
// steps it expects, in order. A log is compared by its meaningful calls: the
// ones that say which step ran and with what.
#pragma once

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace expected {

using Calls = std::vector<std::string>;

// Fetching the host handle, which precedes every host query, says nothing of
// its own; a test that pinned it would fail on a change that alters no step.
inline bool incidental(const std::string& call) {
    return call == "mach_host_self";
}

// The log without its incidental calls, in order.
inline Calls meaningful(const Calls& calls) {
    Calls kept;
    for (const std::string& call : calls) {
        if (!incidental(call)) {
            kept.push_back(call);
        }
    }
    return kept;
}

inline Calls concat(std::initializer_list<Calls> parts) {
    Calls all;
    for (const auto& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

// A snapshot that succeeds: the page size, then the statistics.
inline Calls snapshot() {
    return {"host_page_size", "host_statistics 2 15"};
}

inline Calls snapshotPageSizeFails(int code) {
    return {"host_page_size", "NSLog [GetPhysMemoryInfo] get page size fail: " + std::to_string(code)};
}

inline Calls snapshotStatisticsFails(int code) {
    return concat({snapshot(), {"NSLog [GetPhysMemoryInfo] get host statics fail: " + std::to_string(code)}});
}

// The pressure purge after its snapshot, up to the zone's creation.
inline Calls pressureUpToZone(std::uint64_t demandBytes) {
    return {"processorCount", "malloc_create_zone " + std::to_string(demandBytes)};
}

// The pressure purge after its snapshot, when the fake queue runs the workers
// one after another during the wait.
// One worker that got its block: it asks for the stretch, then says so at the
// end of every stretch it has written and at the block's end.
inline Calls workerFill(std::uint64_t pageCount, std::uint64_t stretchPages) {
    Calls calls;
    if (pageCount == 0) {
        return calls;
    }
    calls.push_back("malloc_zone_stretch_bytes");
    for (std::uint64_t end = stretchPages; end - stretchPages < pageCount; end += stretchPages) {
        calls.push_back("malloc_zone_written " + std::to_string(std::min(end, pageCount) * 4096));
    }
    return calls;
}

// The whole pressure purge, workers run one after another; worker number
// failedWorker (1-based; 0: none) gets no block.
inline Calls pressureWork(std::uint64_t demandBytes, std::size_t workerCount, std::uint64_t pageCount,
                          std::uint64_t stretchPages = 512, std::size_t failedWorker = 0) {
    Calls calls = pressureUpToZone(demandBytes);
    calls.push_back("queue.new");
    for (std::size_t n = 0; n < workerCount; ++n) {
        calls.push_back("queue.add");
    }
    calls.push_back("queue.wait");
    for (std::size_t n = 1; n <= workerCount; ++n) {
        calls.push_back("setThreadPriority 1");
        calls.push_back("malloc_zone_calloc " + std::to_string(pageCount) + " 4096");
        if (n != failedWorker) {
            const Calls fill = workerFill(pageCount, stretchPages);
            calls.insert(calls.end(), fill.begin(), fill.end());
        }
    }
    calls.push_back("malloc_destroy_zone");
    calls.push_back("queue.release");
    return calls;
}

// The disk-buffer purge, with the fake's default library folder.
inline const std::string kLibraryDir = "/usr/lib/ramsweep";
inline const std::string kBundlePath = kLibraryDir + "/PrivateFrameworks/CoreProfile.framework";

inline const std::string kSearch = "NSSearchPathForDirectoriesInDomains 5 8 1";
inline const std::string kAppend =
    "stringByAppendingPathComponent " + kLibraryDir + " PrivateFrameworks/CoreProfile.framework";
inline const std::string kBundle = "bundleWithPath " + kBundlePath;
inline const std::string kLoad = "load " + kBundlePath;
inline const std::string kExecutable = "executablePath " + kBundlePath;
inline const std::string kDlopen = "dlopen " + kBundlePath + "/CoreProfile 0";
inline const std::string kDlsymCopy = "dlsym CPCopyCurrentMacOSX";
inline const std::string kDlsymPurge = "dlsym CPOSXPurgeAllDiskBuffers";
inline const std::string kCopy = "CPCopyCurrentMacOSX slot=null";
inline const std::string kPurge = "CPOSXPurgeAllDiskBuffers system slot=null";
inline const std::string kDlclose = "dlclose";
inline const std::string kCopyFailLine = "NSLog [err] pCPCopyCurrentMacOSX fail";
inline const std::string kPurgeFailLine = "NSLog [err] CPOSXPurgeAllDiskBuffers fail";

// From the search up to both symbol lookups.
inline Calls diskBufferLookup() {
    return {kSearch, kAppend, kBundle, kLoad, kExecutable, kDlopen, kDlsymCopy, kDlsymPurge};
}

inline Calls diskBufferPurgeSucceeds() {
    return concat({diskBufferLookup(), {kCopy, kPurge, kDlclose}});
}

inline Calls diskBufferPurgeFails() {
    return concat({diskBufferLookup(), {kCopy, kPurge, kPurgeFailLine, kDlclose}});
}

}  // namespace expected
