#include "smdhost/runtime/history_store.h"

#include <sqlite3.h>

#include <utility>

namespace smd::runtime {

namespace {

constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS history ("
    " row_id INTEGER PRIMARY KEY,"
    " data_id INTEGER NOT NULL,"
    " type_code INTEGER NOT NULL,"
    " time INTEGER NOT NULL,"
    " record BLOB NOT NULL)";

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

}  // namespace

HistoryStore::HistoryStore(std::string path) : path_(std::move(path)) {}

HistoryStore::~HistoryStore() { close(); }

std::unique_ptr<HistoryStore> HistoryStore::open(const std::string& path, std::string& error) {
  std::unique_ptr<HistoryStore> store(new HistoryStore(path));
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
  if (sqlite3_open_v2(path.c_str(), &store->db_, flags, nullptr) != SQLITE_OK) {
    error = "history '" + path +
            "': " + (store->db_ != nullptr ? sqlite3_errmsg(store->db_) : "cannot open");
    return nullptr;
  }
  sqlite3_busy_timeout(store->db_, 2000);
  if (!runOnce(store->db_, "PRAGMA journal_mode=WAL") ||
      !runOnce(store->db_, "PRAGMA synchronous=NORMAL") || !runOnce(store->db_, kSchema) ||
      sqlite3_prepare_v2(store->db_,
                         "INSERT INTO history (data_id, type_code, time, record)"
                         " VALUES (?1, ?2, ?3, ?4)",
                         -1, &store->insert_, nullptr) != SQLITE_OK) {
    error = "history '" + path + "': " + sqlite3_errmsg(store->db_);
    return nullptr;
  }
  return store;
}

std::int64_t HistoryStore::append(std::uint32_t dataId, int typeCode, std::time_t time,
                                  const unsigned char* record, unsigned int length) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (insert_ == nullptr) {
    lastError_ = "history '" + path_ + "' is closed";
    return -1;
  }
  sqlite3_reset(insert_);
  sqlite3_bind_int64(insert_, 1, static_cast<sqlite3_int64>(dataId));
  sqlite3_bind_int(insert_, 2, typeCode);
  sqlite3_bind_int64(insert_, 3, static_cast<sqlite3_int64>(time));
  // A zero-length blob still has to be a blob, not NULL.
  static const unsigned char kNothing = 0;
  sqlite3_bind_blob(insert_, 4, record != nullptr ? record : &kNothing,
                    static_cast<int>(record != nullptr ? length : 0), SQLITE_TRANSIENT);
  const int rc = sqlite3_step(insert_);
  sqlite3_clear_bindings(insert_);
  sqlite3_reset(insert_);
  if (rc != SQLITE_DONE) {
    lastError_ = "history '" + path_ + "': " + sqlite3_errmsg(db_);
    return -1;
  }
  return static_cast<std::int64_t>(sqlite3_last_insert_rowid(db_));
}

std::vector<HistoryStore::Row> HistoryStore::rows() {
  std::lock_guard<std::mutex> lock(mutex_);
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
  std::lock_guard<std::mutex> lock(mutex_);
  if (db_ == nullptr) {
    return 0;
  }
  sqlite3_stmt* stmt = nullptr;
  std::int64_t result = 0;
  if (sqlite3_prepare_v2(db_, "SELECT COUNT(*) FROM history", -1, &stmt, nullptr) == SQLITE_OK &&
      sqlite3_step(stmt) == SQLITE_ROW) {
    result = sqlite3_column_int64(stmt, 0);
  }
  sqlite3_finalize(stmt);
  return result;
}

void HistoryStore::close() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (insert_ != nullptr) {
    sqlite3_finalize(insert_);
    insert_ = nullptr;
  }
  if (db_ != nullptr) {
    sqlite3_close(db_);
    db_ = nullptr;
  }
}

std::string HistoryStore::lastError() {
  std::lock_guard<std::mutex> lock(mutex_);
  return lastError_;
}

}  // namespace smd::runtime
