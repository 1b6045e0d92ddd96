/*
 * Works out from a simulator journal which records a host should hold, and compares them with
 * those it stored. playJournal passes each entry through hostTakes, which decodes the wire text
 * with readWire, and copies accepted payloads into a single record carried from round to round.
 * Each accepted step 28 takes a snapshot of that record. recordDifference checks a snapshot
 * against stored bytes, and alarmChanges turns a series of snapshots into raise and clear events.
 */
#include "tests/e2e/record_model.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include "tests/e2e/alarm_rows.h"

namespace e2e {
namespace {

//   0 1-2 3-4 5-6  7-8  9-12   13 …      n-5 … n-2  n-1
//   ~ VER ADR CID1 RTN  LENGTH INFO      CHKSUM     CR
constexpr std::size_t kHeaderEnd = 13;

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Does not check that the digits lie inside the text, so the caller must have checked the length.
// On a bad digit, value is left partly built.
bool hexNumber(const std::string& text, std::size_t at, std::size_t digits, unsigned& value) {
  value = 0;
  for (std::size_t i = 0; i < digits; ++i) {
    const int digit = hexValue(text[at + i]);
    if (digit < 0) return false;
    value = value * 16 + static_cast<unsigned>(digit);
  }
  return true;
}

}  // namespace

// Steps run without gaps, so the index is the step less 11: step 14 is kRegions[3].
const Region& region(int step) {
  if (step < 11 || step > 28) throw std::out_of_range("no poll step " + std::to_string(step));
  return kRegions[step - 11];
}

// Every refusal returns with wellFormed false. info may then already hold some bytes, so test the
// flag before using it.
WireFrame readWire(const std::string& wire) {
  WireFrame frame;
  // The shortest frame has no payload: 13 header characters, 4 of CHKSUM and the CR, 18 in all.
  if (wire.size() < kHeaderEnd + 5 || wire.front() != '~' || wire.back() != '\r') return frame;
  unsigned ver = 0, adr = 0, cid1 = 0, rtn = 0, length = 0, chksum = 0;
  if (!hexNumber(wire, 1, 2, ver) || !hexNumber(wire, 3, 2, adr) || !hexNumber(wire, 5, 2, cid1) ||
      !hexNumber(wire, 7, 2, rtn) || !hexNumber(wire, 9, 4, length)) {
    return frame;
  }
  const unsigned lenid = length & 0xFFF;
  const unsigned digitSum = (lenid & 0xF) + ((lenid >> 4) & 0xF) + ((lenid >> 8) & 0xF);
  // The top digit brings the sum of the LENID digits to a multiple of 16. For 47 bytes LENID is
  // 0x05E: 5 + 14 = 19, so the digit is 13 and LENGTH reads D05E. The outer modulo turns 16 into
  // 0.
  if ((length >> 12) != ((16 - digitSum % 16) % 16)) return frame;
  if (lenid % 2 != 0 || wire.size() != kHeaderEnd + lenid + 5) return frame;
  const std::size_t chksumAt = kHeaderEnd + lenid;
  if (!hexNumber(wire, chksumAt, 4, chksum)) return frame;
  unsigned sum = 0;
  // The sum runs over the characters as sent, not the decoded bytes, and leaves out the leading ~.
  for (std::size_t i = 1; i < chksumAt; ++i) sum += static_cast<unsigned char>(wire[i]);
  if (((0x10000 - sum % 0x10000) % 0x10000) != chksum) return frame;
  for (std::size_t i = 0; i < lenid / 2; ++i) {
    unsigned byte = 0;
    if (!hexNumber(wire, kHeaderEnd + 2 * i, 2, byte)) return frame;
    frame.info.push_back(static_cast<std::uint8_t>(byte));
  }
  frame.adr = static_cast<std::uint8_t>(adr);
  frame.cid1 = static_cast<std::uint8_t>(cid1);
  frame.rtn = static_cast<std::uint8_t>(rtn);
  frame.lenid = static_cast<std::uint16_t>(lenid);
  frame.wellFormed = true;
  return frame;
}

bool hostTakes(const q816sim::JournalEntry& entry) {
  // The step range must be checked before region() is called below, which throws outside it.
  if (!entry.sent || entry.step < 11 || entry.step > 28) return false;
  if (entry.fault == q816sim::Fault::kLate) return false;
  const WireFrame frame = readWire(entry.wire);
  return frame.wellFormed && frame.adr == 1 && frame.rtn == 0x00 &&
         frame.cid1 == region(entry.step).group;
}

ModelRun playJournal(const std::vector<q816sim::JournalEntry>& journal, std::uint32_t dataId) {
  ModelRun run;
  Record record{};
  // Low byte first: 1001 is 0x3E9 and gives E9 03 00 00.
  for (int i = 0; i < 4; ++i) record[i] = static_cast<std::uint8_t>(dataId >> (8 * i));
  for (const q816sim::JournalEntry& entry : journal) {
    if (!hostTakes(entry)) continue;
    ++run.taken;
    const Region& where = region(entry.step);
    const WireFrame frame = readWire(entry.wire);
    // LENID counts two per byte; anything past the region is cut.
    const std::size_t count = std::min<std::size_t>(frame.lenid / 2, where.size);
    // For step 13, 26 bytes fill 109 to 134 and leave 135 to 160 as they were.
    std::copy_n(frame.info.begin(), count, record.begin() + where.offset);
    if (entry.step == 28) {
      // Stores a copy and does not clear the record, so payloads taken in an abandoned round also
      // show in the next snapshot.
      run.rounds.push_back(record);
      run.lineRounds.push_back(entry.round);
    }
  }
  return run;
}

std::string recordDifference(const Record& expected, const std::vector<std::uint8_t>& actual) {
  if (actual.size() != kRecordSize) {
    return "the record has " + std::to_string(actual.size()) + " bytes, not 611";
  }
  // kRecordSize stands for "no difference yet", as no index reaches it.
  std::size_t first = kRecordSize;
  std::size_t count = 0;
  for (std::size_t i = 0; i < kStampOffset; ++i) {
    if (expected[i] == actual[i]) continue;
    if (first == kRecordSize) first = i;
    ++count;
  }
  if (count == 0) return "";
  // The regions cover bytes 4 to 603, so a first difference outside them can only be in bytes 0 to
  // 3.
  std::string where = "data id";
  for (const Region& r : kRegions) {
    if (first >= r.offset && first < r.offset + r.size) {
      where =
          "step " + std::to_string(r.step) + ", region byte " + std::to_string(first - r.offset);
    }
  }
  char text[160];
  std::snprintf(text, sizeof text,
                "byte %zu (%s): expected 0x%02X, found 0x%02X; %zu byte(s) differ", first,
                where.c_str(), expected[first], actual[first], count);
  return text;
}

std::vector<AlarmChange> alarmChanges(const std::vector<Record>& rounds) {
  std::vector<AlarmChange> changes;
  bool active[40] = {};
  for (const Record& record : rounds) {
    for (std::size_t row = 0; row < 40; ++row) {
      // Any nonzero byte counts as active, and only a change is told: 1, 1, 0 gives raised in the
      // first round and cleared in the third.
      const bool now = record[kAlarmRows[row].offset] != 0;
      if (now == active[row]) continue;
      active[row] = now;
      changes.push_back({kAlarmRows[row].signalId, now ? "raised" : "cleared"});
    }
  }
  return changes;
}

}  // namespace e2e
