#include "tools/inspect/record_view.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <utility>

#include "tools/inspect/history_reader.h"

namespace q816inspect {
namespace {

constexpr std::size_t kDataIdAt = offsetof(Q816_305C2_Data_t, dataId);
constexpr std::size_t kTimeAt = offsetof(Q816_305C2_Data_t, updateTime);
constexpr std::size_t kBytesPerRow = 16;

// Multi-byte fields are little-endian whatever the machine that reads them.
std::uint32_t u32At(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

std::string hex2(unsigned value) {
  char buffer[8];
  std::snprintf(buffer, sizeof buffer, "0x%02X", value & 0xFFu);
  return buffer;
}

std::string hexBytes(const std::uint8_t* p, std::size_t n, const char* separator) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  const std::size_t gap = std::strlen(separator);
  std::string out(n == 0 ? 0 : 2 * n + gap * (n - 1), '\0');
  char* at = &out[0];
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) at = std::copy(separator, separator + gap, at);
    at[0] = kDigits[p[i] >> 4];
    at[1] = kDigits[p[i] & 0x0F];
    at += 2;
  }
  return out;
}

std::string padLeft(const std::string& text, std::size_t width) {
  return text.size() >= width ? text : std::string(width - text.size(), ' ') + text;
}

std::string sourceLine(const RecordSource& source) {
  std::string line = "record: " + source.name;
  if (source.fromHistory) {
    line += ", history row " + std::to_string(source.rowId) + " (data id " +
            std::to_string(source.dataId) + ", type " + std::to_string(source.typeCode) +
            ", stored " + utcText(source.time) + ")";
  }
  return line + " (" + std::to_string(kRecordSize) + " bytes)\n";
}

}  // namespace

RecordLengthError::RecordLengthError(std::size_t length)
    : std::runtime_error(std::to_string(length) + " bytes, a record is " +
                         std::to_string(kRecordSize)),
      length_(length) {}

RecordView decodeRecord(const std::string& bytes) {
  if (bytes.size() != kRecordSize) throw RecordLengthError(bytes.size());
  RecordView view{};
  std::copy(bytes.begin(), bytes.end(), reinterpret_cast<char*>(view.bytes.data()));
  const std::uint8_t* b = view.bytes.data();
  view.dataId = u32At(b + kDataIdAt);
  const std::uint8_t* t = b + kTimeAt;
  view.time.year = static_cast<std::uint16_t>(t[0] | t[1] << 8);
  view.time.month = t[2];
  view.time.day = t[3];
  view.time.hour = t[4];
  view.time.minute = t[5];
  view.time.second = t[6];
  view.activeCount = 0;
  for (std::size_t i = 0; i < q816::kAlarmRows.size(); ++i) {
    const q816::AlarmRow& alarm = q816::kAlarmRows[i];
    const std::uint8_t value = b[alarm.offset];
    view.alarms.push_back(AlarmState{static_cast<int>(i) + 1, &alarm, value, value != 0});
    view.activeCount += value != 0 ? 1 : 0;
  }
  std::stable_partition(view.alarms.begin(), view.alarms.end(),
                        [](const AlarmState& a) { return a.active; });
  return view;
}

std::string timeText(const TTime& time) {
  if (time.year == 0 && time.month == 0 && time.day == 0 && time.hour == 0 && time.minute == 0 &&
      time.second == 0) {
    return "not set";
  }
  char buffer[48];
  std::snprintf(buffer, sizeof buffer, "%04u-%02u-%02u %02u:%02u:%02u", unsigned{time.year},
                unsigned{time.month}, unsigned{time.day}, unsigned{time.hour},
                unsigned{time.minute}, unsigned{time.second});
  return buffer;
}

