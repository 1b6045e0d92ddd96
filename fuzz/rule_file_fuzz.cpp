// The rule-file reader with arbitrary INI bytes, then a round that uses
// whatever it loaded.
//
// Input:  selector  INI bytes…
//   selector bits 0-1: where the file goes: 0 ini/1001.ini, 1 ini/q816_305c2.ini,
//                      2 ini/tessan/1001.ini, 3 ini/tessan/q816_305c2.ini
//            bit 2:    InitSetting twice (the maps are added to, not rebuilt)
//            bit 3:    a complete round afterwards: every alarm active, every
//                      AI key a number in the signal object, a report setting
//                      for every AI signal id
//
// The reader's errors pass to the host and are caught here. The oracle is
// what Boost's reader makes of the bytes: what it reads with both sections
// is in the maps, each value split at its first ','; anything else raises an
// error. Its reading is restated below (IniReading); with Q816_FUZZ_INI_BOOST
// set, every input is read by Boost too and the two must agree.
//
// One device serves the whole run: each input meets it as Init left it,
// with the round's exchanges before the last already done (they carry the
// same bytes whatever the input), and a round only ends it.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/property_tree/ini_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <json/value.h>

#include "fuzz/fuzz_support.h"

namespace {

using q816fuzz::check;

constexpr unsigned int kDataId = 1001;
constexpr const char* kPlaces[] = {"ini/1001.ini", "ini/q816_305c2.ini", "ini/tessan/1001.ini",
                                   "ini/tessan/q816_305c2.ini"};

// What Boost's INI reader (property_tree's read_ini) makes of the file,
// restated over the file's bytes. Reading every file a second time into a
// property tree of the oracle's own cost as much as the device's reading.
//
// Lines end at '\n' and are trimmed of the C locale's white space; an empty
// line or one that begins with ';' or '#' says nothing. A line that begins
// with '[' names a section: the trimmed text up to the first ']' (what
// follows it is ignored). Any other line is "key=value", split at the first
// '=', both sides trimmed; it is an entry of the section named last, or of
// the top level before the first. A section without entries is dropped when
// the next one is named and at the end. The reader raises an error, and
// reads nothing, for a '[' without ']', a line without '=' or beginning with
// it, a section named as something the top level still holds (a key, or a
// section not dropped), or a key twice in one section or in the top level.
// A key of the top level stands for a section without entries.
class IniReading {
 public:
  struct Entry {
    std::string_view key;
    std::string_view value;
  };

  // False when Boost's reader raises an error.
  bool read(std::string_view text) {
    entries_.clear();
    top_.clear();
    names_.clear();
    bool inSection = false;
    std::size_t from = 0;
    while (true) {
      const std::size_t end = text.find('\n', from);
      const std::string_view line =
          trim(text.substr(from, end == std::string_view::npos ? std::string_view::npos
                                                               : end - from));
      if (!line.empty() && line[0] != ';' && line[0] != '#') {
        if (line[0] == '[') {
          if (!closeSection(inSection)) return false;
          const std::size_t bracket = line.find(']');
          if (bracket == std::string_view::npos) return false;
          const std::string_view name = trim(line.substr(1, bracket - 1));
          const auto place = std::lower_bound(names_.begin(), names_.end(), name);
          if (place != names_.end() && *place == name) return false;
          names_.insert(place, name);
          top_.push_back(Node{name, entries_.size()});
          inSection = true;
        } else {
          const std::size_t equals = line.find('=');
          if (equals == std::string_view::npos || equals == 0) return false;
          const Entry entry{trim(line.substr(0, equals)), trim(line.substr(equals + 1))};
          if (inSection) {
            entries_.push_back(entry);
          } else {
            // Keys of the top level come before any section: their own
            // names are checked once the first section is named.
            top_.push_back(Node{entry.key, entries_.size()});
            names_.push_back(entry.key);
          }
        }
      }
      if (end == std::string_view::npos) break;
      from = end + 1;
    }
    return closeSection(inSection);
  }

  // The entries under a name of the top level, sorted by key; false when
  // the top level holds no such name.
  bool section(std::string_view name, const Entry*& entries, std::size_t& count) const {
    for (std::size_t i = 0; i < top_.size(); ++i) {
      if (top_[i].name != name) continue;
      const std::size_t end = i + 1 < top_.size() ? top_[i + 1].first : entries_.size();
      count = end - top_[i].first;
      entries = entries_.data() + top_[i].first;
      return true;
    }
    return false;
  }

