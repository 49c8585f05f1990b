// The operating-system calls that ramsweep makes, and nothing else.
//
// The system (src/) includes only this header. It is implemented twice:
// platform/linux (the real binary and the Linux-layer tests) and tests/fake
// (scripted results and a log of calls, for the unit tests). A program links
// exactly one of them.
//
// The names follow the calls the system was first written against, so that each
// line of the system reads like the step it performs. Every function here
// returns its failure; none of them throws, and none of them logs except NSLog
// and malloc_create_zone, which says so when it waits a second or more for
// another run's purge lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cf_object.h"

namespace platform {

// ---------------------------------------------------------------------------
// Host memory
// ---------------------------------------------------------------------------

using kern_return_t = std::int32_t;
using natural_t = std::uint32_t;
using vm_size_t = std::uint64_t;
using mach_msg_type_number_t = std::uint32_t;
using host_t = std::uint32_t;

inline constexpr kern_return_t KERN_SUCCESS = 0;
inline constexpr int HOST_VM_INFO = 2;
inline constexpr mach_msg_type_number_t HOST_VM_INFO_COUNT = 15;

// Page counts of the memory that limits this process: the host's, or the
// nearest memory cgroup with a limit. The four counts come first, in this
// order; the other eleven words are always zero on Linux.
struct vm_statistics_data_t {
    natural_t free_count;      // pages takeable without reclaim (above the kernel's reserve)
    natural_t active_count;    // pages on the active LRU lists
    natural_t inactive_count;  // pages the kernel can give back: inactive file, plus
                               // inactive anonymous only as far as free swap reaches
    natural_t wire_count;      // pages that cannot be reclaimed at all
    natural_t unused[11];
};
static_assert(sizeof(vm_statistics_data_t) == HOST_VM_INFO_COUNT * sizeof(natural_t));

// A handle naming this host. Never needs releasing.
host_t mach_host_self();

// KERN_SUCCESS and *pageSize = the page size in bytes, or a non-zero code.
kern_return_t host_page_size(host_t host, vm_size_t* pageSize);

// KERN_SUCCESS and *info filled, or a non-zero code with *info untouched.
// Only flavor HOST_VM_INFO is known. On Linux a failed read returns its errno,
// and a missing or absurd counter returns EINVAL (22): never a guess.
// Guarantee: (free + inactive) pages never exceed what malloc_create_zone's
// arena would hand out at this moment, so the largest demand is met whole.
kern_return_t host_statistics(host_t host, int flavor, vm_statistics_data_t* info,
                              mach_msg_type_number_t* count);

// ---------------------------------------------------------------------------
// Log
// ---------------------------------------------------------------------------

// One line on standard error, written with a single write(2):
//   "2026-12-15 07:58:32.123 ramsweep[pid:tid] <formatted text>\n"
void NSLog(const char* format, ...) __attribute__((format(printf, 1, 2)));

// ---------------------------------------------------------------------------
// Private allocation arena ("zone")
// ---------------------------------------------------------------------------

struct malloc_zone_t;

// A new arena sized for startSize bytes, or null (no address space, or nothing
// can safely be given). flags must be 0. While an arena lives, the process is
// the kernel's preferred OOM victim. One arena at a time per machine, whoever
// runs it (root's processes and other users' alike; a container with a
// /run/lock and /tmp of its own sees only its own): while another process's
// arena lives, this waits for it to go (120 s at most, then null), so that two
// purges never take the same free memory. While an arena
// lives, a guard thread watches memory: if other processes take so much that
// the machine (or the limiting cgroup) is half-way into its safety margin, the
// arena's pages go back to the kernel and its blocks read as zero again.
// Before that, each stretch a caller has written becomes lazily freeable as
// soon as the caller says so (malloc_zone_written): still charged, but the
// kernel may reclaim it, and it then reads as zero, whenever anyone needs
// memory, even while this process is stopped.
// An arena is memory to press with, not to keep data in.
malloc_zone_t* malloc_create_zone(vm_size_t startSize, unsigned flags);

// A zero-filled block of numItems * itemSize bytes, or null. Safe to call from
// several threads at once. Returns null rather than hand out a block that would
// take the machine (or the limiting cgroup) below what it can safely give,
// counting every block already handed out; where the room is short, it reads
// again for up to 200 ms before it refuses, as reclaim in progress hides memory
// for a moment. numItems == 0 yields a valid block.
void* malloc_zone_calloc(malloc_zone_t* zone, std::size_t numItems, std::size_t itemSize);

// How many bytes of its block a caller writes between two calls of
// malloc_zone_written: the most of a block that is firmly held at once. A
// multiple of 4096, at least 4096, the same for every block of the arena;
// blocks start on a multiple of it. Smaller where one stretch per processor
// would not fit beside the memory the arena may take.
std::size_t malloc_zone_stretch_bytes(const malloc_zone_t* zone);
// The caller of block (a block of whole 4096-byte pages from this arena) has
// written it from its start up to writtenBytes and writes none of those bytes
// again; call it at every multiple of the stretch and at the block's end. The
// pages written become lazily freeable (MADV_FREE) now, on the caller's own
// thread, so that what the kernel cannot take back, even while the process is
// stopped or starved, is the stretch each caller is writing. Writes nothing
// into the block; safe from several threads at once, and takes no lock.
void malloc_zone_written(malloc_zone_t* zone, void* block, std::size_t writtenBytes);
// Returns every block of the arena to the kernel in one step; the arena is gone.
void malloc_destroy_zone(malloc_zone_t* zone);

// ---------------------------------------------------------------------------
// Processors, threads, the operation queue
// ---------------------------------------------------------------------------

// The number of processors this process may run on (its affinity mask), >= 1.
std::uint64_t processorCount();

struct OperationQueue;

// A new queue that runs each added block once, on threads of its own, several
// at a time. May return null; every call below accepts null and does nothing.
OperationQueue* newOperationQueue();

// Copies the block; the queue runs the copy exactly once.
void addOperationWithBlock(OperationQueue* queue, const std::function<void()>& block);

// Returns only when every block added so far has finished.
void waitUntilAllOperationsAreFinished(OperationQueue* queue);

// Ends the caller's ownership. Waits for any block still running first.
void releaseOperationQueue(OperationQueue* queue);

// Raises the calling thread to the given share (0.0 to 1.0) of the highest
// priority this process may use. Best effort: false when nothing changed.
// On Linux the top is nice -5 even for root (threads.cpp says why).
bool setThreadPriority(double priority);

// ---------------------------------------------------------------------------
// Autorelease scope
// ---------------------------------------------------------------------------

// Opens the scope that lives for one run; the token goes back to the pop.
void* autoreleasePoolPush();
void autoreleasePoolPop(void* token);

// ---------------------------------------------------------------------------
// Finding and loading the disk-buffer plug-in
// ---------------------------------------------------------------------------

inline constexpr int NSLibraryDirectory = 5;
inline constexpr int NSSystemDomainMask = 8;

// The library folders for the domain; nullopt when there are none. On Linux
// the one folder is ramsweep's own library folder, <prefix>/lib/ramsweep,
// found from the executable's location (/proc/self/exe): never from the
// environment or the working directory.
std::optional<std::vector<std::string>> NSSearchPathForDirectoriesInDomains(int directory,
                                                                            int domainMask,
                                                                            bool expandTilde);

// path + "/" + component, with no doubled separator.
std::string stringByAppendingPathComponent(const std::string& path, const std::string& component);

// A bundle is a directory "Name.framework" whose executable is the file "Name" inside it.
struct Bundle {
    std::string path;
};

// The bundle at path, or nullopt when there is no directory there.
std::optional<Bundle> bundleWithPath(const std::string& path);

// Whether the bundle's executable can be loaded. Callers may ignore it.
bool load(const Bundle& bundle);

// The bundle's executable, or nullopt when the bundle has none.
std::optional<std::string> executablePath(const Bundle& bundle);

// The dynamic loader. mode 0 means "the default" and becomes
// RTLD_NOW | RTLD_LOCAL, since glibc rejects 0. A null path behaves as
// dlopen(3) does. When the process runs as root, a file is refused (null)
// unless it and every folder above it up to the library folder are owned by
// root or the running user and writable by nobody else.
void* dlopen(const char* path, int mode);
void* dlsym(void* handle, const char* symbol);
int dlclose(void* handle);

// Releases an object that a plug-in call left behind. null does nothing.
void CFRelease(CFTypeRef object);

// The kernel purge call. Number 455 flushes dirty data and drops the page
// cache, returning 0, or -1 with errno set (EPERM without root). Any other
// number returns -1 with errno ENOSYS. Never makes a raw Linux system call.
long syscall(long number);

// ---------------------------------------------------------------------------
// Owning wrappers, so that "released on every path" is structural
// ---------------------------------------------------------------------------

struct ZoneDestroyer {
    void operator()(malloc_zone_t* zone) const { malloc_destroy_zone(zone); }
};
using ZoneHandle = std::unique_ptr<malloc_zone_t, ZoneDestroyer>;

struct QueueReleaser {
    void operator()(OperationQueue* queue) const { releaseOperationQueue(queue); }
};
using QueueHandle = std::unique_ptr<OperationQueue, QueueReleaser>;

struct LibraryCloser {
    void operator()(void* handle) const { dlclose(handle); }
};
using LibraryHandle = std::unique_ptr<void, LibraryCloser>;

class AutoreleaseScope {
public:
    AutoreleaseScope() : token_(autoreleasePoolPush()) {}
    ~AutoreleaseScope() { autoreleasePoolPop(token_); }
    AutoreleaseScope(const AutoreleaseScope&) = delete;
    AutoreleaseScope& operator=(const AutoreleaseScope&) = delete;

private:
    void* token_;
};

}  // namespace platform
