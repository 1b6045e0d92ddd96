// The device history of the reference host: one SQLite row per stored
// record.
//
//   CREATE TABLE history (
//     row_id    INTEGER PRIMARY KEY,
//     data_id   INTEGER NOT NULL,   -- the device's data id, unsigned
//     type_code INTEGER NOT NULL,   -- record type (5156 for the Q816-305C2)
//     time      INTEGER NOT NULL,   -- seconds since 1970-01-01 00:00 UTC
//     record    BLOB    NOT NULL)   -- the record as the device stored it
//
// Safe to use from several polling threads. The file is written in WAL mode
// and checkpointed on close, so a closed history is one self-contained file.
#pragma once

#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace smd::runtime {

class HistoryStore {
 public:
  struct Row {
    std::int64_t rowId = 0;
    std::uint32_t dataId = 0;
    int typeCode = 0;
    std::int64_t time = 0;
    std::vector<std::uint8_t> record;
  };

  // Opens or creates the file and the table; nullptr with `error` naming
  // the path when that fails.
  static std::unique_ptr<HistoryStore> open(const std::string& path, std::string& error);
  ~HistoryStore();
  HistoryStore(const HistoryStore&) = delete;
  HistoryStore& operator=(const HistoryStore&) = delete;

  // Appends a row; its row id, or -1 with lastError() set.
  std::int64_t append(std::uint32_t dataId, int typeCode, std::time_t time,
                      const unsigned char* record, unsigned int length);
  // Rows in insertion order (for tools and tests).
  std::vector<Row> rows();
  std::int64_t count();
  // Finalises the statements and closes the database; idempotent.
  void close();

  const std::string& path() const { return path_; }
  std::string lastError();

 private:
  explicit HistoryStore(std::string path);

  std::string path_;
  std::mutex mutex_;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
  std::string lastError_;
};

}  // namespace smd::runtime
