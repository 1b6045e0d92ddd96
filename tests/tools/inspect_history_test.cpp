// q816-inspect decode --db: records read back from a history database with
// the reference host's schema, opened read-only.
#include <sqlite3.h>
#include <sys/stat.h>

#include <memory>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <json/json.h>

#include "smdhost/runtime/history_store.h"
#include "tests/tools/inspect_test_files.h"
#include "tools/inspect/decode_command.h"
#include "tools/inspect/history_reader.h"

namespace {

using inspect_test::ScratchDir;

// A record whose data id and one alarm byte tell it apart: data id `id` at
// bytes 0-3 (little-endian), byte 319 ("门禁告警") = `door`, time stamp
// 2026-12-18 09:11:55 at 604-610.
std::string record(std::uint32_t id, unsigned char door) {
  std::string r(611, '\0');
  // Least significant byte first: 7 gives 07 00 00 00, and 1001 = 0x3E9 gives E9 03 00 00.
  for (int i = 0; i < 4; ++i) r[i] = static_cast<char>(id >> (8 * i));
  r[319] = static_cast<char>(door);
  const char time[] = {'\xEA', '\x07', '\x0C', '\x12', '\x09', '\x0B', '\x37'};
  r.replace(604, 7, time, 7);
  return r;
}

// The store's table, written out here so that a change of the schema shows.
constexpr const char* kSchema =
    "PRAGMA journal_mode=WAL;"
    "CREATE TABLE history (row_id INTEGER PRIMARY KEY, data_id INTEGER NOT NULL,"
    " type_code INTEGER NOT NULL, time INTEGER NOT NULL, record BLOB NOT NULL);";

// 1797585115 is 2026-12-18 09:11:55 UTC.
class HistoryTest : public ::testing::Test {
 protected:
  // The inserts leave out row_id, an INTEGER PRIMARY KEY, so SQLite numbers the rows 1 to 5 in
  // insertion order. The tests name rows by those numbers, so adding or moving an insert changes
  // what they expect.
  void SetUp() override {
    ASSERT_EQ(sqlite3_open(db_.c_str(), &handle_), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(handle_, kSchema, nullptr, nullptr, nullptr), SQLITE_OK);
    insert(7, 5156, 1797585115, record(7, 0x01));      // row 1
    insert(7, 5156, 1797585116, record(7, 0x00));      // row 2
    insert(9, 4242, 1797585117, std::string(20, 'x'));  // row 3: another device type
    insert(8, 5156, 1797585118, record(8, 0xFF));      // row 4
    insert(7, 5156, 1797585119, record(7, 0x01).substr(0, 600));  // row 5: cut short
    // Closed before any decode, so these tests read a finished database; the round-trip test
    // covers one that is still open.
    sqlite3_close(handle_);
  }

  // Returns void because ASSERT_EQ leaves the function with a plain return. Type and blob are not
  // checked against each other, which lets rows 3 and 5 be stored.
  void insert(std::int64_t dataId, int type, std::int64_t time, const std::string& blob) {
    sqlite3_stmt* stmt = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(handle_,
                                 "INSERT INTO history (data_id, type_code, time, record)"
                                 " VALUES (?1, ?2, ?3, ?4)",
                                 -1, &stmt, nullptr),
              SQLITE_OK);
    sqlite3_bind_int64(stmt, 1, dataId);
    sqlite3_bind_int(stmt, 2, type);
    sqlite3_bind_int64(stmt, 3, time);
    // The explicit size keeps the zero bytes that fill most of a record. SQLITE_TRANSIENT makes
    // SQLite take its own copy, so the blob need not outlive the call.
    sqlite3_bind_blob(stmt, 4, blob.data(), static_cast<int>(blob.size()), SQLITE_TRANSIENT);
    EXPECT_EQ(sqlite3_step(stmt), SQLITE_DONE);
    sqlite3_finalize(stmt);
  }

  struct Outcome {
    int status;
    std::string out;
    std::string err;
  };

  // Takes the options by value and overwrites their database with the fixture's, so tests of other
  // databases call runDecode themselves. The streams are new for each call, so several runs in one
  // test do not mix.
  Outcome decode(q816inspect::DecodeOptions options) {
    options.database = db_;
    std::ostringstream out;
    std::ostringstream err;
    const int status = q816inspect::runDecode(options, out, err);
    return Outcome{status, out.str(), err.str()};
  }

  ScratchDir dir_;
  std::string db_ = dir_.path() + "/history.db";
  sqlite3* handle_ = nullptr;
};

