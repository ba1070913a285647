#pragma once

// Gives the allocator's free memory back to the system once a job that handled a long
// recording or media file has ended. glibc keeps what such a job freed: its mmap threshold
// rises after the first large free, so later buffers of up to 32 MiB come from the heaps,
// and the heaps of the worker threads' arenas shrink only from their top. A process that
// runs for days would keep the high-water mark of every arena. Callable from any thread;
// it walks every arena in turn, taking each one's lock briefly.
namespace quorin {

void release_free_heap();

}  // namespace quorin
