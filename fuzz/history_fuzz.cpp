// q816-inspect's history reader and `decode --db`, over an arbitrary
// database file. The reader opens its own connections by path, as in use;
// the path names a file among the memory files (memory_files.h), put in
// place for each input, so that no input costs a system call.
//
// Input:  selector  row  dataId  database bytes…
//   selector bit 0:    JSON output instead of text
//            bit 1:    the row with id `row` (a signed byte) instead of the newest
//            bits 2-3: the newest 1 … 4 rows
//            bit 4:    only rows of data id `dataId`
//
// `decode` prints nothing but one line naming the database when it cannot
// read it (and the reader then answers no rows and its reason), names the
// database on every error line, answers 0 only without errors, and its JSON
// output reads back as a list. It prints every row the reader hands it, as
// a record or a line naming the row: no more rows than asked for. A time,
// the input's first eight bytes and each record's, written as UTC text,
// reads back as the same second (a record as text: as the text it is).
#include <cstddef>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <sqlite3.h>
#include <unistd.h>

#include "device/q816_305c2.h"
#include "fuzz/fuzz_input.h"
#include "fuzz/memory_files.h"
#include "tools/inspect/decode_command.h"
#include "tools/inspect/history_reader.h"

namespace {

using q816fuzz::check;

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t daysFromCivil(std::int64_t year, unsigned month, unsigned day) {
  year -= month <= 2 ? 1 : 0;
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const auto yearOfEra = static_cast<unsigned>(year - era * 400);
  const unsigned dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const unsigned dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  return era * 146097 + static_cast<std::int64_t>(dayOfEra) - 719468;
}

// A time as utcText writes it ("YYYY-MM-DD hh:mm:ss UTC", each field in
// its range), read back: the second it names.
std::int64_t secondOfText(const std::string& text) {
  long long year = 0;
  unsigned month = 0, day = 0;
  std::int64_t hour = 0, minute = 0, second = 0;
  int used = 0;
  check(std::sscanf(text.c_str(), "%lld-%2u-%2u %2" SCNd64 ":%2" SCNd64 ":%2" SCNd64 " UTC%n", &year, &month, &day, &hour,
                    &minute, &second, &used) == 6 &&
            static_cast<std::size_t>(used) == text.size(),
        "a time is not written as YYYY-MM-DD hh:mm:ss UTC");
  check(month >= 1 && month <= 12 && day >= 1 && day <= 31 && hour < 24 && minute < 60 &&
            second < 60,
        "a time written with a field out of its range");
  // The day's start may lie past the ends of int64 where the second does
  // not: before 1970, count from the start of the next day.
  const std::int64_t days = daysFromCivil(year, month, day);
  const std::int64_t within = hour * 3600 + minute * 60 + second;
  return days < 0 ? (days + 1) * 86400 + (within - 86400) : days * 86400 + within;
}

void checkTimeText(std::int64_t seconds) {
  check(secondOfText(q816inspect::utcText(seconds)) == seconds,
        "a time written as UTC text does not read back as the same second");
}

const std::string& scratchPath() { return q816fuzz::scratchDatabase("history"); }

// The input's database as the file the reader opens; none for no bytes.
void writeImage(const std::uint8_t* bytes, std::size_t size) {
  q816fuzz::putMemoryDatabase(scratchPath(), bytes, size);
}

// decode --json's text read back by SQLite's JSON parser, which takes
// RFC 8259 JSON only (no comments, nothing after the value): the number of
// elements of the list it holds, -1 when it is no JSON or no list. One
// connection and statement for the process: no document tree is built per
// input, and the parser's memory is the recycled heap's.
long long jsonListSize(const std::string& text) {
  static sqlite3* db = nullptr;
  static sqlite3_stmt* statement = nullptr;
  if (db == nullptr &&
      (sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK ||
       sqlite3_prepare_v2(db,
                          "SELECT CASE WHEN json_valid(?1) AND json_type(?1) = 'array'"
                          " THEN json_array_length(?1) ELSE -1 END",
                          -1, &statement, nullptr) != SQLITE_OK)) {
    q816fuzz::fail("cannot prepare the JSON check");
  }
  sqlite3_bind_text(statement, 1, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
  const long long size =
      sqlite3_step(statement) == SQLITE_ROW ? sqlite3_column_int64(statement, 0) : -2;
  sqlite3_reset(statement);
  sqlite3_clear_bindings(statement);
  if (size == -2) q816fuzz::fail("the JSON check did not run");
  return size;
}

// The history rows of decode --json's list, each as its stored second and
// the text decode wrote for it; checks the two agree. The number of rows.
std::size_t checkJsonTimes(const std::string& text) {
  static sqlite3* db = nullptr;
  static sqlite3_stmt* statement = nullptr;
  if (db == nullptr &&
      (sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK ||
       sqlite3_prepare_v2(db,
                          "SELECT json_extract(value, '$.history.time'),"
                          " json_extract(value, '$.history.timeText') FROM json_each(?1)",
                          -1, &statement, nullptr) != SQLITE_OK)) {
    q816fuzz::fail("cannot prepare the JSON time check");
  }
  sqlite3_bind_text(statement, 1, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
  std::size_t rows = 0;
  int step = SQLITE_ROW;
  while ((step = sqlite3_step(statement)) == SQLITE_ROW) {
    ++rows;
    const unsigned char* shown = sqlite3_column_text(statement, 1);
    check(sqlite3_column_type(statement, 0) == SQLITE_INTEGER && shown != nullptr,
          "decode --json printed a history row without its time and time text");
    const std::int64_t seconds = sqlite3_column_int64(statement, 0);
    check(q816inspect::utcText(seconds) == reinterpret_cast<const char*>(shown),
          "decode --json printed a time text that is not the row's time");
    checkTimeText(seconds);
  }
  sqlite3_reset(statement);
  sqlite3_clear_bindings(statement);
  if (step != SQLITE_DONE) q816fuzz::fail("the JSON time check did not run");
  return rows;
}

// The records of decode's text, each headed "record: <db>, history row N
// (…, stored <time>)": their number; each time text is one utcText writes.
std::size_t checkTextTimes(const std::string& text) {
  std::size_t records = 0;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    if (text.compare(at, 8, "record: ") == 0) {
      ++records;
      const std::size_t from = text.find(", stored ", at);
      const std::size_t to = from < end ? text.find(')', from) : std::string::npos;
      check(from < end && to < end, "a history record's heading gives no time");
      const std::string shown = text.substr(from + 9, to - (from + 9));
      check(q816inspect::utcText(secondOfText(shown)) == shown,
            "a history record's time is not as utcText writes it");
    }
    at = end + 1;
  }
  return records;
}

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

void checkRows(const q816inspect::HistoryQuery& query, bool read,
               const std::vector<q816inspect::HistoryRow>& rows, const std::string& error) {
  if (!read) {
    check(!error.empty() && rows.empty(), "a history that cannot be read gave rows or no error");
    return;
  }
  if (!query.rowId) {
    check(rows.size() <= static_cast<std::size_t>(query.last), "more rows than asked for");
  }
  // Which rows match is SQLite's business, and a damaged file may hand out
  // rows its index points to wrongly: no check of the rows' columns here.
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  q816fuzz::useSqliteHeap();
  q816fuzz::useMemoryFiles();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  q816fuzz::ByteReader in(data, size);
  const std::uint8_t selector = in.u8();
  const auto row = static_cast<std::int8_t>(in.u8());
  const std::uint8_t dataId = in.u8();
  std::size_t count = 0;
  const std::uint8_t* image = in.view(in.left(), count);
  checkTimeText(static_cast<std::int64_t>(q816fuzz::ByteReader(data, size).u64()));

  q816inspect::DecodeOptions options;
  const std::string& database = scratchPath();
  options.database = database;
  options.json = (selector & 1) != 0;
  if ((selector & 2) != 0) options.rowId = row;
  options.last = 1 + ((selector >> 2) & 3);
  if ((selector & 0x10) != 0) options.dataId = 1000u + dataId;

  writeImage(image, count);
  std::ostringstream out, err;
  const int status = q816inspect::runDecode(options, out, err);
  const std::string output = out.str();
  const std::vector<std::string> errors = linesOf(err.str());
  const std::string prefix = "q816-inspect: " + database + ": ";
  std::size_t rowLines = 0;  // "row N: …": a row the reader handed out that is no record
  for (const std::string& line : errors) {
    check(line.compare(0, prefix.size(), prefix) == 0, "an error line does not name the database");
    if (line.compare(prefix.size(), 4, "row ") == 0) ++rowLines;
  }
  // decode reads the file on its own: its answer is judged by itself (two
  // readers of a damaged file in write-ahead-log form need not agree).
  switch (status) {
    case 0:
      check(errors.empty(), "decode printed rows and errors but answered 0");
      break;
    case 1:
      check(!errors.empty(), "decode refused rows without saying why");
      break;
    case 2: {
      if (errors.size() != 1 || !output.empty()) {
        q816fuzz::fail("an unreadable history gave more than one line:\n" + err.str());
      }
      // The reader itself on the file decode could not read, put in place
      // again (a first reader may leave files beside it, such as a
      // write-ahead log's index, that a second one would find).
      writeImage(image, count);
      q816inspect::HistoryQuery query;
      query.rowId = options.rowId;
      query.last = options.last;
      query.typeCode = kQ816RecordType;
      query.dataId = options.dataId;
      std::vector<q816inspect::HistoryRow> rows;
      std::string error;
      const bool read = q816inspect::readHistory(database, query, rows, error);
      checkRows(query, read, rows, error);
      for (const q816inspect::HistoryRow& r : rows) checkTimeText(r.time);
      return 0;
    }
    default:
      q816fuzz::fail("decode answered an exit status other than 0, 1, 2");
  }
  // decode prints every row the reader handed it, as a record or as a line
  // naming the row: no more than asked for, each record with its time as
  // utcText writes it (and, as JSON, the row's second beside it).
  std::size_t records = 0;
  if (options.json) {
    if (!output.empty()) {
      const long long shown = jsonListSize(output);
      check(shown >= 0, "decode --json printed no JSON list");
      check(shown > 0 || status == 1, "decode --json printed an empty list and answered 0");
      records = checkJsonTimes(output);
    }
  } else {
    records = checkTextTimes(output);
  }
  if (!options.rowId) {
    check(records + rowLines <= static_cast<std::size_t>(options.last), "more rows than asked for");
  }
  return 0;
}
