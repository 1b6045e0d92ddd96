#include "smdhost/runtime/history_store.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iterator>
#include <utility>

#include "smdhost/runtime/event_log.h"

namespace smd::runtime {

namespace {

constexpr const char* kTable =
    "CREATE TABLE IF NOT EXISTS history ("
    " row_id INTEGER PRIMARY KEY,"
    " data_id INTEGER NOT NULL,"
    " type_code INTEGER NOT NULL,"
    " time INTEGER NOT NULL,"
    " record BLOB NOT NULL)";
constexpr const char* kIndex =
    "CREATE INDEX IF NOT EXISTS history_device_time ON history (data_id, time)";

// How often retention looks for rows to remove, at most.
constexpr std::chrono::seconds kRetentionEvery{60};

// Runs a statement that takes no parameters and returns no rows we need.
bool runOnce(sqlite3* db, const char* sql) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) {
    return false;
  }
  int rc = SQLITE_ROW;
  while (rc == SQLITE_ROW) {
    rc = sqlite3_step(stmt);
  }
  sqlite3_finalize(stmt);
  return rc == SQLITE_DONE;
}

std::int64_t queryNumber(sqlite3* db, const char* sql) {
  sqlite3_stmt* stmt = nullptr;
  std::int64_t result = -1;
  if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) == SQLITE_OK &&
      sqlite3_step(stmt) == SQLITE_ROW) {
    result = sqlite3_column_int64(stmt, 0);
  }
  sqlite3_finalize(stmt);
  return result;
}

// SQLite's words for the failure, with the system's when it has them:
// "database or disk is full", "disk I/O error (No space left on device)".
std::string causeOf(sqlite3* db) {
  std::string cause = db != nullptr ? sqlite3_errmsg(db) : "cannot open";
  const int error = db != nullptr ? sqlite3_system_errno(db) : 0;
  if (error != 0) {
    cause += std::string(" (") + std::strerror(error) + ")";
  }
  return cause;
}

}  // namespace

HistoryStore::HistoryStore(std::string path, Options options, EventLog* events)
    : path_(std::move(path)), options_(options), events_(events) {}

HistoryStore::~HistoryStore() { close(); }

std::unique_ptr<HistoryStore> HistoryStore::open(const std::string& path, std::string& error) {
  return open(path, Options{}, nullptr, error);
}

std::unique_ptr<HistoryStore> HistoryStore::open(const std::string& path, const Options& options,
                                                 EventLog* events, std::string& error) {
  std::unique_ptr<HistoryStore> store(new HistoryStore(path, options, events));
  if (!store->openDatabase(error)) {
    return nullptr;
  }
  if (options.batchInterval.count() > 0) {
    store->writer_ = std::thread([raw = store.get()] { raw->writerLoop(); });
  }
  return store;
}

