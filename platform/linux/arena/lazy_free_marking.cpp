// The range advised lazily freeable after a caller's stretch (lazy_free_marking.h).
#include "arena/lazy_free_marking.h"

namespace platform {

LazyFreeRange adviceAfterWriting(std::size_t writtenBytes, std::size_t stretchBytes, std::size_t pageBytes) {
    if (writtenBytes == 0) {
        return {};
    }
    const std::size_t lastStretch = (writtenBytes - 1) / stretchBytes * stretchBytes;
    LazyFreeRange advice;
    advice.fromBytes = lastStretch >= stretchBytes ? lastStretch - stretchBytes : 0;
    advice.toBytes = (writtenBytes - 1) / pageBytes * pageBytes + pageBytes;
    advice.newBytes = writtenBytes - lastStretch;
    return advice;
}

}  // namespace platform
