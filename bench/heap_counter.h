// Live heap bytes and allocations counted at malloc: this program's own
// malloc, calloc, realloc, free and the aligned forms stand in for the C
// library's (they call its __libc_ entry points), so that operator new,
// JsonCpp, SQLite and every other library are seen alike. Bytes are what
// malloc_usable_size reports for each block: what the block really holds,
// the allocator's header aside. Only the program that links heap_counter.cpp
// counts.
#pragma once

#include <cstdint>

namespace q816bench {

struct HeapCount {
  std::int64_t liveBytes = 0;    // held by blocks not yet freed
  std::int64_t allocations = 0;  // blocks handed out so far
};

HeapCount heapNow();

}  // namespace q816bench
