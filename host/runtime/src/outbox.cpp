/*
 * Keeps outgoing MQTT messages in an SQLite file until they are acknowledged, limits how many are
 * held, and remembers the last sequence number of each device across restarts. open() creates the
 * tables, prepares the statements, loads the counters and then checks the file before handing out
 * the object. commit() applies a batch of acknowledgements and new messages in one transaction,
 * and the counters in memory follow only once that has succeeded. after() pages through the stored
 * messages by id, and saveSequences() replaces reserved numbers with those really in use. The
 * connection is opened without SQLite's own mutex, so calls must not overlap between threads.
 */
#include "smdhost/runtime/outbox.h"

#include <sqlite3.h>

#include <algorithm>
#include <iterator>
#include <limits>
#include <string>

namespace smd::runtime {

namespace {

// IF NOT EXISTS leaves a table that is already there as it is, whatever its columns, hence the
// separate check in open(). The index on (priority, id) lets dropOldest_ find the oldest rows of
// one priority without sorting.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS outbox ("
    " id INTEGER PRIMARY KEY AUTOINCREMENT, priority INTEGER NOT NULL, data_id INTEGER NOT NULL,"
    " seq INTEGER NOT NULL, time INTEGER NOT NULL, topic TEXT NOT NULL, payload BLOB NOT NULL,"
    " qos INTEGER NOT NULL, retain INTEGER NOT NULL, props INTEGER NOT NULL);"
    "CREATE INDEX IF NOT EXISTS outbox_priority ON outbox (priority, id);"
    "CREATE TABLE IF NOT EXISTS sequence (data_id INTEGER PRIMARY KEY, last INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS counter (name TEXT PRIMARY KEY, value INTEGER NOT NULL);";

// The outbox table as this host makes it: an older or foreign table of the
// same name (an id that is no row id, a column that may be null) would hold
// messages that are counted but never handed out.
struct Column {
  const char* name;
  const char* type;
  bool notNull;
  bool primaryKey;
};
// In the order of the CREATE TABLE above; a change there must be made here too, or open() refuses
// its own file. The id is not marked NOT NULL because the schema does not declare it so, although
// it is the primary key.
constexpr Column kOutboxColumns[] = {
    {"id", "INTEGER", false, true},        {"priority", "INTEGER", true, false},
    {"data_id", "INTEGER", true, false},   {"seq", "INTEGER", true, false},
    {"time", "INTEGER", true, false},      {"topic", "TEXT", true, false},
    {"payload", "BLOB", true, false},      {"qos", "INTEGER", true, false},
    {"retain", "INTEGER", true, false},    {"props", "INTEGER", true, false},
};

// Empty when the outbox table has the columns above and ids that are never
// reused (AUTOINCREMENT); else what differs.
std::string outboxTableProblem(sqlite3* db) {
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, "PRAGMA table_info(outbox)", -1, &statement, nullptr) != SQLITE_OK) {
    return sqlite3_errmsg(db);
  }
  std::size_t index = 0;
  std::string problem;
  const auto text = [statement](int column) {
    // SQLite owns this text and may free it on the next step, so it is copied at once.
    const unsigned char* value = sqlite3_column_text(statement, column);
    return value != nullptr ? std::string(reinterpret_cast<const char*>(value)) : std::string();
  };
  while (problem.empty() && sqlite3_step(statement) == SQLITE_ROW) {
    if (index == std::size(kOutboxColumns)) {
      problem = "a column more than expected";
      break;
    }
    // Columns are compared by position. The index has already moved on when the message is built,
    // so it counts from 1: a wrong third column is reported as "column 3".
    const Column& want = kOutboxColumns[index++];
    if (text(1) != want.name || text(2) != want.type ||
        (sqlite3_column_int(statement, 3) != 0) != want.notNull ||
        (sqlite3_column_int(statement, 5) != 0) != want.primaryKey) {
      problem = std::string("column ") + std::to_string(index) + " is not \"" + want.name + " " +
                want.type + (want.notNull ? " NOT NULL" : "") +
                (want.primaryKey ? " PRIMARY KEY" : "") + "\"";
    }
  }
  sqlite3_finalize(statement);
  // Too few rows came back; a table that does not exist gives none at all.
  if (problem.empty() && index != std::size(kOutboxColumns)) problem = "columns missing";
  if (!problem.empty()) return problem;
  // AUTOINCREMENT keeps a row in sqlite_sequence's table; without it an id
  // may come back after the newest message is acknowledged.
  if (sqlite3_prepare_v2(db,
                         "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'outbox'"
                         " AND sql LIKE '%AUTOINCREMENT%'",
                         -1, &statement, nullptr) != SQLITE_OK) {
    return sqlite3_errmsg(db);
  }
  const bool autoincrement = sqlite3_step(statement) == SQLITE_ROW;
  sqlite3_finalize(statement);
  return autoincrement ? std::string() : "ids may be reused (no AUTOINCREMENT)";
}