bool HistoryStore::openDatabase(std::string& error) {
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
  const auto fail = [&] {
    error = "history '" + path_ + "': " + causeOf(db_);
    closeDatabase();
    return false;
  };
  if (sqlite3_open_v2(path_.c_str(), &db_, flags, nullptr) != SQLITE_OK) {
    // SQLite tells the last of its attempts (reading an absent file); the
    // folder says why the file could not be made.
    const std::size_t slash = path_.find_last_of('/');
    const std::string folder = slash == std::string::npos ? "." : path_.substr(0, slash + 1);
    error = "history '" + path_ + "': " + causeOf(db_);
    if (::access(folder.c_str(), W_OK) != 0) {
      error += "; folder '" + folder + "': " + std::strerror(errno);
    }
    closeDatabase();
    return false;
  }
  sqlite3_extended_result_codes(db_, 1);
  sqlite3_busy_timeout(db_, 2000);
  // A rollback journal: appended pages are written once (a write-ahead log
  // writes them twice), and a batch is one transaction synced whole.
  if (!runOnce(db_, "PRAGMA journal_mode=DELETE") || !runOnce(db_, "PRAGMA synchronous=FULL")) {
    return fail();
  }
  const std::int64_t version = queryNumber(db_, "PRAGMA user_version");
  if (version < 0) {
    return fail();
  }
  if (version > kSchemaVersion) {
    error = "history '" + path_ + "': layout version " + std::to_string(version) +
            " is newer than this host's " + std::to_string(kSchemaVersion);
    closeDatabase();
    return false;
  }
  // The first layout had the table alone; the index and the version come
  // with this one, in one transaction.
  if (version < kSchemaVersion) {
    const std::string setVersion = "PRAGMA user_version=" + std::to_string(kSchemaVersion);
    if (!runOnce(db_, "BEGIN IMMEDIATE") || !runOnce(db_, kTable) || !runOnce(db_, kIndex) ||
        !runOnce(db_, setVersion.c_str()) || !runOnce(db_, "COMMIT")) {
      return fail();
    }
  }
  if (sqlite3_prepare_v2(db_,
                         "INSERT INTO history (data_id, type_code, time, record)"
                         " VALUES (?1, ?2, ?3, ?4)",
                         -1, &insert_, nullptr) != SQLITE_OK) {
    return fail();
  }
  struct stat info {};
  if (::stat(path_.c_str(), &info) != 0) {
    error = "history '" + path_ + "': " + std::strerror(errno);
    closeDatabase();
    return false;
  }
  device_ = static_cast<unsigned long long>(info.st_dev);
  inode_ = static_cast<unsigned long long>(info.st_ino);
  return true;
}

void HistoryStore::closeDatabase() {
  if (insert_ != nullptr) {
    sqlite3_finalize(insert_);
    insert_ = nullptr;
  }
  if (db_ != nullptr) {
    sqlite3_close(db_);
    db_ = nullptr;
  }
}

// The path names the file the database has open. An operator's rm or a
// log cleaner leaves SQLite writing into a file nobody can find again.
bool HistoryStore::fileStillOurs(std::string& why) {
  struct stat info {};
  if (::stat(path_.c_str(), &info) != 0) {
    why = errno == ENOENT ? "was removed" : std::string("cannot be checked: ") + std::strerror(errno);
    return false;
  }
  if (static_cast<unsigned long long>(info.st_dev) != device_ ||
      static_cast<unsigned long long>(info.st_ino) != inode_) {
    why = "was replaced by another file";
    return false;
  }
  return true;
}

void HistoryStore::emit(const char* kind, std::uint32_t dataId, bool aboutDevice,
                        const std::string& text, const std::string& field,
                        const std::string& value) {
  if (events_ == nullptr) {
    return;
  }
  Event event;
  event.kind = kind;
  event.dataId = dataId;
  event.aboutDevice = aboutDevice;
  event.text = text;
  event.fields["history"] = path_;
  if (!field.empty()) {
    event.fields[field] = value;
  }
  events_->emit(event);
}

