/*
 * Takes the raw bytes of a device record apart and writes the result as text or JSON.
 * decodeRecord() checks the length, keeps a copy of the bytes and reads the header fields and
 * alarm states out of it. Both writers work from that one view: they walk the poll table for the
 * regions and the view's sorted list for the alarms. Where the record came from is passed in
 * separately, because a history row has columns of its own that may differ from the record. The
 * small append helpers write into the caller's string to avoid temporaries.
 */
#include "tools/inspect/record_view.h"

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <utility>

#include "tools/inspect/history_reader.h"

namespace q816inspect {
namespace {

// Taken from the device's own struct, so the positions follow when its layout changes.
constexpr std::size_t kDataIdAt = offsetof(Q816_305C2_Data_t, dataId);
constexpr std::size_t kTimeAt = offsetof(Q816_305C2_Data_t, updateTime);
constexpr std::size_t kBytesPerRow = 16;

// Multi-byte fields are little-endian whatever the machine that reads them.
std::uint32_t u32At(const std::uint8_t* p) {
  // Each byte is widened before it is shifted: as a plain int, a top byte of 0x80 or more shifted
  // by 24 would reach the sign bit. The bytes 01 02 00 00 give 1 + 2 * 256 = 513.
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

constexpr char kHexDigits[] = "0123456789ABCDEF";

// "0x4A": the low byte of `value`.
void appendHex2(std::string& out, unsigned value) {
  const char digits[] = {'0', 'x', kHexDigits[(value >> 4) & 0x0F], kHexDigits[value & 0x0F]};
  out.append(digits, sizeof digits);
}

std::string hex2(unsigned value) {
  std::string out;
  appendHex2(out, value);
  return out;
}

// The decimal digits of `value`, blanks before them up to `width`.
template <typename Integer>
void appendNumber(std::string& out, Integer value, std::size_t width = 0) {
  // Room for any 64-bit value, which takes at most 20 characters. to_chars writes no terminating
  // zero, so the length comes from its end pointer.
  char digits[24];
  const std::to_chars_result end = std::to_chars(digits, digits + sizeof digits, value);
  const auto length = static_cast<std::size_t>(end.ptr - digits);
  // The width is a minimum: a longer number is written in full, and the test keeps the unsigned
  // subtraction from wrapping.
  if (length < width) out.append(width - length, ' ');
  out.append(digits, length);
}

void appendHexBytes(std::string& out, const std::uint8_t* p, std::size_t n,
                    const char* separator) {
  const std::size_t gap = std::strlen(separator);
  const std::size_t start = out.size();
  // Grows the string once to its final length, then fills it in place. Three bytes with a
  // one-character separator take 2 * 3 + 1 * 2 = 8 characters. Zero bytes are handled apart
  // because n - 1 would wrap.
  out.resize(start + (n == 0 ? 0 : 2 * n + gap * (n - 1)));
  char* at = &out[start];
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) at = std::copy(separator, separator + gap, at);
    at[0] = kHexDigits[p[i] >> 4];
    at[1] = kHexDigits[p[i] & 0x0F];
    at += 2;
  }
}

std::string hexBytes(const std::uint8_t* p, std::size_t n, const char* separator) {
  std::string out;
  appendHexBytes(out, p, n, separator);
  return out;
}

std::string sourceLine(const RecordSource& source) {
  std::string line = "record: " + source.name;
  // These values are the row's columns, not fields of the record, so a disagreement between the
  // two shows in the output.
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
  // This check carries the rest: the copy into the fixed array and the reads at table offsets
  // below have no bounds checks of their own.
  if (bytes.size() != kRecordSize) throw RecordLengthError(bytes.size());
  RecordView view{};
  std::copy(bytes.begin(), bytes.end(), reinterpret_cast<char*>(view.bytes.data()));
  const std::uint8_t* b = view.bytes.data();
  view.dataId = u32At(b + kDataIdAt);
  const std::uint8_t* t = b + kTimeAt;
  // The year is two bytes, low byte first: EA 07 is 0x07EA, which is 2026. The other parts are one
  // byte each and are taken over without a range check.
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
    // The row number and the pointer into the alarm table are stored before the reordering below,
    // so each state still knows its place in the table.
    view.alarms.push_back(AlarmState{static_cast<int>(i) + 1, &alarm, value, value != 0});
    view.activeCount += value != 0 ? 1 : 0;
  }
  // Stable, so that both groups keep table order. If rows 3 and 17 are active, the list runs 3,
  // 17, 1, 2, 4 and so on.
  std::stable_partition(view.alarms.begin(), view.alarms.end(),
                        [](const AlarmState& a) { return a.active; });
  return view;
}

