// Bytes the history writes to storage per row: /proc/self/io write_bytes
// over 10,000 rows of 611 bytes, against the row's own size. Not a test:
// it prints figures and judges nothing.
//
//   history_write_bytes [folder]     (default: the current directory; it
//                                     must be on a block device, not tmpfs)
//
// Cases: the store at smd-host's defaults (5-s batches) with rows coming
// unpaced; batches of a fixed number of rows (1, 10, 50, 150: one device
// polled every 5 s has 1 row a batch, 64 devices back to back about 150);
// and for comparison the first layout's way, a write-ahead log with one
// transaction per row.
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "smdhost/runtime/history_store.h"

namespace {

constexpr int kRows = 10000;
constexpr std::size_t kRecordBytes = 611;
// A row as the table holds it: the record and four integers.
constexpr double kRowBytes = kRecordBytes + 4 * 8;

long long writeBytes() {
  std::ifstream io("/proc/self/io");
  std::string key;
  long long value = 0;
  while (io >> key >> value) {
    if (key == "write_bytes:") return value;
  }
  return -1;
}

void removeFiles(const std::string& path) {
  for (const char* suffix : {"", "-journal", "-wal", "-shm"}) ::unlink((path + suffix).c_str());
}

void report(const char* name, long long bytes, long long fileBytes) {
  std::printf("%-44s %9.0f bytes/row  %5.2f x the row  (file %lld KiB)\n", name,
              static_cast<double>(bytes) / kRows, static_cast<double>(bytes) / kRows / kRowBytes,
              fileBytes / 1024);
}

long long fileSize(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  return in ? static_cast<long long>(in.tellg()) : 0;
}

// Through the store: `every` rows a batch (0: smd-host's batch interval).
void throughStore(const std::string& path, int every, const char* name) {
  removeFiles(path);
  smd::runtime::HistoryStore::Options options;
  options.batchInterval = every == 0 ? std::chrono::milliseconds(5000) : std::chrono::hours(24);
  std::string error;
  const long long before = writeBytes();
  auto store = smd::runtime::HistoryStore::open(path, options, nullptr, error);
  if (!store) {
    std::fprintf(stderr, "history_write_bytes: %s\n", error.c_str());
    return;
  }
  std::vector<unsigned char> record(kRecordBytes, 0x5A);
  for (int i = 0; i < kRows; ++i) {
    record[4] = static_cast<unsigned char>(i);
    store->enqueue(1001 + static_cast<std::uint32_t>(i % 64), 5156, 1797586527 + i, record.data(),
                   static_cast<unsigned>(record.size()));
    if (every > 0 && (i + 1) % every == 0) store->flush();
  }
  store->close();
  ::sync();
  report(name, writeBytes() - before, fileSize(path));
}

// The first layout's way: WAL, synchronous NORMAL, one transaction a row.
void firstLayout(const std::string& path) {
  removeFiles(path);
  const long long before = writeBytes();
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  sqlite3_exec(db,
               "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"
               "CREATE TABLE history (row_id INTEGER PRIMARY KEY, data_id INTEGER NOT NULL,"
               " type_code INTEGER NOT NULL, time INTEGER NOT NULL, record BLOB NOT NULL)",
               nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO history (data_id, type_code, time, record) VALUES (?,?,?,?)",
                     -1, &insert, nullptr);
  std::vector<unsigned char> record(kRecordBytes, 0x5A);
  for (int i = 0; i < kRows; ++i) {
    sqlite3_bind_int64(insert, 1, 1001 + i % 64);
    sqlite3_bind_int(insert, 2, 5156);
    sqlite3_bind_int64(insert, 3, 1797586527 + i);
    sqlite3_bind_blob(insert, 4, record.data(), static_cast<int>(record.size()), SQLITE_STATIC);
    sqlite3_step(insert);
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  sqlite3_close(db);
  ::sync();
  report("first layout: WAL, one transaction a row", writeBytes() - before, fileSize(path));
}

}  // namespace

int main(int argc, char** argv) {
  const std::string folder = argc > 1 ? argv[1] : ".";
  const std::string path = folder + "/history_write_bytes.db";
  if (writeBytes() < 0) {
    std::fprintf(stderr, "history_write_bytes: /proc/self/io has no write_bytes\n");
    return 1;
  }
  std::printf("%d rows of %zu bytes (%.0f bytes as a row) in %s\n", kRows, kRecordBytes, kRowBytes,
              path.c_str());
  throughStore(path, 0, "defaults (5-s batches), rows unpaced");
  throughStore(path, 150, "150 rows a batch (64 devices back to back)");
  throughStore(path, 50, "50 rows a batch");
  throughStore(path, 10, "10 rows a batch");
  throughStore(path, 1, "1 row a batch (one device, 5-s poll)");
  firstLayout(path);
  removeFiles(path);
  return 0;
}