// One transaction for the rows of `batch`, in order; the caller holds
// dbMutex_. False with `cause` when the file cannot be opened or the
// transaction fails (it is rolled back: none of the rows is in the file).
bool HistoryStore::writeBatch(const std::deque<Pending>& batch, std::vector<std::int64_t>& ids,
                              std::string& cause) {
  const auto failed = [this, &cause](const std::string& why) {
    if (db_ != nullptr && sqlite3_get_autocommit(db_) == 0) {
      runOnce(db_, "ROLLBACK");
    }
    cause = why;
    return false;
  };

  std::string why;
  if (db_ == nullptr || !fileStillOurs(why)) {
    closeDatabase();
    std::string error;
    if (!openDatabase(error)) {
      const std::string prefix = "history '" + path_ + "': ";
      return failed(error.compare(0, prefix.size(), prefix) == 0 ? error.substr(prefix.size())
                                                                 : error);
    }
    if (!why.empty()) {
      emit("warning", 0, false,
           "history file '" + path_ + "' " + why +
               "; a new one was made there (rows stored before are not in it)",
           "reason", why);
    }
  }

  if (!runOnce(db_, "BEGIN IMMEDIATE")) {
    return failed(causeOf(db_));
  }
  ids.clear();
  ids.reserve(batch.size());
  static const unsigned char kNothing = 0;
  for (const Pending& row : batch) {
    sqlite3_reset(insert_);
    sqlite3_bind_int64(insert_, 1, static_cast<sqlite3_int64>(row.dataId));
    sqlite3_bind_int(insert_, 2, row.typeCode);
    sqlite3_bind_int64(insert_, 3, static_cast<sqlite3_int64>(row.time));
    // A zero-length blob still has to be a blob, not NULL.
    sqlite3_bind_blob(insert_, 4, row.record.empty() ? &kNothing : row.record.data(),
                      static_cast<int>(row.record.size()), SQLITE_STATIC);
    const int rc = sqlite3_step(insert_);
    sqlite3_clear_bindings(insert_);
    sqlite3_reset(insert_);
    if (rc != SQLITE_DONE) {
      return failed(causeOf(db_));
    }
    ids.push_back(static_cast<std::int64_t>(sqlite3_last_insert_rowid(db_)));
  }
  if (!runOnce(db_, "COMMIT")) {
    return failed(causeOf(db_));
  }
  retain();
  return true;
}

// The account of a batch written or not, under mutex_. A failed batch goes
// back to the front of the queue when `keep` says so, before the rows that
// came while it was written: the order stays, and a full queue drops its
// oldest as ever.
void HistoryStore::settleLocked(std::deque<Pending>& batch, const std::vector<std::int64_t>& ids,
                                bool written, const std::string& cause, bool keep,
                                std::vector<Event>& told) {
  if (!written) {
    if (keep) {
      queue_.insert(queue_.begin(), std::make_move_iterator(batch.begin()),
                    std::make_move_iterator(batch.end()));
      while (options_.queueLimit > 0 && queue_.size() > options_.queueLimit) dropOldestLocked();
    }
    lastError_ = "history '" + path_ + "': " + cause;
    if (!failing_ || cause != failingCause_) {
      failing_ = true;
      failingCause_ = cause;
      emit("failure", 0, false,
           "history not stored: " + lastError_ + "; " + std::to_string(queue_.size()) +
               " row(s) kept in memory until it works again",
           "error", cause);
    }
    return;
  }
  if (failing_) {
    // Told at the level of the failure it ends, not with the rows.
    emit("warning", 0, false,
         "history writable again: " + std::to_string(batch.size()) + " waiting row(s) stored",
         "recovered", std::to_string(batch.size()));
    failing_ = false;
    failingCause_.clear();
  }
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const Pending& row = batch[i];
    ++stored_;
    ++storedBy_[row.dataId];
    if (events_ != nullptr) {
      Event event;
      event.kind = "history";
      event.dataId = row.dataId;
      event.text = "row " + std::to_string(ids[i]) + " (" + std::to_string(row.record.size()) +
                   " bytes)";
      event.fields["row"] = static_cast<Json::Int64>(ids[i]);
      event.fields["bytes"] = static_cast<Json::UInt>(row.record.size());
      event.fields["typeCode"] = row.typeCode;
      told.push_back(std::move(event));
    }
  }
}

// Every queued row in one transaction; the caller holds dbMutex_. The queue
// is locked only to take the rows and to settle their account, so that a
// batch waiting on the disk (a sync to slow flash) never holds up a polling
// thread that queues the next row. `thenClose` closes the store to new rows
// when the last batch is taken.
bool HistoryStore::writeQueued(bool thenClose) {
  std::deque<Pending> batch;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    batch.swap(queue_);
    writing_ = batch.size();
    if (thenClose) closed_ = true;
  }
  if (batch.empty()) {
    return true;
  }
  std::vector<std::int64_t> ids;
  std::string cause;
  const bool written = writeBatch(batch, ids, cause);
  std::vector<Event> told;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    writing_ = 0;
    settleLocked(batch, ids, written, cause, true, told);
  }
  for (const Event& event : told) events_->emit(event);
  return written;
}