// Resets the statement whatever way the scope is left.
struct Reset {
  sqlite3_stmt* statement;
  ~Reset() {
    // Runs after fail() has copied the error text, since the guard is destroyed last. Clearing the
    // bindings matters because commit() binds pointers into the caller's messages, which the kept
    // statement must not hold on to.
    sqlite3_reset(statement);
    sqlite3_clear_bindings(statement);
  }
};

}  // namespace

Outbox::Outbox(std::string path, std::size_t limit) : path_(std::move(path)), limit_(limit) {}

Outbox::~Outbox() {
  // Statements go before the connection, because sqlite3_close refuses to close while some remain.
  // Finalizing a null pointer does nothing.
  for (sqlite3_stmt* statement :
       {insert_, remove_, select_, dropOldest_, sequence_, counter_}) {
    sqlite3_finalize(statement);
  }
  if (db_ != nullptr) sqlite3_close(db_);
}

std::unique_ptr<Outbox> Outbox::open(const std::string& path, std::size_t limit,
                                     std::string& error) {
  std::unique_ptr<Outbox> outbox(new Outbox(path, limit));
  // SQLite usually hands back a handle even when opening fails. It is stored in the object
  // directly, so the early return closes it, after the error text has been taken from it.
  if (sqlite3_open_v2(path.c_str(), &outbox->db_,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                      nullptr) != SQLITE_OK) {
    error = "cannot open the MQTT outbox '" + path + "': " +
            (outbox->db_ != nullptr ? sqlite3_errmsg(outbox->db_) : "out of memory");
    return nullptr;
  }
  // Waits up to two seconds for a lock held by another connection before reporting the database as
  // busy.
  sqlite3_busy_timeout(outbox->db_, 2000);
  // WAL with NORMAL sync: a commit survives a crash of the process; one
  // fsync per checkpoint rather than per batch spares the flash.
  if (!outbox->exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;") ||
      !outbox->exec(kSchema) || !outbox->prepare() || !outbox->load()) {
    error = "cannot open the MQTT outbox '" + path + "': " + outbox->lastError_;
    return nullptr;
  }
  // A damaged file (an index out of step with its table too), or one whose
  // outbox table is not this host's, is refused: read on, it would count
  // messages it never hands out, or keep more than its limit.
  std::string damage;
  // Called once per result row. It keeps the first row that is not "ok", and returning 0 lets the
  // check go on.
  const auto firstProblem = [](void* out, int, char** values, char**) {
    auto& text = *static_cast<std::string*>(out);
    if (text.empty() && values[0] != nullptr && std::string(values[0]) != "ok") text = values[0];
    return 0;
  };
  char* message = nullptr;
  if (sqlite3_exec(outbox->db_, "PRAGMA integrity_check", firstProblem, &damage, &message) !=
      SQLITE_OK) {
    damage = message != nullptr ? message : "unknown error";
  }
  sqlite3_free(message);
  std::string problem;
  if (!damage.empty()) {
    problem = "the file is damaged (" + damage + ")";
  } else {
    const std::string table = outboxTableProblem(outbox->db_);
    if (!table.empty()) problem = "its outbox table is not this host's (" + table + ")";
  }
  if (!problem.empty()) {
    error = "cannot open the MQTT outbox '" + path + "': " + problem +
            "; move it aside and the host starts a new one";
    return nullptr;
  }
  return outbox;
}