 private:
  struct Node {
    std::string_view name;
    std::size_t first;  // its entries: entries_[first] up to the next node's first
  };

  static bool space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
  }
  static std::string_view trim(std::string_view text) {
    std::size_t first = 0;
    std::size_t last = text.size();
    while (first < last && space(text[first])) ++first;
    while (last > first && space(text[last - 1])) --last;
    return text.substr(first, last - first);
  }

  // Ends the section named last, or the top level's keys before the first:
  // false for a key twice in it. A section's entries are left sorted by key,
  // and names_ sorted.
  bool closeSection(bool& inSection) {
    if (!inSection) {
      std::sort(names_.begin(), names_.end());
      return std::adjacent_find(names_.begin(), names_.end()) == names_.end();
    }
    inSection = false;
    const Node& open = top_.back();
    const auto first = entries_.begin() + static_cast<std::ptrdiff_t>(open.first);
    if (first == entries_.end()) {
      names_.erase(std::lower_bound(names_.begin(), names_.end(), open.name));
      top_.pop_back();
      return true;
    }
    std::sort(first, entries_.end(),
              [](const Entry& a, const Entry& b) { return a.key < b.key; });
    return std::adjacent_find(first, entries_.end(), [](const Entry& a, const Entry& b) {
             return a.key == b.key;
           }) == entries_.end();
  }

  std::vector<Entry> entries_;
  std::vector<Node> top_;
  std::vector<std::string_view> names_;  // the top level's, sorted once a section is named
};

// Boost's own reading of the file, when Q816_FUZZ_INI_BOOST is set: the
// restatement above must agree with it on every input (both read or both
// raise an error; the same entries under "AI" and "ALARM"), which is how it
// is checked again after Boost changes.
bool compareWithBoost = false;

void checkAgainstBoost(const std::string& bytes, const IniReading& reading, bool read) {
  boost::property_tree::ptree tree;
  bool boostRead = true;
  try {
    std::istringstream text(bytes);
    boost::property_tree::ini_parser::read_ini(text, tree);
  } catch (const boost::property_tree::ini_parser_error&) {
    boostRead = false;
  }
  check(read == boostRead, "the restated INI reader and Boost's disagree on an error");
  if (!read) return;
  for (const char* name : {"AI", "ALARM"}) {
    const IniReading::Entry* entries = nullptr;
    std::size_t count = 0;
    const bool found = reading.section(name, entries, count);
    const auto child = tree.get_child_optional(name);
    check(found == static_cast<bool>(child),
          "the restated INI reader and Boost's disagree on a section");
    if (!child) continue;
    std::vector<std::pair<std::string, std::string>> boostEntries;
    for (const auto& [key, value] : *child) boostEntries.emplace_back(key, value.data());
    std::sort(boostEntries.begin(), boostEntries.end());
    check(boostEntries.size() == count, "the restated INI reader and Boost's disagree on entries");
    for (std::size_t i = 0; i < count; ++i) {
      check(boostEntries[i].first == entries[i].key && boostEntries[i].second == entries[i].value,
            "the restated INI reader and Boost's disagree on an entry");
    }
  }
}

// Reused from input to input: its lists keep their room.
IniReading reading;