void HistoryStore::dropOldestLocked() {
  const Pending oldest = std::move(queue_.front());
  queue_.pop_front();
  ++dropped_;
  // Told at the first drop and every thousandth after; the stop summary
  // has them all.
  if (dropped_ % 1000 == 1) {
    emit("failure", oldest.dataId, true,
         "history queue full (" + std::to_string(options_.queueLimit) +
             " rows): the oldest waiting row was dropped; " + std::to_string(dropped_) +
             " dropped in all",
         "dropped", std::to_string(dropped_));
  }
}

// Rows past their age, then the oldest rows while the live pages exceed the
// size allowed. Freed pages are reused by the next rows, so the file stops
// growing; nothing is vacuumed (that would rewrite the whole file).
void HistoryStore::retain() {
  if (options_.retentionSeconds <= 0 && options_.retentionBytes <= 0) {
    return;
  }
  const auto now = std::chrono::steady_clock::now();
  if (lastRetention_ != std::chrono::steady_clock::time_point{} &&
      now - lastRetention_ < kRetentionEvery) {
    return;
  }
  lastRetention_ = now;
  if (options_.retentionSeconds > 0) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_, "DELETE FROM history WHERE time < ?1", -1, &stmt, nullptr) ==
        SQLITE_OK) {
      sqlite3_bind_int64(stmt, 1,
                         static_cast<sqlite3_int64>(std::time(nullptr) - options_.retentionSeconds));
      sqlite3_step(stmt);
    }
    sqlite3_finalize(stmt);
  }
  if (options_.retentionBytes > 0) {
    const std::int64_t pages = queryNumber(db_, "PRAGMA page_count");
    const std::int64_t free = queryNumber(db_, "PRAGMA freelist_count");
    const std::int64_t pageSize = queryNumber(db_, "PRAGMA page_size");
    const std::int64_t rows = queryNumber(db_, "SELECT COUNT(*) FROM history");
    const std::int64_t used = (pages - free) * pageSize;
    if (rows > 0 && used > options_.retentionBytes) {
      const std::int64_t perRow = used / rows + 1;
      const std::int64_t excess = (used - options_.retentionBytes) / perRow + 1;
      sqlite3_stmt* stmt = nullptr;
      if (sqlite3_prepare_v2(db_,
                             "DELETE FROM history WHERE row_id IN"
                             " (SELECT row_id FROM history ORDER BY row_id LIMIT ?1)",
                             -1, &stmt, nullptr) == SQLITE_OK) {
        sqlite3_bind_int64(stmt, 1, excess);
        sqlite3_step(stmt);
      }
      sqlite3_finalize(stmt);
    }
  }
}

void HistoryStore::writerLoop() {
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait_for(lock, options_.batchInterval, [this] { return commitNow_ || stopWriter_; });
      if (stopWriter_) {
        return;
      }
      commitNow_ = false;
    }
    std::lock_guard<std::mutex> db(dbMutex_);
    writeQueued(false);
  }
}

bool HistoryStore::enqueue(std::uint32_t dataId, int typeCode, std::time_t time,
                           const unsigned char* record, unsigned int length) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) {
      lastError_ = "history '" + path_ + "' is closed";
      return false;
    }
    if (options_.queueLimit > 0 && queue_.size() >= options_.queueLimit) {
      dropOldestLocked();
    }
    Pending row{dataId, typeCode, static_cast<std::int64_t>(time), {}};
    if (record != nullptr && length > 0) {
      row.record.assign(record, record + length);
    }
    queue_.push_back(std::move(row));
    if (options_.batchInterval.count() != 0) {
      return true;
    }
  }
  std::lock_guard<std::mutex> db(dbMutex_);
  writeQueued(false);
  return true;
}

