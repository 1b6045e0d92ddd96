// Live heap bytes and allocations made through operator new, counted by the
// replacement of the global operators in heap_counter.cpp. Only the
// program that links heap_counter.cpp counts; malloc called directly (the C
// library's own tables, SQLite) is not seen, nor the allocator's per-chunk
// overhead: the figures are the bytes the code asked for.
#pragma once

#include <cstdint>

namespace q816bench {

struct HeapCount {
  std::int64_t liveBytes = 0;    // asked for and not yet given back
  std::int64_t allocations = 0;  // operator new calls so far
};

HeapCount heapNow();

}  // namespace q816bench
