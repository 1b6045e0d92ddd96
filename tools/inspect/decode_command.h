// The decode subcommand, callable in-process.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

namespace q816inspect {

struct DecodeOptions {
  std::string input = "-";  // a record file, "-" for standard input
  std::string database;     // a history database; when set, input is unused
  int last = 0;             // with database: the newest N rows (0: one)
  std::optional<long long> rowId;  // with database: this row
  std::optional<std::uint32_t> dataId;  // with database: only this device's rows
  bool json = false;
  // A site configuration of smd-host: its device with the record's data id
  // names values in the record ("signals"), printed after the record.
  std::string config;
};

// Records to `out`, the one-line reason for a refusal to `err`; returns the
// exit status: 0 printed, 1 refused (wrong length, no such row, not this
// device's record type), 2 input unreadable or a bad site configuration.
int runDecode(const DecodeOptions& options, std::ostream& out, std::ostream& err);

}  // namespace q816inspect
