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
// Boost's reader itself: what it reads with both sections is in the maps,
// each value split at its first ','; anything else raises an error.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <optional>
#include <sstream>
#include <string>

#include <boost/property_tree/ini_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <json/value.h>

#include "fuzz/fuzz_support.h"

namespace {

using q816fuzz::check;

constexpr unsigned int kDataId = 1001;
constexpr const char* kPlaces[] = {"ini/1001.ini", "ini/q816_305c2.ini", "ini/tessan/1001.ini",
                                   "ini/tessan/q816_305c2.ini"};

// The file as Boost's reader sees it, when it reads and has both sections:
// read from the input's bytes, which are the file's.
std::optional<boost::property_tree::ptree> readable(const std::string& bytes) {
  boost::property_tree::ptree tree;
  try {
    std::istringstream text(bytes);
    boost::property_tree::ini_parser::read_ini(text, tree);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!tree.get_child_optional("AI") || !tree.get_child_optional("ALARM")) return std::nullopt;
  return tree;
}

// Every entry of a readable file is in the maps, its value split at the
// first ','; a file that is not readable loads nothing and raises an error.
void checkLoaded(const q816fuzz::FuzzDevice& device, const std::string& bytes, bool threw) {
  const auto tree = readable(bytes);
  if (!tree) {
    check(threw, "a file Boost cannot read, or without a section, loaded without an error");
    check(device.alarmSignalIdMap_.empty(), "an unreadable file loaded alarms");
    return;
  }
  check(!threw, "a readable file with both sections raised an error");
  for (const auto& [key, value] : tree->get_child("AI")) {
    const std::string text = value.data();
    const auto comma = text.find(',');
    const auto found = device.aiSignalMap_.find(key);
    check(found != device.aiSignalMap_.end(), "an AI entry is not in aiSignalMap_");
    const std::string id = comma == std::string::npos ? text : text.substr(0, comma);
    const std::string name = comma == std::string::npos ? text : text.substr(comma + 1);
    check(found->second.first == id && found->second.second == name,
          "an AI entry's id and name are not its value split at the first ','");
  }
  for (const auto& [key, value] : tree->get_child("ALARM")) {
    const auto found = device.alarmSignalIdMap_.find(key);
    check(found != device.alarmSignalIdMap_.end(), "an ALARM entry is not in alarmSignalIdMap_");
    check(found->second == value.data().substr(0, value.data().find(',')),
          "an ALARM entry's id is not its value up to the first ','");
  }
  check(device.aiSignalMap_.size() == tree->get_child("AI").size() &&
            device.alarmSignalIdMap_.size() == tree->get_child("ALARM").size(),
        "the maps hold entries the file does not have");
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

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  q816fuzz::silenceStdout();
  q816fuzz::enterScratchDir(argc, argv);
  q816fuzz::installClock(1700000000);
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

  q816fuzz::Rig rig(kDataId);
  q816fuzz::FuzzDevice& device = *rig.device;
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
    std::uint8_t alarms[128];
    for (auto& byte : alarms) byte = 1;
    try {
      check(q816fuzz::completeRound(device, alarms, sizeof alarms) == 0,
            "a complete round did not end");
    } catch (const std::exception&) {
    }
  }
  return 0;
}
