// What the device's record must hold after the responses a simulated line
// actually sent, worked out from the simulator's journal alone: which
// frames a host takes, and how each taken payload lands in its region (the
// front of the region, at most its size; the rest keeps what was there).
#pragma once

#include <array>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "tools/sim/simulator.h"

namespace e2e {

constexpr std::size_t kRecordSize = 611;
constexpr std::size_t kStampOffset = 604;  // 604 … 610: the round's time stamp
using Record = std::array<std::uint8_t, kRecordSize>;

struct Region {
  int step;
  std::uint8_t group;
  std::uint16_t offset;
  std::uint16_t size;
};

// The eighteen poll steps and the record bytes each fills.
constexpr Region kRegions[18] = {
    {11, 0x40, 4, 47},   {12, 0x41, 51, 58},   {13, 0x42, 109, 52}, {14, 0x43, 161, 19},
    {15, 0xE1, 180, 46}, {16, 0x40, 226, 5},   {17, 0x41, 231, 22}, {18, 0x42, 253, 6},
    {19, 0x40, 259, 16}, {20, 0x41, 275, 14},  {21, 0x42, 289, 11}, {22, 0xE2, 300, 11},
    {23, 0x43, 311, 5},  {24, 0xE1, 316, 6},   {25, 0x40, 322, 41}, {26, 0x41, 363, 20},
    {27, 0x42, 383, 93}, {28, 0xE1, 476, 128},
};
const Region& region(int step);

// A response frame as read back from its wire text, checked with this
// file's own arithmetic: SOI, hex, LCHKSUM, LENID against the text, CHKSUM,
// EOI.
struct WireFrame {
  bool wellFormed = false;
  std::uint8_t adr = 0;
  std::uint8_t cid1 = 0;
  std::uint8_t rtn = 0;
  std::uint16_t lenid = 0;
  std::vector<std::uint8_t> info;
};
WireFrame readWire(const std::string& wire);

// True when a host that does not tolerate a wrong LCHKSUM takes the
// response: written in full, well formed, ADR 1, RTN 0x00, and not sent
// after the host gave up waiting (the "late" fault).
bool hostTakes(const q816sim::JournalEntry& entry);

struct ModelRun {
  std::vector<Record> rounds;             // the record after each completed round
  std::vector<std::uint64_t> lineRounds;  // the simulator's round number of each
  std::size_t taken = 0;                  // responses taken
};

// Plays the journal through the copy rules, starting from a record of zeros
// with `dataId` in bytes 0 … 3. A round is complete when its step-28
// response is taken; the stamp bytes stay zero.
ModelRun playJournal(const std::vector<q816sim::JournalEntry>& journal, std::uint32_t dataId);

// "" when `actual` is 611 bytes equal to `expected` outside the stamp;
// otherwise the first differing byte with its step and how many differ.
std::string recordDifference(const Record& expected, const std::vector<std::uint8_t>& actual);

struct AlarmChange {
  std::string alarmId;
  std::string state;  // "raised" or "cleared"
  bool operator==(const AlarmChange& other) const {
    return alarmId == other.alarmId && state == other.state;
  }
};
inline std::ostream& operator<<(std::ostream& out, const AlarmChange& change) {
  return out << change.state << " " << change.alarmId;
}
// The raise and clear events a host that starts with no alarm active must
// tell for these records, in order: per round, in alarm-row order.
std::vector<AlarmChange> alarmChanges(const std::vector<Record>& rounds);

}  // namespace e2e
