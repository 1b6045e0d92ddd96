#include "fuzz/memory_files.h"

#include <sanitizer/asan_interface.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <vector>

#include "fuzz/fuzz_input.h"

namespace q816fuzz {
namespace {

struct Handle;

// A file: its bytes, the handles open on it (for their locks) and the
// shared-memory regions of the database it is.
struct Node {
  std::vector<unsigned char> bytes;
  std::vector<Handle*> open;
  std::vector<std::unique_ptr<char[]>> regions;
  int regionSize = 0;
};

struct Handle {
  sqlite3_file base;  // first: SQLite hands this pointer back
  std::shared_ptr<Node> node;
  std::string name;  // empty for a temporary file
  bool deleteOnClose = false;
  int lock = SQLITE_LOCK_NONE;
  unsigned shmShared = 0;  // shared-memory lock slots held, one bit each
  unsigned shmExclusive = 0;
  bool shmMapped = false;
};

std::map<std::string, std::shared_ptr<Node>>& files() {
  static std::map<std::string, std::shared_ptr<Node>> names;
  return names;
}

Handle& handleOf(sqlite3_file* file) { return *reinterpret_cast<Handle*>(file); }

int fileClose(sqlite3_file* file) {
  Handle& h = handleOf(file);
  auto& open = h.node->open;
  open.erase(std::remove(open.begin(), open.end(), &h), open.end());
  if (h.deleteOnClose && !h.name.empty()) files().erase(h.name);
  h.~Handle();
  return SQLITE_OK;
}

int fileRead(sqlite3_file* file, void* out, int amount, sqlite3_int64 offset) {
  const auto& bytes = handleOf(file).node->bytes;
  const auto at = static_cast<std::size_t>(offset);
  const std::size_t want = static_cast<std::size_t>(amount);
  const std::size_t have = at < bytes.size() ? std::min(want, bytes.size() - at) : 0;
  if (have > 0) std::memcpy(out, bytes.data() + at, have);
  if (have == want) return SQLITE_OK;
  std::memset(static_cast<char*>(out) + have, 0, want - have);
  return SQLITE_IOERR_SHORT_READ;
}

int fileWrite(sqlite3_file* file, const void* in, int amount, sqlite3_int64 offset) {
  auto& bytes = handleOf(file).node->bytes;
  const auto at = static_cast<std::size_t>(offset);
  const auto count = static_cast<std::size_t>(amount);
  if (bytes.size() < at + count) bytes.resize(at + count);
  std::memcpy(bytes.data() + at, in, count);
  return SQLITE_OK;
}

int fileTruncate(sqlite3_file* file, sqlite3_int64 size) {
  auto& bytes = handleOf(file).node->bytes;
  if (static_cast<std::size_t>(size) < bytes.size()) bytes.resize(static_cast<std::size_t>(size));
  return SQLITE_OK;
}

int fileSync(sqlite3_file*, int) { return SQLITE_OK; }

int fileSize(sqlite3_file* file, sqlite3_int64* size) {
  *size = static_cast<sqlite3_int64>(handleOf(file).node->bytes.size());
  return SQLITE_OK;
}

// The highest lock another handle on the same file holds.
int othersLock(const Handle& h) {
  int highest = SQLITE_LOCK_NONE;
  for (const Handle* other : h.node->open) {
    if (other != &h) highest = std::max(highest, other->lock);
  }
  return highest;
}

// As POSIX advisory locks do it for SQLite: shared unless a writer is about
// to write, one reserved, exclusive once no one else reads; a refused
// exclusive keeps the pending lock that keeps new readers out.
int fileLock(sqlite3_file* file, int level) {
  Handle& h = handleOf(file);
  if (h.lock >= level) return SQLITE_OK;
  const int others = othersLock(h);
  switch (level) {
    case SQLITE_LOCK_SHARED:
      if (others >= SQLITE_LOCK_PENDING) return SQLITE_BUSY;
      break;
    case SQLITE_LOCK_RESERVED:
      if (others >= SQLITE_LOCK_RESERVED) return SQLITE_BUSY;
      break;
    default:  // pending or exclusive
      if (others >= SQLITE_LOCK_RESERVED && h.lock < SQLITE_LOCK_RESERVED) return SQLITE_BUSY;
      h.lock = SQLITE_LOCK_PENDING;
      if (level == SQLITE_LOCK_EXCLUSIVE && others >= SQLITE_LOCK_SHARED) return SQLITE_BUSY;
      break;
  }
  h.lock = level;
  return SQLITE_OK;
}

int fileUnlock(sqlite3_file* file, int level) {
  Handle& h = handleOf(file);
  if (h.lock > level) h.lock = level;
  return SQLITE_OK;
}

int fileCheckReservedLock(sqlite3_file* file, int* reserved) {
  const Handle& h = handleOf(file);
  *reserved = std::max(h.lock, othersLock(h)) >= SQLITE_LOCK_RESERVED ? 1 : 0;
  return SQLITE_OK;
}

int fileControl(sqlite3_file*, int, void*) { return SQLITE_NOTFOUND; }

// What the platform VFS answers for a local disk.
int fileSectorSize(sqlite3_file*) { return 4096; }
int fileDeviceCharacteristics(sqlite3_file*) { return SQLITE_IOCAP_POWERSAFE_OVERWRITE; }

int shmMap(sqlite3_file* file, int region, int size, int extend, void volatile** out) {
  Handle& h = handleOf(file);
  Node& node = *h.node;
  *out = nullptr;
  if (node.regionSize != 0 && node.regionSize != size) return SQLITE_IOERR_SHMMAP;
  const auto index = static_cast<std::size_t>(region);
  if (index >= node.regions.size()) {
    if (extend == 0) return SQLITE_OK;
    node.regionSize = size;
    while (node.regions.size() <= index) {
      node.regions.emplace_back(new char[static_cast<std::size_t>(size)]());
    }
  }
  h.shmMapped = true;
  *out = node.regions[index].get();
  return SQLITE_OK;
}

int shmLock(sqlite3_file* file, int offset, int count, int flags) {
  Handle& h = handleOf(file);
  const unsigned mask = ((1u << count) - 1u) << offset;
  if ((flags & SQLITE_SHM_UNLOCK) != 0) {
    h.shmShared &= ~mask;
    h.shmExclusive &= ~mask;
    return SQLITE_OK;
  }
  const bool exclusive = (flags & SQLITE_SHM_EXCLUSIVE) != 0;
  for (const Handle* other : h.node->open) {
    if (other == &h) continue;
    if ((other->shmExclusive & mask) != 0) return SQLITE_BUSY;
    if (exclusive && (other->shmShared & mask) != 0) return SQLITE_BUSY;
  }
  if (exclusive) {
    h.shmShared &= ~mask;
    h.shmExclusive |= mask;
  } else {
    h.shmShared |= mask;
  }
  return SQLITE_OK;
}

void shmBarrier(sqlite3_file*) {}

// The regions go when the last handle that mapped them unmaps with
// `remove` (SQLite deleting the -shm file), as the file would.
int shmUnmap(sqlite3_file* file, int remove) {
  Handle& h = handleOf(file);
  h.shmMapped = false;
  h.shmShared = h.shmExclusive = 0;
  const auto& open = h.node->open;
  const bool mappedElsewhere =
      std::any_of(open.begin(), open.end(), [](const Handle* o) { return o->shmMapped; });
  if (remove != 0 && !mappedElsewhere) {
    h.node->regions.clear();
    h.node->regionSize = 0;
  }
  return SQLITE_OK;
}

const sqlite3_io_methods kMethods = {
    2,  // shared memory, no memory mapping
    fileClose,      fileRead,   fileWrite,  fileTruncate,
    fileSync,       fileSize,   fileLock,   fileUnlock,
    fileCheckReservedLock,      fileControl, fileSectorSize,
    fileDeviceCharacteristics,  shmMap,     shmLock,
    shmBarrier,     shmUnmap,   nullptr,    nullptr,
};

int vfsOpen(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags, int* outFlags) {
  auto* h = new (file) Handle();
  h->deleteOnClose = (flags & SQLITE_OPEN_DELETEONCLOSE) != 0;
  if (name == nullptr) {
    h->node = std::make_shared<Node>();
  } else {
    h->name = name;
    auto found = files().find(h->name);
    if (found == files().end()) {
      if ((flags & SQLITE_OPEN_CREATE) == 0) {
        h->~Handle();
        return SQLITE_CANTOPEN;
      }
      found = files().emplace(h->name, std::make_shared<Node>()).first;
    } else if ((flags & SQLITE_OPEN_EXCLUSIVE) != 0) {
      h->~Handle();
      return SQLITE_CANTOPEN;
    }
    h->node = found->second;
  }
  h->node->open.push_back(h);
  h->base.pMethods = &kMethods;
  if (outFlags != nullptr) *outFlags = flags;
  return SQLITE_OK;
}

int vfsDelete(sqlite3_vfs*, const char* name, int) {
  return files().erase(name) != 0 ? SQLITE_OK : SQLITE_IOERR_DELETE_NOENT;
}

int vfsAccess(sqlite3_vfs*, const char* name, int, int* result) {
  *result = files().count(name) != 0 ? 1 : 0;
  return SQLITE_OK;
}

// The names the targets use are absolute already.
int vfsFullPathname(sqlite3_vfs*, const char* name, int size, char* out) {
  sqlite3_snprintf(size, out, "%s", name);
  return SQLITE_OK;
}

// ---- The heap -------------------------------------------------------------

// A block: this header, the bytes asked for, then at least kRedzone bytes of
// its class that stay poisoned.
struct Block {
  std::uint32_t sizeClass;
  std::uint32_t size;
  Block* next;  // in its class's list of blocks given back
};
static_assert(sizeof(Block) == 16, "SQLite wants 8-byte alignment; the header keeps 16");
constexpr std::size_t kRedzone = 16;
constexpr unsigned kSmallestLog = 6;
constexpr std::size_t kSmallest = std::size_t{1} << kSmallestLog;  // 64 bytes
constexpr std::uint32_t kClasses = 13;  // 64 bytes … 256 KiB
constexpr std::uint32_t kOwnBlock = kClasses;  // larger: the allocator's own block
// The blocks a class was given back last wait, poisoned, until this many
// more have come back; then they go on the class's stack of blocks to hand
// out, the most recent first (its memory is the warmest).
constexpr std::size_t kWaiting = 16;

struct SizeClass {
  Block* waiting[kWaiting] = {};
  std::size_t next = 0;  // the oldest of the waiting, the slot to fill
  Block* ready = nullptr;
};
SizeClass sizeClasses[kClasses];
// No lock: SQLite runs single-threaded in these targets (useSqliteHeap),
// and the targets call it from one thread.

__attribute__((no_sanitize("coverage"))) inline std::size_t classBytes(std::uint32_t c) {
  return kSmallest << c;
}

__attribute__((no_sanitize("coverage"))) inline void* payload(Block* b) {
  return reinterpret_cast<char*>(b) + sizeof(Block);
}
__attribute__((no_sanitize("coverage"))) inline Block* blockOf(void* p) {
  return reinterpret_cast<Block*>(static_cast<char*>(p) - sizeof(Block));
}

// Only [payload, payload + size) of a block in use is addressable: its
// header and the rest of its class's bytes stay poisoned, and a block given
// back is poisoned whole. So a block changes only the bytes it exposes.
__attribute__((no_sanitize("address", "coverage"))) void expose(Block* b, std::size_t size) {
  b->size = static_cast<std::uint32_t>(size);
  ASAN_UNPOISON_MEMORY_REGION(payload(b), size);
}

// Poisons what `expose` made addressable (whole granules: the block's
// redzone holds the rounding).
__attribute__((no_sanitize("address", "coverage"))) void cover(Block* b) {
  ASAN_POISON_MEMORY_REGION(payload(b), (std::size_t{b->size} + 7) & ~std::size_t{7});
}

__attribute__((no_sanitize("address", "coverage"))) void* heapMalloc(int n) {
  const auto size = static_cast<std::size_t>(n < 0 ? 0 : n);
  // The smallest class that holds header, bytes and redzone.
  const std::size_t need = sizeof(Block) + size + kRedzone;
  std::uint32_t c = kOwnBlock;
  if (need <= classBytes(kClasses - 1)) {
    const auto bits = static_cast<unsigned>(64 - __builtin_clzll((need - 1) | (kSmallest - 1)));
    c = bits - kSmallestLog;
  }
  Block* b = nullptr;
  if (c == kOwnBlock) {
    b = static_cast<Block*>(std::malloc(sizeof(Block) + size));
    if (b == nullptr) return nullptr;
    b->sizeClass = kOwnBlock;
    ASAN_POISON_MEMORY_REGION(b, sizeof(Block));
  } else {
    SizeClass& sc = sizeClasses[c];
    if (sc.ready != nullptr) {
      b = sc.ready;
      sc.ready = b->next;
    } else {
      b = static_cast<Block*>(std::malloc(classBytes(c)));
      if (b == nullptr) return nullptr;
      b->sizeClass = c;
      ASAN_POISON_MEMORY_REGION(b, classBytes(c));
    }
  }
  b->next = nullptr;
  expose(b, size);
  return payload(b);
}

__attribute__((no_sanitize("address", "coverage"))) void heapFree(void* p) {
  if (p == nullptr) return;
  Block* b = blockOf(p);
  if (b->sizeClass == kOwnBlock) {
    std::free(b);
    return;
  }
  cover(b);
  SizeClass& sc = sizeClasses[b->sizeClass];
  Block* oldest = sc.waiting[sc.next];
  if (oldest != nullptr) {
    oldest->next = sc.ready;
    sc.ready = oldest;
  }
  sc.waiting[sc.next] = b;
  sc.next = (sc.next + 1) % kWaiting;
}

__attribute__((no_sanitize("address", "coverage"))) int heapSize(void* p) {
  return p == nullptr ? 0 : static_cast<int>(blockOf(p)->size);
}

__attribute__((no_sanitize("address", "coverage"))) void* heapRealloc(void* p, int n) {
  if (p == nullptr) return heapMalloc(n);
  Block* b = blockOf(p);
  const auto size = static_cast<std::size_t>(n < 0 ? 0 : n);
  if (b->sizeClass != kOwnBlock && sizeof(Block) + size + kRedzone <= classBytes(b->sizeClass)) {
    cover(b);
    expose(b, size);
    return p;
  }
  void* moved = heapMalloc(n);
  if (moved == nullptr) return nullptr;
  std::memcpy(moved, p, std::min<std::size_t>(size, b->size));
  heapFree(p);
  return moved;
}

int heapRoundup(int n) { return (n + 7) & ~7; }
int heapInit(void*) { return SQLITE_OK; }
void heapShutdown(void*) {}

}  // namespace

void useSqliteHeap() {
  static bool installed = false;
  if (installed) return;
  static const sqlite3_mem_methods methods = {heapMalloc, heapFree,  heapRealloc, heapSize,
                                              heapRoundup, heapInit, heapShutdown, nullptr};
  // One thread calls SQLite here: no mutex is taken on each call and each
  // allocation, and no memory statistics are kept (nothing reads them).
  if (sqlite3_config(SQLITE_CONFIG_SINGLETHREAD) != SQLITE_OK ||
      sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0) != SQLITE_OK ||
      sqlite3_config(SQLITE_CONFIG_MALLOC, &methods) != SQLITE_OK) {
    fail("cannot give SQLite its heap (called after SQLite started?)");
  }
  installed = true;
}

void useMemoryFiles() {
  static bool installed = false;
  if (installed) return;
  sqlite3_initialize();
  static sqlite3_vfs vfs = *sqlite3_vfs_find(nullptr);
  vfs.szOsFile = sizeof(Handle);
  vfs.pNext = nullptr;
  vfs.zName = "q816-fuzz-memory";
  vfs.pAppData = nullptr;
  vfs.xOpen = vfsOpen;
  vfs.xDelete = vfsDelete;
  vfs.xAccess = vfsAccess;
  vfs.xFullPathname = vfsFullPathname;
  if (sqlite3_vfs_register(&vfs, 1) != SQLITE_OK) fail("cannot register the memory files");
  installed = true;
}

void putMemoryDatabase(const std::string& path, const std::uint8_t* bytes, std::size_t size) {
  for (const char* suffix : {"", "-wal", "-journal"}) files().erase(path + suffix);
  if (size == 0) return;
  auto node = std::make_shared<Node>();
  node->bytes.assign(bytes, bytes + size);
  files().emplace(path, std::move(node));
}

}  // namespace q816fuzz