// Every entry of a readable file is in the maps, its value split at the
// first ','; a file that is not readable, or lacks a section, loads nothing
// and raises an error.
void checkLoaded(const q816fuzz::FuzzDevice& device, const std::string& bytes, bool threw) {
  const bool read = reading.read(bytes);
  if (compareWithBoost) checkAgainstBoost(bytes, reading, read);
  const IniReading::Entry* ai = nullptr;
  const IniReading::Entry* alarms = nullptr;
  std::size_t aiCount = 0;
  std::size_t alarmCount = 0;
  if (!read || !reading.section("AI", ai, aiCount) ||
      !reading.section("ALARM", alarms, alarmCount)) {
    check(threw, "a file Boost cannot read, or without a section, loaded without an error");
    check(device.alarmSignalIdMap_.empty() && device.aiSignalMap_.empty(),
          "an unreadable file loaded entries");
    return;
  }
  check(!threw, "a readable file with both sections raised an error");
  check(device.aiSignalMap_.size() == aiCount && device.alarmSignalIdMap_.size() == alarmCount,
        "the maps do not hold as many entries as the file");
  // The maps and the sections alike in key order: entry against entry.
  auto mappedAi = device.aiSignalMap_.begin();
  for (std::size_t i = 0; i < aiCount; ++i, ++mappedAi) {
    const std::string_view text = ai[i].value;
    const std::size_t comma = text.find(',');
    const std::string_view id = comma == std::string_view::npos ? text : text.substr(0, comma);
    const std::string_view name = comma == std::string_view::npos ? text : text.substr(comma + 1);
    check(mappedAi->first == ai[i].key, "an AI entry is not in aiSignalMap_");
    check(mappedAi->second.first == id && mappedAi->second.second == name,
          "an AI entry's id and name are not its value split at the first ','");
  }
  auto mappedAlarm = device.alarmSignalIdMap_.begin();
  for (std::size_t i = 0; i < alarmCount; ++i, ++mappedAlarm) {
    check(mappedAlarm->first == alarms[i].key, "an ALARM entry is not in alarmSignalIdMap_");
    check(mappedAlarm->second == alarms[i].value.substr(0, alarms[i].value.find(',')),
          "an ALARM entry's id is not its value up to the first ','");
  }
}

void prepareRound(q816fuzz::FuzzDevice& device) {
  device.signalJson_ = Json::Value(Json::objectValue);
  float value = 1.5f;
  for (const auto& [key, ids] : device.aiSignalMap_) {
    device.signalJson_[key] = value;
    value *= -3.0f;
    SMDVDevice::BAOSetting setting;
    setting.changeEnabled = true;
    setting.changeDelta = 0.5f;
    setting.percentEnabled = true;
    setting.changePercent = 10.0f;
    setting.periodEnabled = true;
    setting.periodMinutes = 1.0f;
    device.aoSettingMap_[ids.first] = setting;
  }
}

// Every alarm byte of the round active, and every other byte 1.
const std::uint8_t* roundPayload() {
  static const auto payload = [] {
    std::array<std::uint8_t, 128> bytes{};
    bytes.fill(1);
    return bytes;
  }();
  return payload.data();
}
constexpr std::size_t kRoundPayloadSize = 128;

// One device for the whole run, kept in the round's last exchange.
std::unique_ptr<q816fuzz::Rig> rig;

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  q816fuzz::silenceStdout();
  q816fuzz::enterScratchDir(argc, argv);
  q816fuzz::installClock(1700000000);
  compareWithBoost = std::getenv("Q816_FUZZ_INI_BOOST") != nullptr;
  rig = q816fuzz::keptRigInRound(kDataId, roundPayload(), kRoundPayloadSize);
  return 0;
}

// The one place that holds a file: the previous input's (none at first, as
// the scratch directory starts empty).
const char* lastPlace = nullptr;

// Puts the input's file at `place` and leaves no other: only the previous
// input's file can be there, so only that one is removed.
void placeFile(const char* place, const std::string& bytes) {
  if (lastPlace != nullptr && lastPlace != place) std::remove(lastPlace);
  lastPlace = place;
  q816fuzz::writeFile(place, bytes);
}

const Json::Value& mode1() {
  static const Json::Value config = [] {
    Json::Value value(Json::objectValue);
    value["appSetting"]["b_mode"] = 1;
    return value;
  }();
  return config;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  q816fuzz::ByteReader in(data, size);
  const std::uint8_t selector = in.u8();
  const std::string bytes = in.rest();
  placeFile(kPlaces[selector & 3u], bytes);

  const q816fuzz::RestoredAfterInput restored(*rig);
  q816fuzz::FuzzDevice& device = *rig->device;
  const Json::Value& config = mode1();
  bool threw = false;
  try {
    device.InitSetting(config);
    if ((selector & 4) != 0) device.InitSetting(config);
  } catch (const std::exception&) {
    threw = true;
  }
  check(device.b_mode_ == 1, "the rule file changed the mode");
  checkLoaded(device, bytes, threw);

  if ((selector & 8) != 0) {
    prepareRound(device);
    try {
      check(q816fuzz::endRound(device, roundPayload(), kRoundPayloadSize) == 0,
            "a complete round did not end");
    } catch (const std::exception&) {
    }
  }
  return 0;
}
