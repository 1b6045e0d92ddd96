// The device history of the reference host: one SQLite row per stored
// record.
//
//   CREATE TABLE history (
//     row_id    INTEGER PRIMARY KEY,
//     data_id   INTEGER NOT NULL,   -- the device's data id, unsigned
//     type_code INTEGER NOT NULL,   -- record type (5156 for the Q816-305C2)
//     time      INTEGER NOT NULL,   -- seconds since 1970-01-01 00:00 UTC
//     record    BLOB    NOT NULL)   -- the record as the device stored it
//   CREATE INDEX history_device_time ON history (data_id, time)
//   PRAGMA user_version = 1
//
// A file of the first layout (the table alone, user_version 0) is brought to
// this one when opened.
//
// Rows are kept in a bounded queue in memory and written in batches, one
// transaction each: a row is told stored ("history" event) only once SQLite
// has committed it. A write that fails (disk full, I/O error, read-only file
// system) is a "failure" event naming the cause; the rows stay queued, in
// order, and are written when the store works again. Before every batch the
// store checks that the path still names the file it has open: a history
// removed or replaced underneath is noticed, a new file is made there and a
// "warning" says so. A full queue drops its oldest row, counted and told.
//
// The file is written with a rollback journal (no write-ahead log): appended
// pages are written once, and a batch costs little more than its rows.
//
// Safe to use from several polling threads. Queueing a row never waits for
// a batch on its way to the disk.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace smd::runtime {

class EventLog;
struct Event;

class HistoryStore {
 public:
  struct Row {
    std::int64_t rowId = 0;
    std::uint32_t dataId = 0;
    int typeCode = 0;
    std::int64_t time = 0;
    std::vector<std::uint8_t> record;
  };

  struct Options {
    // How long rows may wait for their batch; 0: every row is written as it
    // comes, on the caller's thread. commitSoon() and close() write at once.
    std::chrono::milliseconds batchInterval{0};
    std::size_t queueLimit = 10000;      // rows waiting at most; the oldest goes first
    std::int64_t retentionSeconds = 0;   // rows older than this go; 0: kept
    std::int64_t retentionBytes = 0;     // the oldest rows go above this; 0: no limit
  };

  // Layout this host writes (PRAGMA user_version).
  static constexpr int kSchemaVersion = 1;

  // Opens or creates the file and the table; nullptr with `error` naming
  // the path when that fails. `events` (may be null) is told of rows
  // stored, failed writes and a file made anew.
  static std::unique_ptr<HistoryStore> open(const std::string& path, std::string& error);
  static std::unique_ptr<HistoryStore> open(const std::string& path, const Options& options,
                                            EventLog* events, std::string& error);
  ~HistoryStore();
  HistoryStore(const HistoryStore&) = delete;
  HistoryStore& operator=(const HistoryStore&) = delete;

  // Stores a row at once; its row id, or -1 with lastError() set (the row is
  // then not kept).
  std::int64_t append(std::uint32_t dataId, int typeCode, std::time_t time,
                      const unsigned char* record, unsigned int length);
  // Queues a row for the next batch. False when the store is closed.
  bool enqueue(std::uint32_t dataId, int typeCode, std::time_t time, const unsigned char* record,
               unsigned int length);
  // The batch is written now (an alarm, a state change): on the caller's
  // thread when there is no batch interval, else by the writer soon.
  void commitSoon();
  // Writes the queued rows now, on the caller's thread. True when none are
  // left waiting.
  bool flush();

  // Rows in insertion order (for tools and tests).
  std::vector<Row> rows();
  std::int64_t count();
  // Writes what is queued, finalises the statements and closes the
  // database; idempotent. Rows that could not be written stay counted as
  // queued.
  void close();

  const std::string& path() const { return path_; }
  std::string lastError();

  // The run's account of rows: committed, waiting, and dropped from a full
  // queue. Every row enqueued is in exactly one of them.
  std::uint64_t storedRows();
  std::uint64_t storedRows(std::uint32_t dataId);
  std::uint64_t queuedRows();
  std::uint64_t droppedRows();

 private:
  struct Pending {
    std::uint32_t dataId;
    int typeCode;
    std::int64_t time;
    std::vector<std::uint8_t> record;
  };

  HistoryStore(std::string path, Options options, EventLog* events);

  bool openDatabase(std::string& error);
  void closeDatabase();
  bool fileStillOurs(std::string& why);
  bool writeQueued(bool thenClose);
  bool writeBatch(const std::deque<Pending>& batch, std::vector<std::int64_t>& ids,
                  std::string& cause);
  void settleLocked(std::deque<Pending>& batch, const std::vector<std::int64_t>& ids, bool written,
                    const std::string& cause, bool keep, std::vector<Event>& told);
  void dropOldestLocked();
  void retain();
  void writerLoop();
  void emit(const char* kind, std::uint32_t dataId, bool aboutDevice, const std::string& text,
            const std::string& field, const std::string& value);

  std::string path_;
  Options options_;
  EventLog* events_;
  // The database and what goes with it: held by whoever writes or reads
  // the file, and taken before mutex_ when both are.
  std::mutex dbMutex_;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
  // The file the database has open, as the path named it then.
  unsigned long long device_ = 0;
  unsigned long long inode_ = 0;
  std::chrono::steady_clock::time_point lastRetention_{};

  // The queue and the account of rows, held briefly: never over a write.
  std::mutex mutex_;
  bool closed_ = false;
  std::string lastError_;
  std::deque<Pending> queue_;
  std::size_t writing_ = 0;       // rows taken from the queue by the batch being written
  bool failing_ = false;          // the last batch failed; told once per run of failures
  std::string failingCause_;
  std::uint64_t stored_ = 0;
  std::uint64_t dropped_ = 0;
  std::map<std::uint32_t, std::uint64_t> storedBy_;

  std::thread writer_;
  std::condition_variable wake_;
  bool commitNow_ = false;
  bool stopWriter_ = false;
};

}  // namespace smd::runtime
