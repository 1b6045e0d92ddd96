// Records from the reference host's history database, read-only:
//
//   history(row_id INTEGER PRIMARY KEY, data_id INTEGER, type_code INTEGER,
//           time INTEGER  -- seconds since 1970-01-01 00:00 UTC
//           record BLOB)
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace q816inspect {

struct HistoryRow {
  std::int64_t rowId = 0;
  std::uint32_t dataId = 0;
  int typeCode = 0;
  std::int64_t time = 0;
  std::string record;
};

struct HistoryQuery {
  std::optional<std::int64_t> rowId;      // this row, whatever its type
  int last = 1;                           // else the newest `last` rows of typeCode
  int typeCode = 0;
  std::optional<std::uint32_t> dataId;    // … of this device only
};

// The rows asked for, oldest first. False with `error` (the database's own
// words) when the file cannot be opened or is no history.
bool readHistory(const std::string& path, const HistoryQuery& query,
                 std::vector<HistoryRow>& rows, std::string& error);

// "2026-12-18 09:11:55 UTC" for seconds since the epoch, on any time_t.
std::string utcText(std::int64_t seconds);

}  // namespace q816inspect
