// The SQLite history: one row per stored record, readable by any SQLite
// client with the documented schema.
#include "smdhost/runtime/history_store.h"

#include <gtest/gtest.h>

#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using smd::runtime::HistoryStore;

// Runs HistoryStore on a database in a new temporary folder for each test, so row ids begin at 1
// and no test sees another's rows. Records go in through append, which returns the new row's id,
// and come back through rows() and count(). One test reads the closed file through SQLite's C
// interface instead, which fixes the column names for outside readers. Where a file is opened a
// second time, the first store has been closed or destroyed before.
class HistoryStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char folder[] = "/tmp/smd-history-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    folder_ = folder;
    path_ = folder_ + "/history.db";
  }
  void TearDown() override {
    // SQLite's write-ahead files are removed along with the database, since rmdir takes only an
    // empty folder.
    for (const char* suffix : {"", "-wal", "-shm"}) ::unlink((path_ + suffix).c_str());
    ::rmdir(folder_.c_str());
  }

  std::unique_ptr<HistoryStore> open() {
    std::string error;
    auto store = HistoryStore::open(path_, error);
    // An ASSERT cannot be used in a function that returns a value, so callers check the pointer
    // themselves.
    EXPECT_TRUE(store) << error;
    return store;
  }

  static std::vector<std::uint8_t> record(std::uint8_t fill) {
    std::vector<std::uint8_t> bytes(611, fill);
    bytes[0] = 0xE9;  // data id 1001, little-endian
    // 0x03 * 256 + 0xE9 = 768 + 233 = 1001.
    bytes[1] = 0x03;
    return bytes;
  }

  std::string folder_;
  std::string path_;
};

TEST_F(HistoryStoreTest, AppendsOneRowPerRecordInOrder) {
  auto store = open();
  ASSERT_TRUE(store);
  const auto first = record(0x11);
  const auto second = record(0x22);
  EXPECT_EQ(store->append(1001, 5156, 1797586527, first.data(), 611), 1);
  // The record's own first two bytes still say 1001, so the data id read back below must come from
  // the argument and not from the bytes.
  EXPECT_EQ(store->append(4294967295u, 5156, 1797586532, second.data(), 611), 2);
  const auto rows = store->rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].rowId, 1);
  EXPECT_EQ(rows[0].dataId, 1001u);
  EXPECT_EQ(rows[0].typeCode, 5156);
  EXPECT_EQ(rows[0].time, 1797586527);
  EXPECT_EQ(rows[0].record, first);
  EXPECT_EQ(rows[1].dataId, 4294967295u);  // unsigned, not -1
  EXPECT_EQ(rows[1].record, second);
  EXPECT_EQ(store->count(), 2);
}

// After close the file stands alone (no write-ahead log beside it) and any
// SQLite client reads the rows with the documented column names.
TEST_F(HistoryStoreTest, AClosedHistoryIsOneFileWithTheDocumentedSchema) {
  {
    auto store = open();
    ASSERT_TRUE(store);
    const auto bytes = record(0x5A);
    ASSERT_EQ(store->append(1001, 5156, 1797586527, bytes.data(), 611), 1);
    store->close();
    store->close();  // twice is harmless
    // A closed store refuses the row with -1 in place of a row id.
    EXPECT_EQ(store->append(1001, 5156, 1, bytes.data(), 611), -1);
  }
  EXPECT_NE(::access((path_ + "-wal").c_str(), F_OK), 0);

  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(path_.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db,
                               "SELECT row_id, data_id, type_code, time, length(record),"
                               " hex(substr(record, 1, 3)) FROM history",
                               -1, &stmt, nullptr),
            SQLITE_OK)
      << sqlite3_errmsg(db);
  ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int64(stmt, 0), 1);
  EXPECT_EQ(sqlite3_column_int64(stmt, 1), 1001);
  EXPECT_EQ(sqlite3_column_int64(stmt, 2), 5156);
  EXPECT_EQ(sqlite3_column_int64(stmt, 3), 1797586527);
  EXPECT_EQ(sqlite3_column_int64(stmt, 4), 611);
  // SQL's substr counts from 1, so these are the two id bytes and the first fill byte.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 5))), "E9035A");
  // A single row: the append refused after close left nothing in the file.
  EXPECT_EQ(sqlite3_step(stmt), SQLITE_DONE);
  sqlite3_finalize(stmt);
  sqlite3_close(db);
}

TEST_F(HistoryStoreTest, ReopeningKeepsTheRowsAndAppendsAfterThem) {
  const auto bytes = record(0x01);
  {
    auto store = open();
    ASSERT_TRUE(store);
    store->append(1001, 5156, 100, bytes.data(), 611);
  }
  auto store = open();
  ASSERT_TRUE(store);
  // The id goes on from the row already in the file; a count kept per store would give 1 again.
  EXPECT_EQ(store->append(1001, 5156, 200, bytes.data(), 611), 2);
  EXPECT_EQ(store->count(), 2);
}

TEST_F(HistoryStoreTest, AnEmptyRecordIsStoredAsAnEmptyBlob) {
  auto store = open();
  ASSERT_TRUE(store);
  // SQLite's bind_blob turns a null pointer into an SQL NULL, yet this row must be accepted and
  // read back with no bytes.
  EXPECT_EQ(store->append(7, 0, 1, nullptr, 0), 1);
  const auto rows = store->rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_TRUE(rows[0].record.empty());
}

TEST_F(HistoryStoreTest, AFileThatCannotBeMadeIsAnErrorNamingIt) {
  std::string error;
  const std::string path = folder_ + "/missing/history.db";
  EXPECT_FALSE(HistoryStore::open(path, error));
  // rfind with position 0 matches only at the start, so this checks the prefix and leaves the
  // cause after it open.
  EXPECT_EQ(error.rfind("history '" + path + "': ", 0), 0u) << error;
  // The failed open must not have created the parent folder either.
  EXPECT_NE(::access((folder_ + "/missing").c_str(), F_OK), 0);
}

}  // namespace
