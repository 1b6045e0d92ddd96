// SQLite's own file layer with the faults of a unit's flash added, put in
// as the default for as long as the object lives (make it before the
// database is opened, and close the database before it goes):
// - reads that fail, once armed, after a given number more succeed, as a
//   bad disk's would;
// - syncs held until let go, as a slow disk's are: the test then sees what
//   else can go on while a commit waits for the disk.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace q816test {

class FaultyDisk {
 public:
  FaultyDisk() {
    base_ = sqlite3_vfs_find(nullptr);
    vfs_ = *base_;
    vfs_.zName = "faulty-disk";
    vfs_.szOsFile = static_cast<int>(sizeof(File)) + base_->szOsFile;
    vfs_.pAppData = this;
    vfs_.xOpen = &FaultyDisk::open;
    sqlite3_vfs_register(&vfs_, 1);
  }
  ~FaultyDisk() {
    releaseSyncs();
    sqlite3_vfs_unregister(&vfs_);
    sqlite3_vfs_register(base_, 1);
  }
  FaultyDisk(const FaultyDisk&) = delete;
  FaultyDisk& operator=(const FaultyDisk&) = delete;

  void failReadsAfter(int reads) { readsLeft_ = reads; }
  void healReads() { readsLeft_ = -1; }

  // Every sync from now on waits until releaseSyncs() (or, so that a fault
  // in the code under test ends the test instead of hanging it, a minute).
  void holdSyncs() {
    std::lock_guard<std::mutex> lock(mutex_);
    hold_ = true;
  }
  void releaseSyncs() {
    std::lock_guard<std::mutex> lock(mutex_);
    hold_ = false;
    changed_.notify_all();
  }
  // Until a sync is being held; false if none came within a minute.
  bool awaitHeldSync() {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kGuard, [this] { return held_ > 0; });
  }
  bool syncHeld() {
    std::lock_guard<std::mutex> lock(mutex_);
    return held_ > 0;
  }

 private:
  static constexpr std::chrono::minutes kGuard{1};

  struct File {
    sqlite3_file base;  // first: SQLite sees a File as an sqlite3_file
    FaultyDisk* owner;
    sqlite3_file* real() { return reinterpret_cast<sqlite3_file*>(this + 1); }
  };

  static File* as(sqlite3_file* file) { return reinterpret_cast<File*>(file); }

  void waitWhileHeld() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!hold_) return;
    ++held_;
    changed_.notify_all();
    changed_.wait_for(lock, kGuard, [this] { return !hold_; });
    --held_;
  }

  static int open(sqlite3_vfs* vfs, const char* name, sqlite3_file* file, int flags, int* out) {
    auto* self = static_cast<FaultyDisk*>(vfs->pAppData);
    File* wrapped = as(file);
    wrapped->base.pMethods = nullptr;
    wrapped->owner = self;
    const int rc = self->base_->xOpen(self->base_, name, wrapped->real(), flags, out);
    if (rc != SQLITE_OK) return rc;
    if (wrapped->real()->pMethods != nullptr) {
      // The real file's methods are the same for every file: wrapped once,
      // as files may be opened from several threads.
      std::call_once(self->wrapOnce_, [self, wrapped] { self->wrap(*wrapped->real()->pMethods); });
      wrapped->base.pMethods = &self->methods_;
    }
    return SQLITE_OK;
  }

  void wrap(const sqlite3_io_methods& real) {
    sqlite3_io_methods& methods = methods_;
    methods = real;
    methods.xClose = [](sqlite3_file* f) { return as(f)->real()->pMethods->xClose(as(f)->real()); };
    methods.xRead = [](sqlite3_file* f, void* buffer, int amount, sqlite3_int64 at) {
      FaultyDisk* owner = as(f)->owner;
      if (owner->readsLeft_ == 0) return SQLITE_IOERR_READ;
      if (owner->readsLeft_ > 0) --owner->readsLeft_;
      return as(f)->real()->pMethods->xRead(as(f)->real(), buffer, amount, at);
    };
    methods.xSync = [](sqlite3_file* f, int flags) {
      as(f)->owner->waitWhileHeld();
      return as(f)->real()->pMethods->xSync(as(f)->real(), flags);
    };
#define FORWARD(name)                                             \
  methods.name = [](sqlite3_file* f, auto... args) {              \
    return as(f)->real()->pMethods->name(as(f)->real(), args...); \
  }
    FORWARD(xWrite);
    FORWARD(xTruncate);
    FORWARD(xFileSize);
    FORWARD(xLock);
    FORWARD(xUnlock);
    FORWARD(xCheckReservedLock);
    FORWARD(xFileControl);
    FORWARD(xShmMap);
    FORWARD(xShmLock);
    FORWARD(xShmUnmap);
    FORWARD(xFetch);
    FORWARD(xUnfetch);
#undef FORWARD
    methods.xSectorSize = [](sqlite3_file* f) {
      return as(f)->real()->pMethods->xSectorSize(as(f)->real());
    };
    methods.xDeviceCharacteristics = [](sqlite3_file* f) {
      return as(f)->real()->pMethods->xDeviceCharacteristics(as(f)->real());
    };
    methods.xShmBarrier = [](sqlite3_file* f) {
      as(f)->real()->pMethods->xShmBarrier(as(f)->real());
    };
  }

  sqlite3_vfs* base_ = nullptr;
  sqlite3_vfs vfs_{};
  sqlite3_io_methods methods_{};
  std::once_flag wrapOnce_;
  std::atomic<int> readsLeft_{-1};  // below zero: never fail

  std::mutex mutex_;
  std::condition_variable changed_;
  bool hold_ = false;
  int held_ = 0;  // syncs waiting now
};

}  // namespace q816test
