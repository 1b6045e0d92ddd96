// Every global operator new and delete of this program, counted. Each block
// carries its requested size just below the address handed out:
//
//   raw ─┬─ padding (header − sizeof size) ─┬─ size ─┬─ block …
//        └──────────── header ──────────────┘        └ returned
//
// header is alignof(max_align_t), or the requested alignment when larger.
#include "bench/heap_counter.h"

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace {

std::atomic<std::int64_t> gLiveBytes{0};
std::atomic<std::int64_t> gAllocations{0};

constexpr std::size_t kHeader = alignof(std::max_align_t);
static_assert(kHeader >= sizeof(std::size_t), "the size fits in the header");

std::size_t headerFor(std::size_t alignment) { return alignment > kHeader ? alignment : kHeader; }

void* allocate(std::size_t size, std::size_t alignment) {
  const std::size_t header = headerFor(alignment);
  void* raw = nullptr;
  if (alignment > kHeader) {
    if (::posix_memalign(&raw, alignment, header + size) != 0) raw = nullptr;
  } else {
    raw = std::malloc(header + size);
  }
  if (raw == nullptr) return nullptr;
  auto* block = static_cast<unsigned char*>(raw) + header;
  *reinterpret_cast<std::size_t*>(block - sizeof(std::size_t)) = size;
  gLiveBytes.fetch_add(static_cast<std::int64_t>(size), std::memory_order_relaxed);
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  return block;
}

void* allocateOrThrow(std::size_t size, std::size_t alignment) {
  void* block = allocate(size, alignment);
  if (block == nullptr) throw std::bad_alloc();
  return block;
}

void release(void* pointer, std::size_t alignment) noexcept {
  if (pointer == nullptr) return;
  auto* block = static_cast<unsigned char*>(pointer);
  const std::size_t size = *reinterpret_cast<std::size_t*>(block - sizeof(std::size_t));
  gLiveBytes.fetch_sub(static_cast<std::int64_t>(size), std::memory_order_relaxed);
  std::free(block - headerFor(alignment));
}

constexpr std::size_t kPlain = alignof(std::max_align_t);

}  // namespace

namespace q816bench {

HeapCount heapNow() {
  HeapCount count;
  count.liveBytes = gLiveBytes.load(std::memory_order_relaxed);
  count.allocations = gAllocations.load(std::memory_order_relaxed);
  return count;
}

}  // namespace q816bench

void* operator new(std::size_t size) { return allocateOrThrow(size, kPlain); }
void* operator new[](std::size_t size) { return allocateOrThrow(size, kPlain); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return allocate(size, kPlain);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return allocate(size, kPlain);
}
void* operator new(std::size_t size, std::align_val_t alignment) {
  return allocateOrThrow(size, static_cast<std::size_t>(alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
  return allocateOrThrow(size, static_cast<std::size_t>(alignment));
}
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return allocate(size, static_cast<std::size_t>(alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment,
                     const std::nothrow_t&) noexcept {
  return allocate(size, static_cast<std::size_t>(alignment));
}

void operator delete(void* pointer) noexcept { release(pointer, kPlain); }
void operator delete[](void* pointer) noexcept { release(pointer, kPlain); }
void operator delete(void* pointer, std::size_t) noexcept { release(pointer, kPlain); }
void operator delete[](void* pointer, std::size_t) noexcept { release(pointer, kPlain); }
void operator delete(void* pointer, const std::nothrow_t&) noexcept { release(pointer, kPlain); }
void operator delete[](void* pointer, const std::nothrow_t&) noexcept {
  release(pointer, kPlain);
}
void operator delete(void* pointer, std::align_val_t alignment) noexcept {
  release(pointer, static_cast<std::size_t>(alignment));
}
void operator delete[](void* pointer, std::align_val_t alignment) noexcept {
  release(pointer, static_cast<std::size_t>(alignment));
}
void operator delete(void* pointer, std::size_t, std::align_val_t alignment) noexcept {
  release(pointer, static_cast<std::size_t>(alignment));
}
void operator delete[](void* pointer, std::size_t, std::align_val_t alignment) noexcept {
  release(pointer, static_cast<std::size_t>(alignment));
}
void operator delete(void* pointer, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  release(pointer, static_cast<std::size_t>(alignment));
}
void operator delete[](void* pointer, std::align_val_t alignment,
                       const std::nothrow_t&) noexcept {
  release(pointer, static_cast<std::size_t>(alignment));
}
