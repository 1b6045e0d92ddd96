// The C library's allocator, counted. glibc exports its allocator under
// __libc_ names as well; the functions below are found before it by every
// object of the program (the executable comes first in symbol lookup), and
// hand each call on. The C library's own internal allocations (stdio
// buffers, the loader) go past them and are not counted.
#include "bench/heap_counter.h"

#include <malloc.h>

#include <atomic>
#include <cerrno>
#include <cstddef>

extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* pointer, std::size_t size);
void __libc_free(void* pointer);
void* __libc_memalign(std::size_t alignment, std::size_t size);
}

namespace {

std::atomic<std::int64_t> gLiveBytes{0};
std::atomic<std::int64_t> gAllocations{0};

void* counted(void* block) {
  if (block != nullptr) {
    gLiveBytes.fetch_add(static_cast<std::int64_t>(malloc_usable_size(block)),
                         std::memory_order_relaxed);
    gAllocations.fetch_add(1, std::memory_order_relaxed);
  }
  return block;
}

void uncount(void* block) {
  if (block != nullptr) {
    gLiveBytes.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(block)),
                         std::memory_order_relaxed);
  }
}

}  // namespace

namespace q816bench {

HeapCount heapNow() {
  HeapCount count;
  count.liveBytes = gLiveBytes.load(std::memory_order_relaxed);
  count.allocations = gAllocations.load(std::memory_order_relaxed);
  return count;
}

}  // namespace q816bench

extern "C" {

void* malloc(std::size_t size) { return counted(__libc_malloc(size)); }

void* calloc(std::size_t count, std::size_t size) { return counted(__libc_calloc(count, size)); }

void* realloc(void* pointer, std::size_t size) {
  const std::int64_t before =
      pointer != nullptr ? static_cast<std::int64_t>(malloc_usable_size(pointer)) : 0;
  void* block = __libc_realloc(pointer, size);
  if (block == nullptr) {
    // size 0 frees the block; otherwise the old block stays as it was.
    if (size == 0 && pointer != nullptr) gLiveBytes.fetch_sub(before, std::memory_order_relaxed);
    return nullptr;
  }
  gLiveBytes.fetch_add(static_cast<std::int64_t>(malloc_usable_size(block)) - before,
                       std::memory_order_relaxed);
  if (pointer == nullptr) gAllocations.fetch_add(1, std::memory_order_relaxed);
  return block;
}

void free(void* pointer) {
  uncount(pointer);
  __libc_free(pointer);
}

void* memalign(std::size_t alignment, std::size_t size) {
  return counted(__libc_memalign(alignment, size));
}

void* aligned_alloc(std::size_t alignment, std::size_t size) {
  return counted(__libc_memalign(alignment, size));
}

int posix_memalign(void** out, std::size_t alignment, std::size_t size) {
  if (alignment % sizeof(void*) != 0 || (alignment & (alignment - 1)) != 0) return EINVAL;
  void* block = counted(__libc_memalign(alignment, size));
  if (block == nullptr) return ENOMEM;
  *out = block;
  return 0;
}

}  // extern "C"
