/*
 * Returns free heap pages through glibc's malloc_trim.
 */
#include "common/heap_trim.h"

#include <malloc.h>

namespace quorin {

// Padding 0 keeps only the minimum free at the heap's top.
void release_free_heap() { malloc_trim(0); }

}  // namespace quorin
