// SQLite files in this process's memory, for the targets over database
// files (history, outbox): a file system of their own that SQLite sees
// through its default VFS, so that the code under test opens its paths as
// it does in use (its own connections, its own flags, write-ahead logs and
// their shared-memory index) while no input costs a system call.
//
// The files behave as on a local disk for one process: a name holds bytes
// until it is deleted, a file opened stays readable after its name goes,
// locks of the database and of its shared memory are kept per file and
// refused (SQLITE_BUSY) as POSIX advisory locks between connections would
// be, and the shared memory outlives its connections as a -shm file does.
// Time, randomness and sleep are the platform VFS's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace q816fuzz {

// SQLite's heap for these targets: blocks in size classes of their own,
// kept and handed out again in turn, so that SQLite's many small
// allocations per connection (the parser's, the schema's) cost no trip
// through the sanitizer's allocator and its quarantine each. What the
// targets' code can touch stays guarded as ASan guards it: only the bytes
// asked for are addressable, the rest of a block and a block given back are
// poisoned, and a block goes back out only after 16 more of its class have
// come back (a use after free is seen for a while). SQLite runs in its
// single-thread mode with it, without memory statistics: the targets call
// it from one thread, and no call or allocation takes a mutex.
// Call before anything else of SQLite; later calls do nothing.
void useSqliteHeap();

// Makes the memory files SQLite's default VFS. Once per process, before the
// first connection; later calls do nothing.
void useMemoryFiles();

// Puts `bytes` in place as the database `path`, with no journal, write-ahead
// log or shared memory of an earlier input beside it; no bytes: no file.
void putMemoryDatabase(const std::string& path, const std::uint8_t* bytes, std::size_t size);

}  // namespace q816fuzz
