#include "src/util/allocator.hpp"

#include <malloc.h>

namespace moravine {

namespace {

// Blocks up to 1 MiB come from the heap (receive chunks are 256 KiB); the 4 MiB copy
// buffers, allocated once per transfer, still get their own mapping.
constexpr int mmapThreshold = 1 << 20;
// Up to 32 MiB freed at a heap's top stays there for reuse.
constexpr int trimThreshold = 32 << 20;

}  // namespace

void tuneAllocatorForStreaming() {
    mallopt(M_MMAP_THRESHOLD, mmapThreshold);
    mallopt(M_TRIM_THRESHOLD, trimThreshold);
}

}  // namespace moravine