// With neither a row id nor a count, one record is shown. Row 5 is newer but has data id 7, so the
// filter leaves row 4.
TEST_F(HistoryTest, NewestRecordByDefaultSkippingOtherKinds) {
  q816inspect::DecodeOptions options;
  options.dataId = 8;
  const Outcome run = decode(options);
  EXPECT_EQ(run.status, 0) << run.err;
  // The header gives the stored time from the time column, 09:11:58, while the stamp inside the
  // record is 09:11:55. Cutting at the stamp line leaves the two lines before it.
  EXPECT_EQ(run.out.substr(0, run.out.find("time stamp")),
            "record: " + db_ +
                ", history row 4 (data id 8, type 5156, stored 2026-12-18 09:11:58 UTC) "
                "(611 bytes)\n"
                "data id: 8 (0x00000008)\n");
  EXPECT_NE(run.out.find("alarms: 1 of 40 active\n  * 319 0xFF active  门禁告警"), std::string::npos);
}

// Row 3 does not count towards the four, but the short row 5 does. It is refused and turns the
// status to 1, and the other three are printed all the same.
TEST_F(HistoryTest, LastRowsOldestFirstWithRefusalsNamed) {
  q816inspect::DecodeOptions options;
  options.last = 4;  // rows 5, 4, 2, 1 are of type 5156; row 3 is not
  const Outcome run = decode(options);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "q816-inspect: " + db_ + ": row 5: 600 bytes, a record is 611\n");
  // The blank after the number keeps row 1 from matching row 10 and up.
  const std::size_t row1 = run.out.find("history row 1 ");
  const std::size_t row2 = run.out.find("history row 2 ");
  const std::size_t row4 = run.out.find("history row 4 ");
  ASSERT_NE(row1, std::string::npos);
  ASSERT_NE(row2, std::string::npos);
  ASSERT_NE(row4, std::string::npos);
  EXPECT_LT(row1, row2);
  EXPECT_LT(row2, row4);
  EXPECT_EQ(run.out.find("history row 3 "), std::string::npos);
}

// JSON from a database is an array even for a single row, and the element carries a history object
// beside the decoded fields.
TEST_F(HistoryTest, OneRowById) {
  q816inspect::DecodeOptions options;
  options.rowId = 2;
  options.json = true;
  const Outcome run = decode(options);
  ASSERT_EQ(run.status, 0) << run.err;
  Json::Value doc;
  std::string errors;
  std::istringstream in(run.out);
  ASSERT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), in, &doc, &errors)) << errors;
  ASSERT_TRUE(doc.isArray());
  ASSERT_EQ(doc.size(), 1u);
  EXPECT_EQ(doc[0]["history"]["rowId"].asInt(), 2);
  EXPECT_EQ(doc[0]["history"]["dataId"].asInt(), 7);
  EXPECT_EQ(doc[0]["history"]["typeCode"].asInt(), 5156);
  EXPECT_EQ(doc[0]["history"]["time"].asInt64(), 1797585116);
  EXPECT_EQ(doc[0]["history"]["timeText"].asString(), "2026-12-18 09:11:56 UTC");
  EXPECT_EQ(doc[0]["dataId"].asInt(), 7);
  EXPECT_EQ(doc[0]["activeAlarms"].asInt(), 0);
}

// A row asked for by id is refused by name when its type is wrong, whereas a search passes such
// rows over. Status 1 means that the database was readable but gave no record.
TEST_F(HistoryTest, RowsThatAreNoRecordOfOursAreRefused) {
  q816inspect::DecodeOptions options;
  options.rowId = 3;
  Outcome run = decode(options);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err,
            "q816-inspect: " + db_ + ": row 3: type code 4242, not a Q816-305C2 record (5156)\n");

  options.rowId = 99;
  run = decode(options);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "q816-inspect: " + db_ + ": no row 99\n");

  // Cleared so that the run selects by data id alone. Data id 9 has only row 3, of type 4242, so
  // nothing is left to show.
  options.rowId.reset();
  options.dataId = 9;
  run = decode(options);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "q816-inspect: " + db_ + ": no Q816-305C2 record of data id 9\n");
}

