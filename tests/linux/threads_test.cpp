// Processors, the operation queue and thread priority against the real kernel.
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "platform.h"

namespace {

using namespace std::chrono_literals;

// On Linux, PRIO_PROCESS with a kernel thread id reads the nice value of that one thread, so the
// priority test can compare two threads of the same process.
int niceOfThread(pid_t tid) {
    errno = 0;
    return ::getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
}

// The kernel's own id for the thread, the kind getpriority takes; a std::thread::id would not do.
pid_t currentThreadId() {
    return static_cast<pid_t>(::syscall(SYS_gettid));
}

// The mask is narrowed on a short-lived thread, because pid 0 means the calling thread alone. The
// main thread keeps its full mask for the last check.
TEST(ProcessorCount, FollowsTheCallersAffinityMask) {
    cpu_set_t all;
    CPU_ZERO(&all);
    ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
    int firstCpu = 0;
    // Processor 0 may be outside the mask: with processors 2 and 3 allowed, this stops at 2.
    while (!CPU_ISSET(firstCpu, &all)) {
        ++firstCpu;
    }
    // Stays 0 if the mask cannot be set, which fails the check for 1.
    std::uint64_t restrictedCount = 0;
    std::thread([&] {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(firstCpu, &one);
        if (::sched_setaffinity(0, sizeof one, &one) == 0) {
            restrictedCount = platform::processorCount();
        }
    }).join();
    EXPECT_EQ(restrictedCount, 1u) << "the count must be the processors this process may use, not all online ones";
    EXPECT_EQ(platform::processorCount(), static_cast<std::uint64_t>(CPU_COUNT(&all)));
}

// Blocks that can finish only when all of them run at the same time.
class Rendezvous {
public:
    // Good for one meeting: the count only goes down, so exactly this many threads must arrive.
    explicit Rendezvous(int parties) : waiting_(parties) {}
    // The last to arrive wakes the others. The time limit turns a queue that runs blocks one by
    // one into a failure instead of a hang: with 4 parties, three waits time out and return false,
    // and only the fourth arrival returns true.
    bool arriveAndWait() {
        std::unique_lock lock(mutex_);
        if (--waiting_ == 0) {
            changed_.notify_all();
            return true;
        }
        return changed_.wait_for(lock, 10s, [&] { return waiting_ == 0; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int waiting_;
};

TEST(OperationQueue, RunsEveryBlockOnceAllAtTheSameTime) {
    constexpr int kBlocks = 4;
    Rendezvous rendezvous(kBlocks);
    std::atomic<int> runs[kBlocks] = {};
    std::atomic<int> met{0};
    std::atomic<int> finished{0};

    platform::QueueHandle queue(platform::newOperationQueue());
    ASSERT_NE(queue, nullptr);
    for (int i = 0; i < kBlocks; ++i) {
        // The index is copied because the loop moves on while blocks run; the counters are shared
        // by reference.
        platform::addOperationWithBlock(queue.get(), [&, i] {
            ++runs[i];
            if (rendezvous.arriveAndWait()) {
                ++met;
            }
            // Keeps blocks busy after they meet, so a wait that returns too early finds the
            // finished count short.
            std::this_thread::sleep_for(20ms);
            ++finished;
        });
    }
    platform::waitUntilAllOperationsAreFinished(queue.get());
    EXPECT_EQ(finished.load(), kBlocks) << "the wait returned before every block had finished";
    EXPECT_EQ(met.load(), kBlocks) << "the blocks did not run side by side";
    for (const auto& count : runs) {
        EXPECT_EQ(count.load(), 1);
    }
}

TEST(OperationQueue, TheWaitCoversBlocksQueuedByBlocks) {
    std::atomic<bool> innerDone{false};
    platform::QueueHandle queue(platform::newOperationQueue());
    ASSERT_NE(queue, nullptr);
    platform::OperationQueue* raw = queue.get();
    platform::addOperationWithBlock(raw, [&] {
        // Queued from inside a running block. A wait covering only the blocks present when it was
        // called could return during the sleep, with the flag still false.
        platform::addOperationWithBlock(raw, [&] {
            std::this_thread::sleep_for(50ms);
            innerDone = true;
        });
    });
    platform::waitUntilAllOperationsAreFinished(raw);
    EXPECT_TRUE(innerDone.load());
}

TEST(OperationQueue, ReleaseWaitsForRunningBlocks) {
    std::atomic<bool> done{false};
    // Held as a plain pointer so that the test itself decides when the release happens.
    platform::OperationQueue* queue = platform::newOperationQueue();
    ASSERT_NE(queue, nullptr);
    platform::addOperationWithBlock(queue, [&] {
        std::this_thread::sleep_for(100ms);
        done = true;
    });
    platform::releaseOperationQueue(queue);
    EXPECT_TRUE(done.load()) << "a worker outlived its queue";

    // Every call accepts the null queue.
    platform::addOperationWithBlock(nullptr, [] {});
    platform::waitUntilAllOperationsAreFinished(nullptr);
    platform::releaseOperationQueue(nullptr);
}

TEST(ThreadPriority, RaisesOnlyTheCallingThreadUpToTheCap) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "raising a priority needs CAP_SYS_NICE";
    }
    const pid_t mainThread = currentThreadId();
    const int mainNiceBefore = niceOfThread(mainThread);
    if (mainNiceBefore <= -5) {
        GTEST_SKIP() << "the test already runs at nice " << mainNiceBefore;
    }
    // 99 lies outside the nice range of -20 to 19, and each flag starts as the opposite of what is
    // expected, so a result that was never written fails its check.
    int niceAtFull = 99;
    int niceAtNone = 99;
    bool raised = false;
    bool raisedAgain = true;
    bool raisedByNone = true;
    std::thread([&] {
        // Zero goes first, while the thread still has the nice value it inherited from the main
        // thread.
        raisedByNone = platform::setThreadPriority(0.0);
        niceAtNone = niceOfThread(currentThreadId());
        raised = platform::setThreadPriority(1.0);
        niceAtFull = niceOfThread(currentThreadId());
        // The result tells whether the priority changed, so repeating the same request gives
        // false.
        raisedAgain = platform::setThreadPriority(1.0);
    }).join();

    EXPECT_FALSE(raisedByNone);
    EXPECT_EQ(niceAtNone, mainNiceBefore);
    EXPECT_TRUE(raised);
    // Capped at -5 rather than -20, so that one flat-out worker per processor
    // does not starve the rest of the machine.
    EXPECT_EQ(niceAtFull, -5);
    EXPECT_FALSE(raisedAgain) << "already at the top: nothing changed";
    EXPECT_EQ(niceOfThread(mainThread), mainNiceBefore) << "another thread's priority changed";
}

}  // namespace