std::int64_t HistoryStore::append(std::uint32_t dataId, int typeCode, std::time_t time,
                                  const unsigned char* record, unsigned int length) {
  std::lock_guard<std::mutex> db(dbMutex_);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) {
      lastError_ = "history '" + path_ + "' is closed";
      return -1;
    }
  }
  // The rows queued before it go first; when they cannot, neither can it.
  if (!writeQueued(false)) {
    return -1;
  }
  std::deque<Pending> batch;
  batch.push_back(Pending{dataId, typeCode, static_cast<std::int64_t>(time), {}});
  if (record != nullptr && length > 0) {
    batch.back().record.assign(record, record + length);
  }
  std::vector<std::int64_t> ids;
  std::string cause;
  const bool written = writeBatch(batch, ids, cause);
  std::vector<Event> told;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    settleLocked(batch, ids, written, cause, false, told);
  }
  for (const Event& event : told) events_->emit(event);
  return written ? ids.front() : -1;
}

void HistoryStore::commitSoon() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) {
      return;
    }
    if (writer_.joinable()) {
      commitNow_ = true;
      wake_.notify_all();
      return;
    }
  }
  std::lock_guard<std::mutex> db(dbMutex_);
  writeQueued(false);
}

bool HistoryStore::flush() {
  std::lock_guard<std::mutex> db(dbMutex_);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) {
      return false;
    }
  }
  return writeQueued(false);
}

std::vector<HistoryStore::Row> HistoryStore::rows() {
  std::lock_guard<std::mutex> db(dbMutex_);
  std::vector<Row> out;
  if (db_ == nullptr) {
    return out;
  }
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db_,
                         "SELECT row_id, data_id, type_code, time, record FROM history"
                         " ORDER BY row_id",
                         -1, &stmt, nullptr) != SQLITE_OK) {
    return out;
  }
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    Row row;
    row.rowId = sqlite3_column_int64(stmt, 0);
    row.dataId = static_cast<std::uint32_t>(sqlite3_column_int64(stmt, 1));
    row.typeCode = sqlite3_column_int(stmt, 2);
    row.time = sqlite3_column_int64(stmt, 3);
    const auto* blob = static_cast<const unsigned char*>(sqlite3_column_blob(stmt, 4));
    const int size = sqlite3_column_bytes(stmt, 4);
    if (blob != nullptr && size > 0) {
      row.record.assign(blob, blob + size);
    }
    out.push_back(std::move(row));
  }
  sqlite3_finalize(stmt);
  return out;
}

std::int64_t HistoryStore::count() {
  std::lock_guard<std::mutex> db(dbMutex_);
  if (db_ == nullptr) {
    return 0;
  }
  return queryNumber(db_, "SELECT COUNT(*) FROM history");
}

void HistoryStore::close() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) {
      return;
    }
    stopWriter_ = true;
    wake_.notify_all();
  }
  if (writer_.joinable()) {
    writer_.join();
  }
  std::lock_guard<std::mutex> db(dbMutex_);
  writeQueued(true);
  closeDatabase();
}

std::string HistoryStore::lastError() {
  std::lock_guard<std::mutex> lock(mutex_);
  return lastError_;
}

std::uint64_t HistoryStore::storedRows() {
  std::lock_guard<std::mutex> lock(mutex_);
  return stored_;
}

std::uint64_t HistoryStore::storedRows(std::uint32_t dataId) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = storedBy_.find(dataId);
  return found == storedBy_.end() ? 0 : found->second;
}

std::uint64_t HistoryStore::queuedRows() {
  std::lock_guard<std::mutex> lock(mutex_);
  return queue_.size() + writing_;
}

std::uint64_t HistoryStore::droppedRows() {
  std::lock_guard<std::mutex> lock(mutex_);
  return dropped_;
}

}  // namespace smd::runtime