// Reads the connection's latest error, so call it before any other SQLite call on db_.
bool Outbox::fail(const char* what) {
  lastError_ = std::string(what) + ": " + sqlite3_errmsg(db_);
  return false;
}

bool Outbox::exec(const char* sql) {
  char* message = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) != SQLITE_OK) {
    lastError_ = message != nullptr ? message : "unknown error";
    sqlite3_free(message);
    return false;
  }
  return true;
}

bool Outbox::prepare() {
  struct Statement {
    sqlite3_stmt** target;
    const char* sql;
  };
  // The DELETE picks its rows through a subquery because a LIMIT directly on DELETE is available
  // only in specially built SQLite libraries. Both upserts overwrite the stored value rather than
  // add to it.
  const Statement statements[] = {
      {&insert_,
       "INSERT INTO outbox (priority, data_id, seq, time, topic, payload, qos, retain, props)"
       " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)"},
      {&remove_, "DELETE FROM outbox WHERE id = ?"},
      {&select_,
       "SELECT id, priority, data_id, seq, time, topic, payload, qos, retain, props"
       " FROM outbox WHERE id > ? ORDER BY id LIMIT ?"},
      {&dropOldest_,
       "DELETE FROM outbox WHERE id IN"
       " (SELECT id FROM outbox WHERE priority = ? ORDER BY id LIMIT ?)"},
      {&sequence_,
       "INSERT INTO sequence (data_id, last) VALUES (?, ?)"
       " ON CONFLICT (data_id) DO UPDATE SET last = excluded.last"},
      {&counter_,
       "INSERT INTO counter (name, value) VALUES ('dropped', ?)"
       " ON CONFLICT (name) DO UPDATE SET value = excluded.value"},
  };
  for (const Statement& s : statements) {
    if (sqlite3_prepare_v2(db_, s.sql, -1, s.target, nullptr) != SQLITE_OK) {
      return fail("prepare");
    }
  }
  return true;
}

bool Outbox::load() {
  sqlite3_stmt* statement = nullptr;
  const char* sql =
      "SELECT (SELECT COUNT(*) FROM outbox),"
      " (SELECT COALESCE(MAX(value), 0) FROM counter WHERE name = 'dropped')";
  if (sqlite3_prepare_v2(db_, sql, -1, &statement, nullptr) != SQLITE_OK) return fail("count");
  // Without a table in the outer SELECT there is exactly one row, and COALESCE makes the total 0
  // when nothing was ever dropped.
  const int counted = sqlite3_step(statement);
  if (counted == SQLITE_ROW) {
    depth_ = static_cast<std::size_t>(sqlite3_column_int64(statement, 0));
    droppedTotal_ = static_cast<std::uint64_t>(sqlite3_column_int64(statement, 1));
  }
  sqlite3_finalize(statement);
  if (counted != SQLITE_ROW) return fail("count");
  if (sqlite3_prepare_v2(db_, "SELECT data_id, last FROM sequence", -1, &statement, nullptr) !=
      SQLITE_OK) {
    return fail("sequence");
  }
  int step = SQLITE_ROW;
  while ((step = sqlite3_step(statement)) == SQLITE_ROW) {
    sequences_[static_cast<std::uint32_t>(sqlite3_column_int64(statement, 0))] =
        static_cast<std::uint64_t>(sqlite3_column_int64(statement, 1));
  }
  sqlite3_finalize(statement);
  // Numbers read only in part could be given out again: refuse the file.
  if (step != SQLITE_DONE) return fail("sequence");
  // After a crash the loaded numbers are the reserved ones, so counting resumes beyond those
  // already used: numbers may be skipped, not repeated.
  stored_ = sequences_;
  return true;
}

