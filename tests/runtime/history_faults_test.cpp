// The history against the faults a unit meets: a full disk, a directory
// that turned read-only, a file removed or replaced underneath, a queue that
// overflows, batches, and a file of the first layout. Through all of them
// the rows told stored ("history" events) are exactly the rows in the file,
// and every row handed over is stored, waiting or counted as dropped.
//
// The full disk and the read-only directory need a small file system of
// their own (tmpfs, mounted here); where mounting is not permitted those
// tests say so and skip.
#include "smdhost/runtime/history_store.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <json/reader.h>
#include <json/value.h>

#include "smdhost/runtime/event_log.h"
#include "tests/support/faulty_disk.h"

namespace {

using smd::runtime::EventLog;
using smd::runtime::HistoryStore;

std::vector<std::uint8_t> record(int n) {
  std::vector<std::uint8_t> bytes(611, static_cast<std::uint8_t>(n));
  bytes[0] = 0xE9;  // data id 1001, little-endian
  bytes[1] = 0x03;
  return bytes;
}

class HistoryFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    char folder[] = "/tmp/smd-history-faults-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    folder_ = folder;
    path_ = folder_ + "/history.db";
  }
  void TearDown() override {
    store_.reset();
    while (mounts_ > 0) {
      ::umount2(folder_.c_str(), MNT_DETACH);
      --mounts_;
    }
    for (const char* name : {"history.db", "history.db-journal", "filler", "other.db"}) {
      ::unlink((folder_ + "/" + name).c_str());
    }
    ::rmdir(folder_.c_str());
  }

  // A tmpfs of `size` over the folder; false (and the test skipped by the
  // caller) where mounting is not permitted.
  bool mountSmall(const char* options, unsigned long flags = 0) {
    if (::mount("tmpfs", folder_.c_str(), "tmpfs", flags, options) != 0) {
      skipWhy_ = std::string("mounting a tmpfs is not permitted here: ") + std::strerror(errno);
      return false;
    }
    ++mounts_;
    return true;
  }
  void unmountTop() {
    ASSERT_EQ(::umount2(folder_.c_str(), 0), 0) << std::strerror(errno);
    --mounts_;
  }

  void open(HistoryStore::Options options = {}) {
    std::string error;
    store_ = HistoryStore::open(path_, options, &log_, error);
    ASSERT_TRUE(store_) << error;
  }
  void enqueue(int n) {
    const auto bytes = record(n);
    ASSERT_TRUE(store_->enqueue(1001, 5156, 1000 + n, bytes.data(), 611));
  }

  std::vector<Json::Value> events(const std::string& kind) const {
    std::vector<Json::Value> out;
    std::istringstream lines(text_.str());
    for (std::string line; std::getline(lines, line);) {
      Json::Value event;
      if (Json::Reader().parse(line, event) && event["event"].asString() == kind) {
        out.push_back(event);
      }
    }
    return out;
  }
  // The rows told stored, by row id, against the rows the file holds.
  void expectToldEqualsFile(const std::string& path) const {
    std::vector<std::int64_t> told;
    for (const Json::Value& event : events("history")) {
      if (event.isMember("row")) told.push_back(event["row"].asInt64());
    }
    EXPECT_EQ(told, rowIdsIn(path));
  }
  static std::vector<std::int64_t> rowIdsIn(const std::string& path) {
    std::vector<std::int64_t> ids;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
      sqlite3_stmt* stmt = nullptr;
      if (sqlite3_prepare_v2(db, "SELECT row_id FROM history ORDER BY row_id", -1, &stmt,
                             nullptr) == SQLITE_OK) {
        while (sqlite3_step(stmt) == SQLITE_ROW) ids.push_back(sqlite3_column_int64(stmt, 0));
      }
      sqlite3_finalize(stmt);
    }
    sqlite3_close(db);
    return ids;
  }
  std::vector<std::int64_t> timesStored() {
    std::vector<std::int64_t> times;
    for (const auto& row : store_->rows()) times.push_back(row.time);
    return times;
  }

  std::string folder_;
  std::string path_;
  std::string skipWhy_;
  int mounts_ = 0;
  std::ostringstream text_;
  EventLog log_{text_, EventLog::Format::kJson};
  std::unique_ptr<HistoryStore> store_;
};