std::string formatRecordText(const RecordView& record, const RecordSource& source) {
  char idHex[16];
  std::snprintf(idHex, sizeof idHex, "0x%08X", static_cast<unsigned>(record.dataId));
  std::string out = sourceLine(source);
  out += "data id: " + std::to_string(record.dataId) + " (" + idHex + ")\n";
  out += "time stamp: " + timeText(record.time) + "\n";
  for (const q816::PollStep& step : q816::kPollSteps) {
    out += "region: step " + std::to_string(step.step) + ", group " +
           hex2(static_cast<unsigned>(step.group)) + ", command " +
           hex2(static_cast<unsigned>(step.command)) + ", offset " + std::to_string(step.offset) +
           ", size " + std::to_string(step.size) + " (" + step.name + ")\n";
    for (std::size_t at = 0; at < step.size; at += kBytesPerRow) {
      const std::size_t n = std::min<std::size_t>(kBytesPerRow, step.size - at);
      out += padLeft(std::to_string(step.offset + at), 7) + ": " +
             hexBytes(record.bytes.data() + step.offset + at, n, " ") + "\n";
    }
  }
  out += "alarms: " + std::to_string(record.activeCount) + " of " +
         std::to_string(record.alarms.size()) + " active\n";
  for (const AlarmState& alarm : record.alarms) {
    out += std::string(alarm.active ? "  * " : "    ") + std::to_string(alarm.alarm->offset) +
           " " + hex2(alarm.value) + (alarm.active ? " active  " : " normal  ") +
           alarm.alarm->name + " (" + alarm.alarm->meaning + ")\n";
  }
  return out;
}

// Member names are this file's own literals: kept by pointer, not copied
// into each value's map (a record's JSON has some four hundred of them).
using Key = Json::StaticString;

Json::Value recordJson(const RecordView& record, const RecordSource& source) {
  Json::Value out(Json::objectValue);
  out[Key("source")] = source.name;
  if (source.fromHistory) {
    Json::Value& row = out[Key("history")];
    row[Key("rowId")] = Json::Int64{source.rowId};
    row[Key("dataId")] = Json::UInt{source.dataId};
    row[Key("typeCode")] = source.typeCode;
    row[Key("time")] = Json::Int64{source.time};
    row[Key("timeText")] = utcText(source.time);
  }
  out[Key("length")] = Json::UInt{kRecordSize};
  out[Key("dataId")] = Json::UInt{record.dataId};
  Json::Value& time = out[Key("time")];
  time[Key("year")] = record.time.year;
  time[Key("month")] = record.time.month;
  time[Key("day")] = record.time.day;
  time[Key("hour")] = record.time.hour;
  time[Key("minute")] = record.time.minute;
  time[Key("second")] = record.time.second;
  time[Key("text")] = timeText(record.time);
  Json::Value& regions = out[Key("regions")] = Json::Value(Json::arrayValue);
  for (const q816::PollStep& step : q816::kPollSteps) {
    Json::Value region(Json::objectValue);
    region[Key("step")] = step.step;
    region[Key("group")] = hex2(static_cast<unsigned>(step.group));
    region[Key("command")] = hex2(static_cast<unsigned>(step.command));
    region[Key("offset")] = step.offset;
    region[Key("size")] = step.size;
    region[Key("field")] = step.name;
    region[Key("hex")] = hexBytes(record.bytes.data() + step.offset, step.size, "");
    regions.append(std::move(region));
  }
  out[Key("activeAlarms")] = record.activeCount;
  Json::Value& alarms = out[Key("alarms")] = Json::Value(Json::arrayValue);
  for (const AlarmState& state : record.alarms) {
    Json::Value alarm(Json::objectValue);
    alarm[Key("row")] = state.row;
    alarm[Key("name")] = state.alarm->name;
    alarm[Key("meaning")] = state.alarm->meaning;
    alarm[Key("offset")] = state.alarm->offset;
    alarm[Key("value")] = state.value;
    alarm[Key("active")] = state.active;
    alarms.append(std::move(alarm));
  }
  return out;
}

}  // namespace q816inspect
