/*
 * Reads rows from an SQLite history database and formats epoch seconds as UTC text. readHistory
 * opens the file, picks one of two fixed statements, binds its parameters and copies each row out
 * while stepping. Connection holds both handles for the length of that call. The date conversion
 * is plain arithmetic, independent of the database.
 */
#include "tools/inspect/history_reader.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstdio>

namespace q816inspect {
namespace {

// Both statements must select the same columns in the same order, because rowOf reads them by
// position.
constexpr const char* kById =
    "SELECT row_id, data_id, type_code, time, record FROM history WHERE row_id = ?1";
// A null ?2 switches the device condition off, so one statement serves both cases.
constexpr const char* kNewest =
    "SELECT row_id, data_id, type_code, time, record FROM history"
    " WHERE type_code = ?1 AND (?2 IS NULL OR data_id = ?2)"
    " ORDER BY row_id DESC LIMIT ?3";

// SQLite's words on one line: those about a damaged file may quote its own
// bytes (a name in its schema), line breaks and other control characters
// among them, which become '?'.
std::string oneLine(const char* text) {
  std::string line = text != nullptr ? text : "unknown error";
  for (char& c : line) {
    // Where char is signed, UTF-8 bytes from 0x80 up would compare as negative and be replaced
    // too.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) c = '?';
  }
  return line;
}

// Owns the connection and the statement, so every way out closes both.
class Connection {
 public:
  ~Connection() {
    // The statement goes first, as sqlite3_close refuses while one is open. Both calls accept
    // null, so a failed open or prepare is covered.
    sqlite3_finalize(stmt_);
    sqlite3_close(db_);
  }

  bool open(const std::string& path, std::string& error) {
    // Read-only, and never created: a mistyped name is an error, not a new
    // empty history.
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
      // A failed open usually still leaves a handle, which carries the error text and must be
      // closed.
      error = db_ != nullptr ? oneLine(sqlite3_errmsg(db_)) : "cannot open";
      return false;
    }
    sqlite3_busy_timeout(db_, 2000);
    return true;
  }

  bool prepare(const char* sql, std::string& error) {
    if (sqlite3_prepare_v2(db_, sql, -1, &stmt_, nullptr) != SQLITE_OK) {
      error = oneLine(sqlite3_errmsg(db_));
      return false;
    }
    return true;
  }

  sqlite3_stmt* stmt() const { return stmt_; }
  std::string message() const { return oneLine(sqlite3_errmsg(db_)); }

 private:
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

HistoryRow rowOf(sqlite3_stmt* stmt) {
  HistoryRow row;
  row.rowId = sqlite3_column_int64(stmt, 0);
  row.dataId = static_cast<std::uint32_t>(sqlite3_column_int64(stmt, 1));
  row.typeCode = sqlite3_column_int(stmt, 2);
  row.time = sqlite3_column_int64(stmt, 3);
  // SQLite owns this memory only until the next step, so the bytes are copied into the row.
  const void* blob = sqlite3_column_blob(stmt, 4);
  const int size = sqlite3_column_bytes(stmt, 4);
  if (blob != nullptr && size > 0) row.record.assign(static_cast<const char*>(blob), size);
  return row;
}

// Days since 1970-01-01 to a proleptic Gregorian date.
void civilFromDays(std::int64_t days, std::int64_t& year, unsigned& month, unsigned& day) {
  // Counts from 1 March of year 0, which puts the leap day last in each year. Day 0 becomes
  // 719468: era 4, year 369 of it, day 306, month index 10, hence 1970-01-01.
  days += 719468;
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const auto dayOfEra = static_cast<unsigned>(days - era * 146097);
  const unsigned yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const unsigned dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const unsigned monthIndex = (5 * dayOfYear + 2) / 153;
  day = dayOfYear - (153 * monthIndex + 2) / 5 + 1;
  month = monthIndex < 10 ? monthIndex + 3 : monthIndex - 9;
  year = static_cast<std::int64_t>(yearOfEra) + era * 400 + (month <= 2 ? 1 : 0);
}

}  // namespace

bool readHistory(const std::string& path, const HistoryQuery& query,
                 std::vector<HistoryRow>& rows, std::string& error) {
  rows.clear();
  Connection db;
  if (!db.open(path, error) || !db.prepare(query.rowId ? kById : kNewest, error)) return false;
  sqlite3_stmt* stmt = db.stmt();
  if (query.rowId) {
    sqlite3_bind_int64(stmt, 1, *query.rowId);
  } else {
    sqlite3_bind_int(stmt, 1, query.typeCode);
    if (query.dataId) {
      sqlite3_bind_int64(stmt, 2, static_cast<sqlite3_int64>(*query.dataId));
    } else {
      sqlite3_bind_null(stmt, 2);
    }
    sqlite3_bind_int(stmt, 3, query.last);
  }
  int rc = SQLITE_ROW;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) rows.push_back(rowOf(stmt));
  if (rc != SQLITE_DONE) {
    // A file damaged past its first rows: no half answer.
    rows.clear();
    error = db.message();
    return false;
  }
  // The newest rows were selected in descending order; callers get the oldest first.
  std::reverse(rows.begin(), rows.end());
  return true;
}

std::string utcText(std::int64_t seconds) {
  constexpr std::int64_t kDay = 86400;
  std::int64_t days = seconds / kDay;
  std::int64_t rest = seconds % kDay;
  // Division truncates toward zero, so times before 1970 need a borrow: -1 becomes day -1 with
  // 86399 seconds left, 1969-12-31 23:59:59.
  if (rest < 0) {
    rest += kDay;
    --days;
  }
  std::int64_t year = 0;
  unsigned month = 0;
  unsigned day = 0;
  civilFromDays(days, year, month, day);
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%04lld-%02u-%02u %02u:%02u:%02u UTC",
                static_cast<long long>(year), month, day, static_cast<unsigned>(rest / 3600),
                static_cast<unsigned>(rest / 60 % 60), static_cast<unsigned>(rest % 60));
  return buffer;
}

}  // namespace q816inspect