// Stores a batch whole or not at all. On success the inserted messages carry their new ids, and
// dropped tells how many rows were removed to keep to the limit. On failure the ids in added are
// 0, dropped is 0 and the counters in memory are unchanged.
bool Outbox::commit(std::vector<OutboxMessage>& added,
                    const std::vector<std::int64_t>& acknowledged, std::uint64_t& dropped) {
  dropped = 0;
  if (added.empty() && acknowledged.empty()) return true;
  if (!exec("BEGIN IMMEDIATE")) return false;
  // Work on copies; they replace the members only after COMMIT.
  std::size_t depth = depth_;
  std::map<std::uint32_t, std::uint64_t> sequences = sequences_;
  bool ok = true;
  for (std::int64_t id : acknowledged) {
    Reset reset{remove_};
    sqlite3_bind_int64(remove_, 1, id);
    if (sqlite3_step(remove_) != SQLITE_DONE) {
      ok = fail("remove");
      break;
    }
    // An id that is already gone, because it was dropped or acknowledged before, changes no rows,
    // so the depth stays right.
    depth -= static_cast<std::size_t>(sqlite3_changes(db_));
  }
  for (std::size_t i = 0; ok && i < added.size(); ++i) {
    OutboxMessage& m = added[i];
    // A message already delivered needs no row, but its sequence number must still count as used.
    if (m.delivered) {
      std::uint64_t& last = sequences[m.dataId];
      if (m.seq > last) last = m.seq;
      continue;
    }
    Reset reset{insert_};
    sqlite3_bind_int(insert_, 1, static_cast<int>(m.priority));
    sqlite3_bind_int64(insert_, 2, m.dataId);
    sqlite3_bind_int64(insert_, 3, static_cast<sqlite3_int64>(m.seq));
    sqlite3_bind_int64(insert_, 4, m.time);
    // SQLITE_STATIC makes no copy: topic and payload must stay unchanged until the step below is
    // done.
    sqlite3_bind_text(insert_, 5, m.topic.data(), static_cast<int>(m.topic.size()),
                      SQLITE_STATIC);
    sqlite3_bind_blob(insert_, 6, m.payload.data(), static_cast<int>(m.payload.size()),
                      SQLITE_STATIC);
    sqlite3_bind_int(insert_, 7, m.qos);
    sqlite3_bind_int(insert_, 8, m.retain ? 1 : 0);
    sqlite3_bind_int(insert_, 9, m.userProperties ? 1 : 0);
    if (sqlite3_step(insert_) != SQLITE_DONE) {
      ok = fail("insert");
      break;
    }
    m.id = sqlite3_last_insert_rowid(db_);
    ++depth;
    std::uint64_t& last = sequences[m.dataId];
    // Keeps the highest number seen, so messages out of order do not move the counter back.
    if (m.seq > last) last = m.seq;
  }
  // The table holds numbers ahead of those in use, so that it is written
  // once per kSequenceReserve messages of a device, not with every batch.
  std::map<std::uint32_t, std::uint64_t> stored = stored_;
  for (const auto& [dataId, last] : sequences) {
    if (!ok) break;
    const auto before = stored.find(dataId);
    // With a reserve of 100, for example, a last number of 1 stores 101. Numbers up to 101 then
    // need no write, and 102 stores 202.
    if (before != stored.end() && before->second >= last) continue;
    // The reservation stops at the counter's end: one that wrapped round
    // would hand out again, after a crash, numbers already sent.
    const std::uint64_t reserved =
        last + std::min(kSequenceReserve, std::numeric_limits<std::uint64_t>::max() - last);
    if (!writeSequence(dataId, reserved)) ok = false;
    stored[dataId] = reserved;
  }
  // Values go before events. With a limit of 100 and 103 rows, 2 of them values, the first pass
  // asks for 3 and removes 2, and the second removes the oldest event. Rows inserted in this same
  // batch can be dropped too.
  for (const MessagePriority priority : {MessagePriority::kValue, MessagePriority::kEvent}) {
    if (!ok || depth <= limit_) break;
    Reset reset{dropOldest_};
    sqlite3_bind_int(dropOldest_, 1, static_cast<int>(priority));
    sqlite3_bind_int64(dropOldest_, 2, static_cast<sqlite3_int64>(depth - limit_));
    if (sqlite3_step(dropOldest_) != SQLITE_DONE) {
      ok = fail("drop");
      break;
    }
    const auto gone = static_cast<std::size_t>(sqlite3_changes(db_));
    depth -= gone;
    dropped += gone;
  }
  if (ok && dropped > 0) {
    Reset reset{counter_};
    // Writes the new total, not the increase; droppedTotal_ itself moves only after COMMIT.
    sqlite3_bind_int64(counter_, 1, static_cast<sqlite3_int64>(droppedTotal_ + dropped));
    if (sqlite3_step(counter_) != SQLITE_DONE) ok = fail("counter");
  }
  if (!ok || !exec("COMMIT")) {
    // A failing ROLLBACK would overwrite lastError_, so the original cause is kept aside.
    const std::string error = lastError_;
    exec("ROLLBACK");
    lastError_ = error;
    // The rows were rolled back, so the ids given out above no longer refer to anything.
    for (OutboxMessage& m : added) m.id = 0;
    dropped = 0;
    return false;
  }
  depth_ = depth;
  droppedTotal_ += dropped;
  sequences_ = std::move(sequences);
  stored_ = std::move(stored);
  return true;
}

