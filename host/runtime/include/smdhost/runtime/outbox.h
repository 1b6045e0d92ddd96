// The MQTT store-and-forward outbox: every message the host publishes waits
// here, in order, until the broker has acknowledged it. A SQLite file beside
// the history, written in WAL mode, one transaction per batch so that a
// flash card sees few writes.
//
//   CREATE TABLE outbox (
//     id       INTEGER PRIMARY KEY AUTOINCREMENT,  -- send order, never reused
//     priority INTEGER NOT NULL,     -- 0 values and records (dropped first), 1 states and verdicts
//     data_id  INTEGER NOT NULL,     -- the device's data id; 0 for the host's own
//     seq      INTEGER NOT NULL,     -- the device's sequence number of the message
//     time     INTEGER NOT NULL,     -- round time, seconds since 1970
//     topic    TEXT    NOT NULL,
//     payload  BLOB    NOT NULL,
//     qos      INTEGER NOT NULL,
//     retain   INTEGER NOT NULL,
//     props    INTEGER NOT NULL)     -- 1: data id, time and seq go as MQTT v5 user properties
//   CREATE TABLE sequence (data_id INTEGER PRIMARY KEY, last INTEGER NOT NULL)  -- see sequences()
//   CREATE TABLE counter  (name TEXT PRIMARY KEY, value INTEGER NOT NULL)   -- "dropped"
//
// Used from one thread (the publisher's).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace smd::runtime {

enum class MessagePriority : int { kValue = 0, kEvent = 1 };

struct OutboxMessage {
  std::int64_t id = 0;  // set by the outbox
  MessagePriority priority = MessagePriority::kValue;
  std::uint32_t dataId = 0;
  std::uint64_t seq = 0;
  std::int64_t time = 0;
  std::string topic;
  std::string payload;
  int qos = 1;
  bool retain = false;
  bool userProperties = false;
  // Acknowledged before it was stored: commit() records its sequence number
  // and stores nothing else.
  bool delivered = false;
};

class Outbox {
 public:
  // Opens or creates the file; nullptr with `error` naming the path.
  static std::unique_ptr<Outbox> open(const std::string& path, std::size_t limit,
                                      std::string& error);
  ~Outbox();
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;

  // One transaction: removes the acknowledged rows, appends `added` but the
  // delivered ones (their ids are set), records each device's highest
  // sequence number, then drops
  // the oldest value messages (states and verdicts only when no value message
  // is left) until at most `limit` rows remain. `dropped` is what this
  // commit dropped. False with lastError() set; nothing is changed then.
  bool commit(std::vector<OutboxMessage>& added, const std::vector<std::int64_t>& acknowledged,
              std::uint64_t& dropped);

  // Up to `count` messages with an id above `after`, oldest first, into
  // `out`. False with lastError() set when the file could not be read to the
  // end: `out` then holds the messages before the fault, all of them older
  // than the rest.
  bool after(std::int64_t after, std::size_t count, std::vector<OutboxMessage>& out);

  std::size_t depth() const { return depth_; }
  std::uint64_t droppedTotal() const { return droppedTotal_; }
  // The highest sequence number of each device: of the messages committed
  // in this run, else as the file holds it. The file holds numbers
  // kSequenceReserve ahead while messages flow and the exact ones after
  // saveSequences(), so a restart after a clean stop numbers on without a
  // gap, and one after a crash with a gap, but never reuses a number.
  const std::map<std::uint32_t, std::uint64_t>& sequences() const { return sequences_; }
  bool saveSequences();
  // The highest number of the device that the file holds or reserves: a
  // message numbered above it must not leave before the next commit.
  std::uint64_t reserved(std::uint32_t dataId) const {
    const auto found = stored_.find(dataId);
    return found == stored_.end() ? 0 : found->second;
  }
  static constexpr std::uint64_t kSequenceReserve = 1000;
  const std::string& path() const { return path_; }
  const std::string& lastError() const { return lastError_; }

 private:
  Outbox(std::string path, std::size_t limit);
  bool prepare();
  bool load();
  bool exec(const char* sql);
  bool fail(const char* what);
  bool writeSequence(std::uint32_t dataId, std::uint64_t value);

  std::string path_;
  std::size_t limit_;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
  sqlite3_stmt* remove_ = nullptr;
  sqlite3_stmt* select_ = nullptr;
  sqlite3_stmt* dropOldest_ = nullptr;
  sqlite3_stmt* sequence_ = nullptr;
  sqlite3_stmt* counter_ = nullptr;
  std::size_t depth_ = 0;
  std::uint64_t droppedTotal_ = 0;
  std::map<std::uint32_t, std::uint64_t> sequences_;
  std::map<std::uint32_t, std::uint64_t> stored_;  // as the table holds them
  std::string lastError_;
};

}  // namespace smd::runtime
