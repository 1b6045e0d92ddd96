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
// The reader's errors pass to the host and are caught here. Whatever loads
// holds ids cut at the first ','.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <string>

#include <json/value.h>

#include "fuzz/fuzz_support.h"

namespace {

using q816fuzz::check;

constexpr unsigned int kDataId = 1001;
constexpr const char* kPlaces[] = {"ini/1001.ini", "ini/q816_305c2.ini", "ini/tessan/1001.ini",
                                   "ini/tessan/q816_305c2.ini"};

void checkLoaded(const q816fuzz::FuzzDevice& device) {
  for (const auto& [key, ids] : device.aiSignalMap_) {
    check(ids.first.find(',') == std::string::npos, "an AI signal id holds a ','");
  }
  for (const auto& [name, id] : device.alarmSignalIdMap_) {
    check(id.find(',') == std::string::npos, "an alarm signal id holds a ','");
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

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  q816fuzz::silenceStdout();
  q816fuzz::enterScratchDir(argc, argv);
  q816fuzz::installClock(1700000000);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  q816fuzz::ByteReader in(data, size);
  const std::uint8_t selector = in.u8();
  for (const char* place : kPlaces) std::remove(place);
  q816fuzz::writeFile(kPlaces[selector & 3u], in.rest());

  q816fuzz::Rig rig(kDataId);
  q816fuzz::FuzzDevice& device = *rig.device;
  Json::Value config(Json::objectValue);
  config["appSetting"]["b_mode"] = 1;
  try {
    device.InitSetting(config);
    if ((selector & 4) != 0) device.InitSetting(config);
  } catch (const std::exception&) {
  }
  check(device.b_mode_ == 1, "the rule file changed the mode");
  checkLoaded(device);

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
