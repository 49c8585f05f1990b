// The host's view, read whole (host_view.h).
#include "memory/host_view.h"

#include <cerrno>

#include "memory/file_text.h"
#include "memory/text_fields.h"

namespace platform::memory {

HostView readHostView(const MemoryRoots& roots, std::uint64_t pageSizeBytes) {
    HostView view;
    const FileText meminfoText = readFileText(joinPath(roots.procRoot, "proc/meminfo"));
    if (meminfoText.error != 0) {
        view.error = meminfoText.error;
        return view;
    }
    const auto meminfo = parseMeminfoFields(meminfoText.text);
    const FileText zoneinfoText = readFileText(joinPath(roots.procRoot, "proc/zoneinfo"));
    if (meminfo && zoneinfoText.error != 0) {
        view.error = zoneinfoText.error;
        return view;
    }
    const auto lowPages = parseZoneLowWatermarkPages(zoneinfoText.text);
    const auto lowBytes = lowPages ? text::checkedMultiply(*lowPages, pageSizeBytes) : std::nullopt;
    const auto managedPages = parseZoneManagedPages(zoneinfoText.text);
    const auto managedBytes = managedPages ? text::checkedMultiply(*managedPages, pageSizeBytes) : std::nullopt;
    if (!meminfo || !lowBytes || meminfo->totalBytes == 0) {
        view.error = EINVAL;
        return view;
    }
    view.meminfo = *meminfo;
    const std::uint64_t reserveBytes = lowBytes.value_or(0);
    view.kernels = meminfoIsTheKernels(*meminfo, managedBytes);
    // A reserve above all the zones manage is zoneinfo's own nonsense; above
    // the kernel's own MemTotal, one of the two is.
    const std::uint64_t reserveCeilingBytes = managedBytes ? *managedBytes : meminfo->totalBytes;
    if (reserveBytes > reserveCeilingBytes ||
        (view.kernels && (reserveBytes > meminfo->totalBytes || !meminfoIsSelfConsistent(*meminfo)))) {
        view.error = EINVAL;
        return view;
    }
    // The host's reserve is the kernel's business where meminfo is its own;
    // set against a container's view it would take the host's whole reserve
    // off the container's free memory.
    view.lowWatermarkBytes = view.kernels ? reserveBytes : 0;
    view.onlineProcessors = parseZoneProcessorCount(zoneinfoText.text);
    return view;
}

bool meminfoIsTheKernels(const HostMeminfo& meminfo, std::optional<std::uint64_t> managedBytes) {
    return !managedBytes || meminfo.totalBytes >= *managedBytes - *managedBytes / 8;
}

}  // namespace platform::memory
