// Scenario documents for the end-to-end tests: rounds whose every region
// carries bytes that tell the round and the record offset apart, so that a
// byte in the wrong place or from the wrong round shows.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "tests/e2e/record_model.h"
#include "tests/e2e/scratch.h"

namespace e2e {

// The simulator's names of the regions, step 11 to step 28.
constexpr const char* kRegionNames[18] = {
    "acAnalog",     "moduleAnalog", "dcAnalog", "pvAnalog",    "envAnalog", "acSwitch",
    "moduleSwitch", "dcSwitch",     "acAlarm",  "moduleAlarm", "dcAlarm",   "branchAlarm",
    "pvAlarm",      "envAlarm",     "acParam",  "moduleParam", "dcParam",   "envParam"};

// Round r's byte at record offset `at`, outside the alarm-status regions.
inline std::uint8_t pattern(int round, std::size_t at) {
  return static_cast<std::uint8_t>(at * 3 + static_cast<std::size_t>(round) * 0x41);
}
inline bool inAlarmRegions(std::size_t at) { return at >= 259 && at <= 321; }

inline std::vector<std::uint8_t> patternBytes(int round, const Region& region, std::size_t count) {
  std::vector<std::uint8_t> bytes;
  for (std::size_t i = 0; i < count; ++i) bytes.push_back(pattern(round, region.offset + i));
  return bytes;
}

// The members of a round object that give every region outside the alarm
// regions in full with round r's pattern, except those in `skip`:
// "acAnalog": "…", "moduleAnalog": "…", …
inline std::string patternRegions(int round, const std::set<std::string>& skip = {}) {
  std::string members;
  for (std::size_t i = 0; i < 18; ++i) {
    const Region& r = kRegions[i];
    if (inAlarmRegions(r.offset) || skip.count(kRegionNames[i]) != 0) continue;
    if (!members.empty()) members += ", ";
    members += std::string("\"") + kRegionNames[i] + "\": \"" +
               hexText(patternBytes(round, r, r.size)) + "\"";
  }
  return members;
}

// A record whose data id is 1001 and every byte outside the alarm regions
// is round r's; alarm bytes zero.
inline Record patternRecord(int round) {
  Record record{};
  record[0] = 0xE9;
  record[1] = 0x03;
  for (std::size_t at = 4; at < kStampOffset; ++at) {
    record[at] = inAlarmRegions(at) ? 0 : pattern(round, at);
  }
  return record;
}

}  // namespace e2e