TEST_F(HistoryFaults, ADiskFullKeepsTheRowsUntilSpaceIsFreed) {
  if (!mountSmall("size=256k")) GTEST_SKIP() << skipWhy_;
  open();
  enqueue(1);
  // Whatever space is left goes to a filler file.
  const int filler = ::open((folder_ + "/filler").c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(filler, 0);
  const std::vector<char> block(4096, 'f');
  while (::write(filler, block.data(), block.size()) > 0) {
  }
  ::close(filler);

  for (int n = 2; n <= 40; ++n) enqueue(n);
  const auto failures = events("failure");
  ASSERT_FALSE(failures.empty()) << text_.str();
  EXPECT_EQ(failures.size(), 1u) << "one failure told per run of failures";
  const std::string cause = failures[0]["error"].asString();
  EXPECT_TRUE(cause.find("full") != std::string::npos ||
              cause.find("No space left") != std::string::npos)
      << cause;
  EXPECT_GT(store_->queuedRows(), 0u);
  EXPECT_EQ(store_->storedRows() + store_->queuedRows(), 40u);
  expectToldEqualsFile(path_);

  ASSERT_EQ(::unlink((folder_ + "/filler").c_str()), 0);
  EXPECT_TRUE(store_->flush());
  EXPECT_EQ(store_->queuedRows(), 0u);
  EXPECT_EQ(store_->storedRows(), 40u);
  std::vector<std::int64_t> expected;
  for (int n = 1; n <= 40; ++n) expected.push_back(1000 + n);
  EXPECT_EQ(timesStored(), expected) << "rows stored in the order they came";
  expectToldEqualsFile(path_);
  EXPECT_EQ(events("history").back()["row"].asInt64(), 40);
}

// The history's folder turns read-only (a file system mounted read-only
// over it): the rows wait with the cause told, and go once it is writable.
TEST_F(HistoryFaults, AReadOnlyFolderKeepsTheRowsUntilItIsWritable) {
  open();
  enqueue(1);
  if (!mountSmall("size=64k", MS_RDONLY)) GTEST_SKIP() << skipWhy_;
  enqueue(2);
  enqueue(3);
  const auto failures = events("failure");
  ASSERT_EQ(failures.size(), 1u) << text_.str();
  EXPECT_NE(failures[0]["error"].asString().find("Read-only file system"), std::string::npos)
      << text_.str();
  EXPECT_EQ(store_->queuedRows(), 2u);
  unmountTop();
  EXPECT_TRUE(store_->flush());
  EXPECT_EQ(store_->storedRows(), 3u);
  EXPECT_EQ(timesStored(), (std::vector<std::int64_t>{1001, 1002, 1003}));
  expectToldEqualsFile(path_);
  const auto warnings = events("warning");
  ASSERT_EQ(warnings.size(), 1u) << "only that it works again: the same file, back";
  EXPECT_EQ(warnings[0]["recovered"].asString(), "2");
}

TEST_F(HistoryFaults, ARemovedOrReplacedFileIsMadeAnewWithAWarning) {
  struct Case {
    const char* name;
    bool replace;
    const char* reason;
  };
  for (const Case& c : {Case{"removed", false, "was removed"},
                        Case{"replaced", true, "was replaced by another file"}}) {
    SCOPED_TRACE(c.name);
    text_.str("");
    ::unlink(path_.c_str());
    open();
    enqueue(1);
    enqueue(2);
    if (c.replace) {
      // Another history copied in its place (a restore gone wrong).
      {
        std::string error;
        auto other = HistoryStore::open(folder_ + "/other.db", error);
        ASSERT_TRUE(other) << error;
      }
      ASSERT_EQ(::rename((folder_ + "/other.db").c_str(), path_.c_str()), 0);
    } else {
      ASSERT_EQ(::unlink(path_.c_str()), 0);
    }
    enqueue(3);
    const auto warnings = events("warning");
    ASSERT_EQ(warnings.size(), 1u) << text_.str();
    EXPECT_EQ(warnings[0]["reason"].asString(), c.reason);
    ASSERT_EQ(::access(path_.c_str(), F_OK), 0) << "no file made anew";
    // The new file holds what came after; rows told before went with the
    // old one, and are told no more than once.
    EXPECT_EQ(timesStored(), (std::vector<std::int64_t>{1003}));
    EXPECT_EQ(store_->storedRows(), 3u);
    const auto told = events("history");
    ASSERT_EQ(told.size(), 3u);
    EXPECT_EQ(rowIdsIn(path_), (std::vector<std::int64_t>{told.back()["row"].asInt64()}));
    store_.reset();
  }
}

TEST_F(HistoryFaults, AFullQueueDropsItsOldestRowsAndCountsThem) {
  HistoryStore::Options options;
  options.queueLimit = 5;
  open(options);
  if (!mountSmall("size=64k", MS_RDONLY)) GTEST_SKIP() << skipWhy_;
  for (int n = 1; n <= 8; ++n) enqueue(n);
  EXPECT_EQ(store_->queuedRows(), 5u);
  EXPECT_EQ(store_->droppedRows(), 3u);
  const auto failures = events("failure");
  ASSERT_EQ(failures.size(), 2u) << "the write, then the first drop:\n" << text_.str();
  EXPECT_EQ(failures[1]["dropped"].asString(), "1");
  unmountTop();
  EXPECT_TRUE(store_->flush());
  EXPECT_EQ(timesStored(), (std::vector<std::int64_t>{1004, 1005, 1006, 1007, 1008}));
  EXPECT_EQ(store_->storedRows() + store_->queuedRows() + store_->droppedRows(), 8u);
  expectToldEqualsFile(path_);
}

TEST_F(HistoryFaults, ABatchIsToldStoredOnlyOnceCommitted) {
  HistoryStore::Options options;
  options.batchInterval = std::chrono::hours(1);  // only flush() and close() write
  open(options);
  for (int n = 1; n <= 3; ++n) enqueue(n);
  EXPECT_TRUE(rowIdsIn(path_).empty());
  EXPECT_TRUE(events("history").empty());
  EXPECT_EQ(store_->queuedRows(), 3u);
  EXPECT_TRUE(store_->flush());
  EXPECT_EQ(rowIdsIn(path_), (std::vector<std::int64_t>{1, 2, 3}));
  expectToldEqualsFile(path_);
  enqueue(4);
  store_->close();  // the open batch goes at close
  EXPECT_EQ(rowIdsIn(path_), (std::vector<std::int64_t>{1, 2, 3, 4}));
  expectToldEqualsFile(path_);
}

// A batch waiting on a slow disk (a sync to flash can take long) holds up
// no polling thread: a row queued meanwhile goes into the queue at once and
// is stored after the batch, in order.
TEST_F(HistoryFaults, ARowQueuedWhileABatchSyncsDoesNotWaitForIt) {
  q816test::FaultyDisk disk;
  HistoryStore::Options options;
  options.batchInterval = std::chrono::hours(1);  // only flush() and close() write
  open(options);
  enqueue(1);
  enqueue(2);
  disk.holdSyncs();
  std::thread writer([this] { EXPECT_TRUE(store_->flush()); });
  ASSERT_TRUE(disk.awaitHeldSync());
  enqueue(3);
  EXPECT_TRUE(disk.syncHeld()) << "the row was queued only once the batch was on the disk";
  EXPECT_EQ(store_->queuedRows(), 3u) << "two being written, one waiting";
  disk.releaseSyncs();
  writer.join();
  EXPECT_EQ(store_->storedRows(), 2u);
  EXPECT_TRUE(store_->flush());
  EXPECT_EQ(timesStored(), (std::vector<std::int64_t>{1001, 1002, 1003}));
  expectToldEqualsFile(path_);
  store_.reset();  // closed while the disk's file layer is still there
}

TEST_F(HistoryFaults, RetentionRemovesRowsPastTheirAgeAndAboveTheSize) {
  HistoryStore::Options options;
  options.retentionSeconds = 3600;
  open(options);
  const auto bytes = record(1);
  const std::time_t now = std::time(nullptr);
  store_->enqueue(1001, 5156, now - 7200, bytes.data(), 611);  // too old
  store_->enqueue(1001, 5156, now, bytes.data(), 611);
  EXPECT_EQ(timesStored(), (std::vector<std::int64_t>{now}));
  store_.reset();
  ::unlink(path_.c_str());

  options = HistoryStore::Options{};
  options.retentionBytes = 64 * 1024;
  options.batchInterval = std::chrono::hours(1);
  open(options);
  for (int n = 1; n <= 400; ++n) enqueue(n);  // about 260 KiB of rows
  EXPECT_TRUE(store_->flush());
  const auto kept = timesStored();
  ASSERT_FALSE(kept.empty());
  EXPECT_LT(kept.size(), 150u);
  EXPECT_EQ(kept.back(), 1400) << "the newest rows are kept";
}

// A history of the first layout (the table alone, user_version 0, written
// with a write-ahead log) keeps its rows and gains the index and version.
TEST_F(HistoryFaults, AFileOfTheFirstLayoutIsBroughtToTheCurrentOne) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db,
                         "PRAGMA journal_mode=WAL;"
                         "CREATE TABLE history (row_id INTEGER PRIMARY KEY,"
                         " data_id INTEGER NOT NULL, type_code INTEGER NOT NULL,"
                         " time INTEGER NOT NULL, record BLOB NOT NULL);"
                         "INSERT INTO history (data_id, type_code, time, record)"
                         " VALUES (1001, 5156, 77, x'E903');",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);

  open();
  enqueue(1);
  EXPECT_EQ(timesStored(), (std::vector<std::int64_t>{77, 1001}));
  store_.reset();
  ASSERT_EQ(sqlite3_open_v2(path_.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &stmt, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(stmt, 0), HistoryStore::kSchemaVersion);
  sqlite3_finalize(stmt);
  ASSERT_EQ(sqlite3_prepare_v2(db,
                               "SELECT sql FROM sqlite_master WHERE name = 'history_device_time'",
                               -1, &stmt, nullptr),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
  EXPECT_NE(std::string(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)))
                .find("(data_id, time)"),
            std::string::npos);
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  EXPECT_NE(::access((path_ + "-wal").c_str(), F_OK), 0) << "no write-ahead log any more";

  // A layout newer than this host's is refused, not written over.
  ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "PRAGMA user_version=9", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  std::string error;
  EXPECT_FALSE(HistoryStore::open(path_, error));
  EXPECT_EQ(error, "history '" + path_ + "': layout version 9 is newer than this host's 1");
}

}  // namespace