// Expects the caller to have a transaction open. The value is stored as a signed 64-bit integer
// and cast back in load(), so numbers in the upper half of the unsigned range survive the round
// trip.
bool Outbox::writeSequence(std::uint32_t dataId, std::uint64_t value) {
  Reset reset{sequence_};
  sqlite3_bind_int64(sequence_, 1, dataId);
  sqlite3_bind_int64(sequence_, 2, static_cast<sqlite3_int64>(value));
  return sqlite3_step(sequence_) == SQLITE_DONE || fail("sequence");
}

// Lowers the stored reservations to the numbers really used, so that the next open() continues
// without a gap. Later commits reserve afresh as soon as a number passes the stored one.
bool Outbox::saveSequences() {
  if (stored_ == sequences_) return true;
  if (!exec("BEGIN IMMEDIATE")) return false;
  for (const auto& [dataId, last] : sequences_) {
    if (!writeSequence(dataId, last)) {
      const std::string error = lastError_;
      exec("ROLLBACK");
      lastError_ = error;
      return false;
    }
  }
  if (!exec("COMMIT")) {
    exec("ROLLBACK");
    return false;
  }
  stored_ = sequences_;
  return true;
}

// Fills out with up to count messages whose id is greater than the one given, oldest first. Pass 0
// to start and then the last id received to go on. After a failure out may hold the rows read so
// far.
bool Outbox::after(std::int64_t after, std::size_t count, std::vector<OutboxMessage>& out) {
  out.clear();
  Reset reset{select_};
  sqlite3_bind_int64(select_, 1, after);
  sqlite3_bind_int64(select_, 2, static_cast<sqlite3_int64>(count));
  int step = SQLITE_ROW;
  while ((step = sqlite3_step(select_)) == SQLITE_ROW) {
    OutboxMessage m;
    m.id = sqlite3_column_int64(select_, 0);
    m.priority = static_cast<MessagePriority>(sqlite3_column_int(select_, 1));
    m.dataId = static_cast<std::uint32_t>(sqlite3_column_int64(select_, 2));
    m.seq = static_cast<std::uint64_t>(sqlite3_column_int64(select_, 3));
    m.time = sqlite3_column_int64(select_, 4);
    // The text is fetched before its length is asked for, so the byte count belongs to that same
    // form. Using the length keeps any zero bytes inside.
    m.topic.assign(reinterpret_cast<const char*>(sqlite3_column_text(select_, 5)),
                   static_cast<std::size_t>(sqlite3_column_bytes(select_, 5)));
    const void* payload = sqlite3_column_blob(select_, 6);
    // SQLite returns a null pointer for an empty blob, and std::string must not be given one.
    m.payload.assign(payload != nullptr ? static_cast<const char*>(payload) : "",
                     static_cast<std::size_t>(sqlite3_column_bytes(select_, 6)));
    m.qos = sqlite3_column_int(select_, 7);
    m.retain = sqlite3_column_int(select_, 8) != 0;
    m.userProperties = sqlite3_column_int(select_, 9) != 0;
    out.push_back(std::move(m));
  }
  // The loop also ends on an error, so only SQLITE_DONE shows that the page is whole.
  return step == SQLITE_DONE || fail("read");
}

}  // namespace smd::runtime
