// mach_host_self, host_page_size, host_statistics: scripted replies, one per call.
#include <string>

#include "fake_state.h"

namespace {
// Any value will do; the fake only checks that the system passes back what it got.
constexpr platform::host_t kFakeHost = 0x2a;

// Empty for the expected host, so a correct call logs a plain entry; host 7 adds " unknown-host=7"
// and breaks an exact log comparison.
std::string hostSuffix(platform::host_t host) {
    return host == kFakeHost ? "" : " unknown-host=" + std::to_string(host);
}

// The reply for the n-th call (0-based); the last reply repeats.
template <typename Reply>
Reply replyFor(const std::vector<Reply>& replies, std::size_t callIndex) {
    // back() on an empty vector is undefined, so an empty script falls back to the default reply,
    // which is a success.
    if (replies.empty()) {
        return Reply{};
    }
    // With two replies, calls 0 and 1 get their own and call 2 onwards gets replies[1].
    return callIndex < replies.size() ? replies[callIndex] : replies.back();
}
}  // namespace

namespace platform {

host_t mach_host_self() {
    auto& s = fake::detail::state();
    const std::lock_guard lock(s.mutex);
    fake::detail::recordLocked(s, "mach_host_self");
    return kFakeHost;
}

kern_return_t host_page_size(host_t host, vm_size_t* pageSize) {
    auto& s = fake::detail::state();
    const std::lock_guard lock(s.mutex);
    fake::detail::recordLocked(s, "host_page_size" + hostSuffix(host));
    // The count advances on failures too, so a retry after a scripted error gets the next reply.
    const auto reply = replyFor(s.script.pageSizeReplies, s.pageSizeCallCount++);
    // On failure the caller's variable keeps its old value.
    if (reply.code == KERN_SUCCESS) {
        *pageSize = reply.pageSizeBytes;
    }
    return reply.code;
}

kern_return_t host_statistics(host_t host, int flavor, vm_statistics_data_t* info,
                              mach_msg_type_number_t* count) {
    auto& s = fake::detail::state();
    const std::lock_guard lock(s.mutex);
    // Logs the count the caller passed in, before the success path overwrites it.
    fake::detail::recordLocked(s, "host_statistics " + std::to_string(flavor) + " " + std::to_string(*count) +
                                      hostSuffix(host));
    // Counted apart from the page-size calls, so the order in which the two queries are mixed does
    // not shift their replies.
    const auto reply = replyFor(s.script.statisticsReplies, s.statisticsCallCount++);
    if (reply.code != KERN_SUCCESS) {
        return reply.code;
    }
    *info = vm_statistics_data_t{};
    // The structure was just cleared, so fields the script does not cover read as zero.
    info->free_count = reply.freeCount;
    info->active_count = reply.activeCount;
    info->inactive_count = reply.inactiveCount;
    info->wire_count = reply.wireCount;
    *count = HOST_VM_INFO_COUNT;
    return KERN_SUCCESS;
}

}  // namespace platform