TEST_F(HistoryTest, MissingOrForeignDatabaseIsUnreadableAndNotCreated) {
  q816inspect::DecodeOptions options;
  options.database = dir_.path() + "/none.db";
  std::ostringstream out;
  std::ostringstream err;
  EXPECT_EQ(q816inspect::runDecode(options, out, err), 2);
  // rfind at position 0 matches only at the start, so this pins the prefix and leaves the wording
  // of the reason open.
  EXPECT_EQ(err.str().rfind("q816-inspect: " + options.database + ": cannot read the history: ", 0),
            0u);
  struct stat info {};
  // sqlite3_open by default creates a missing file, so stat has to fail even after the run.
  EXPECT_NE(::stat(options.database.c_str(), &info), 0) << "a read-only open created the file";

  options.database = dir_.write("plain.txt", "not a database, just text\n");
  err.str("");
  EXPECT_EQ(q816inspect::runDecode(options, out, err), 2);
  EXPECT_NE(err.str().find("cannot read the history"), std::string::npos);

  const std::string emptyDb = dir_.path() + "/empty.db";
  sqlite3* empty = nullptr;
  ASSERT_EQ(sqlite3_open(emptyDb.c_str(), &empty), SQLITE_OK);
  // This is a valid SQLite file, so the failure comes from the missing table and not from the file
  // format.
  sqlite3_exec(empty, "CREATE TABLE other (x)", nullptr, nullptr, nullptr);
  sqlite3_close(empty);
  options.database = emptyDb;
  err.str("");
  EXPECT_EQ(q816inspect::runDecode(options, out, err), 2);
  EXPECT_NE(err.str().find("no such table: history"), std::string::npos) << err.str();

  // A damaged schema whose name holds a line break: SQLite quotes the name,
  // the refusal stays one line.
  const std::string damagedDb = dir_.path() + "/damaged.db";
  sqlite3* damaged = nullptr;
  ASSERT_EQ(sqlite3_open(damagedDb.c_str(), &damaged), SQLITE_OK);
  // writable_schema lets the UPDATE edit the schema table directly. char(10) puts the line break
  // into the name, and junk is no SQL that can be parsed, so a later connection fails while
  // loading the schema and quotes that name.
  ASSERT_EQ(sqlite3_exec(damaged,
                         "CREATE TABLE history (x); PRAGMA writable_schema=ON;"
                         " UPDATE sqlite_master SET name = 'his' || char(10) || 'tory',"
                         " sql = 'junk'",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(damaged);
  options.database = damagedDb;
  err.str("");
  EXPECT_EQ(q816inspect::runDecode(options, out, err), 2);
  EXPECT_EQ(err.str().rfind("q816-inspect: " + damagedDb + ": cannot read the history: ", 0), 0u);
  EXPECT_NE(err.str().find("his?tory"), std::string::npos) << err.str();
  // The first line break found must be the last character; the one inside the name has become a
  // question mark.
  EXPECT_EQ(err.str().find('\n'), err.str().size() - 1) << err.str();
}

// What the reference host writes, the inspector reads: the store's own
// writer, with the database still open for writing as on a running host.
TEST(HistoryStoreRoundTrip, RecordWrittenByTheStoreDecodes) {
  ScratchDir dir;
  const std::string path = dir.path() + "/store.db";
  std::string error;
  const std::unique_ptr<smd::runtime::HistoryStore> store = smd::runtime::HistoryStore::open(path, error);
  ASSERT_NE(store, nullptr) << error;
  const std::string bytes = record(1001, 0x01);
  // append returns the id of the new row, 1 in an empty store, which is the row number the header
  // must show.
  ASSERT_EQ(store->append(1001, 5156, 1797585115,
                          reinterpret_cast<const unsigned char*>(bytes.data()), 611),
            1);

  q816inspect::DecodeOptions options;
  options.database = path;
  std::ostringstream out;
  std::ostringstream err;
  EXPECT_EQ(q816inspect::runDecode(options, out, err), 0) << err.str();
  EXPECT_EQ(out.str().rfind("record: " + path +
                                ", history row 1 (data id 1001, type 5156, stored 2026-12-18 "
                                "09:11:55 UTC) (611 bytes)\ndata id: 1001 (0x000003E9)\n",
                            0),
            0u)
      << out.str();
  EXPECT_NE(out.str().find("  * 319 0x01 active  门禁告警"), std::string::npos);
  // Reading took nothing away from the writer.
  EXPECT_EQ(store->append(1001, 5156, 1797585116,
                          reinterpret_cast<const unsigned char*>(bytes.data()), 611),
            2);
}

// 951782400 falls on the leap day of 2000, a century year that has one because 400 divides it.
// 4102444800 exceeds 2147483647, the largest signed 32-bit value, and -1 is the second before the
// epoch.
TEST(HistoryTime, UtcTextOnAnyClock) {
  EXPECT_EQ(q816inspect::utcText(0), "1970-01-01 00:00:00 UTC");
  EXPECT_EQ(q816inspect::utcText(1797585115), "2026-12-18 09:11:55 UTC");
  EXPECT_EQ(q816inspect::utcText(951782400), "2000-02-29 00:00:00 UTC");
  EXPECT_EQ(q816inspect::utcText(4102444800LL), "2100-01-01 00:00:00 UTC");  // past a 32-bit time_t
  EXPECT_EQ(q816inspect::utcText(-1), "1969-12-31 23:59:59 UTC");
}

}  // namespace
