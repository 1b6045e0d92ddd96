// A 611-byte device record taken apart into named fields, with the layout
// from the device's own tables, and written out as text or JSON.
#pragma once

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <json/value.h>

#include "device/alarm_table.h"
#include "device/poll_table.h"
#include "device/q816_305c2_data.h"

namespace q816inspect {

constexpr std::size_t kRecordSize = sizeof(Q816_305C2_Data_t);

// A record of any other length is refused; the message names the length:
// "610 bytes, a record is 611".
class RecordLengthError : public std::runtime_error {
 public:
  explicit RecordLengthError(std::size_t length);
  std::size_t length() const { return length_; }

 private:
  std::size_t length_;
};

struct AlarmState {
  int row;  // 1 … 40, the table's order
  const q816::AlarmRow* alarm;
  std::uint8_t value;
  bool active;  // any value but 0
};

struct RecordView {
  std::array<std::uint8_t, kRecordSize> bytes;
  std::uint32_t dataId;
  TTime time;
  // Active alarms first, each group in table order.
  std::vector<AlarmState> alarms;
  int activeCount;
};

RecordView decodeRecord(const std::string& bytes);  // throws RecordLengthError

// "2026-12-18 09:11:55", or "not set" while all seven bytes are zero.
std::string timeText(const TTime& time);

// Where a record came from, for the heading: a file name, "stdin", or a
// history row.
struct RecordSource {
  std::string name;
  bool fromHistory = false;
  std::int64_t rowId = 0;
  std::uint32_t dataId = 0;  // the row's own columns, which need not agree
  int typeCode = 0;          // with the record
  std::int64_t time = 0;     // seconds since the epoch
};

std::string formatRecordText(const RecordView& record, const RecordSource& source);
Json::Value recordJson(const RecordView& record, const RecordSource& source);

}  // namespace q816inspect
