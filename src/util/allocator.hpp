#pragma once
// Heap settings for a process that streams large amounts of data.
//
// glibc hands memory that is freed at the top of a thread's heap back to the kernel once
// more than a few hundred KiB are free there, and serves blocks of 128 KiB and more with
// mmap. A transfer allocates and frees 256 KiB receive chunks all the time, so every chunk
// came back as fresh pages that had to be faulted in and zeroed again: that cost about half
// of a TCP+Noise transfer's throughput. With these settings freed chunks stay in the heap
// and are reused; memory in use stays bounded by the stack's windows and buffers.

namespace moravine {

// Call once at the start of main, before any thread is started.
void tuneAllocatorForStreaming();

}  // namespace moravine