std::string timeText(const TTime& time) {
  // Only a stamp that is zero throughout counts as unset; one that is partly zero, or holds an
  // impossible date, is printed as it stands.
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
  // One text appended to in place: the rows and alarm lines of a record come
  // to some hundred pieces, none of which needs a string of its own.
  std::string out = sourceLine(source);
  // A guess that spares repeated reallocation; the string still grows if the text is longer.
  out.reserve(out.size() + 8192);
  char idHex[16];
  std::snprintf(idHex, sizeof idHex, "0x%08X", static_cast<unsigned>(record.dataId));
  out += "data id: ";
  appendNumber(out, record.dataId);
  out.append(" (").append(idHex).append(")\n");
  out.append("time stamp: ").append(timeText(record.time)).append("\n");
  for (const q816::PollStep& step : q816::kPollSteps) {
    out += "region: step ";
    appendNumber(out, step.step);
    out += ", group ";
    appendHex2(out, static_cast<unsigned>(step.group));
    out += ", command ";
    appendHex2(out, static_cast<unsigned>(step.command));
    out += ", offset ";
    appendNumber(out, step.offset);
    out += ", size ";
    appendNumber(out, step.size);
    out.append(" (").append(step.name).append(")\n");
    for (std::size_t at = 0; at < step.size; at += kBytesPerRow) {
      // The last row of a region may be short: a region of 20 bytes gives one row of 16 and one of
      // 4.
      const std::size_t n = std::min<std::size_t>(kBytesPerRow, step.size - at);
      // The row label is the position in the whole record, not in the region, so it can be
      // compared with the alarm offsets below.
      appendNumber(out, step.offset + at, 7);
      out += ": ";
      appendHexBytes(out, record.bytes.data() + step.offset + at, n, " ");
      out += '\n';
    }
  }
  out += "alarms: ";
  appendNumber(out, record.activeCount);
  out += " of ";
  appendNumber(out, record.alarms.size());
  out += " active\n";
  for (const AlarmState& alarm : record.alarms) {
    // Both markers are four characters wide, and the two state words further on match in length
    // too, which keeps the columns aligned.
    out += alarm.active ? "  * " : "    ";
    appendNumber(out, alarm.alarm->offset);
    out += ' ';
    appendHex2(out, alarm.value);
    out.append(alarm.active ? " active  " : " normal  ").append(alarm.alarm->name);
    out.append(" (").append(alarm.alarm->meaning).append(")\n");
  }
  return out;
}

// Member names are this file's own literals: kept by pointer, not copied
// into each value's map (a record's JSON has some four hundred of them).
using Key = Json::StaticString;

// Builds the same content as the text form, but with the region bytes as one unbroken hex string
// and each alarm's table row included, since the active-first order hides it.
Json::Value recordJson(const RecordView& record, const RecordSource& source) {
  Json::Value out(Json::objectValue);
  out[Key("source")] = source.name;
  if (source.fromHistory) {
    // Present only for records from the database, so readers of the JSON must not rely on this
    // member.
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
  // Assigned as an empty array first, so the member is an array whatever the loop adds. The
  // reference stays valid while further members are added to the object.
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
