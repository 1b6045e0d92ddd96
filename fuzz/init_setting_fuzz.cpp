// InitSetting with arbitrary JSON configurations.
//
// Input:  selector  JSON text…
//   selector bits 0-1: 0 → mode 1, 1 → mode 3, 2 → mode 5 put into
//                      "appSetting" → "b_mode"; 3 → the configuration as it is
//            bit 2:    "b_mode" as text instead of a number
//            bit 3:    a complete round afterwards, with "signals" of the
//                      configuration as the signal object
//            bit 4:    InitSetting twice
//            bit 5:    data id 4294967295 (no rule file) instead of 1001
//            bit 6:    what Init hands on to the base device as well: the
//                      configuration without "thresholdSetting", all else
//                      as it was
//
// Errors of the JSON library and of the rule-file reader pass to the host,
// so they are caught here; crashes, undefined behaviour and leaks are not.
// A configuration that loads sets the mode it asked for, the data id is in
// the record, every loaded threshold entry is well-formed, and loading the
// same configuration twice loads the same.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <tuple>
#include <utility>

#include <json/value.h>

#include "fuzz/fuzz_support.h"

namespace {

using q816fuzz::check;

constexpr unsigned int kDataId = 1001;
constexpr unsigned int kUnknownDataId = 0xFFFFFFFFu;
constexpr int kModes[] = {1, 3, 5};

// Mode 1 finds this under the data id; its keys meet "signals" of the seeds.
constexpr const char* kRuleFile =
    "[AI]\n"
    "batteryVoltage=0101001001,电池电压\n"
    "acVoltageA=0101002001,A相电压\n"
    "short=123,短\n"
    "[ALARM]\n"
    "A相电压告警=0101003001,phase A\n"
    "交流停电=0101003002\n";

void checkTable(const ThresholdTable& table, const char* suffix) {
  for (const auto& [name, entry] : table) {
    check(!name.empty(), "a threshold entry without a signal name");
    const std::string& alarmId = std::get<tentry::kAlarmId>(entry);
    check(alarmId.size() > 3 && alarmId.compare(alarmId.size() - 3, 3, suffix) == 0,
          "a threshold alarm id without its suffix");
    check(!std::get<tentry::kAlarmActive>(entry), "a threshold entry loaded active");
  }
}

// What InitSetting loads.
struct Loaded {
  explicit Loaded(const q816fuzz::FuzzDevice& device)
      : mode(device.b_mode_),
        ai(device.aiSignalMap_),
        alarms(device.alarmSignalIdMap_),
        up(device.upThresholds_),
        up2(device.up2Thresholds_),
        low(device.lowThresholds_),
        low2(device.low2Thresholds_) {}
  bool operator==(const Loaded& other) const {
    return mode == other.mode && ai == other.ai && alarms == other.alarms &&
           sameTable(up, other.up) && sameTable(up2, other.up2) && sameTable(low, other.low) &&
           sameTable(low2, other.low2);
  }
  // Thresholds may be NaN ("nan" is a number to strtod): compare the bits.
  static bool sameTable(const ThresholdTable& a, const ThresholdTable& b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](const auto& x, const auto& y) {
             return x.first == y.first && bitsOf(x.second) == bitsOf(y.second);
           });
  }
  static std::string bitsOf(const ThresholdEntry& e) {
    const float values[] = {std::get<tentry::kThreshold>(e), std::get<tentry::kRecoverValue>(e)};
    std::string bits(reinterpret_cast<const char*>(values), sizeof values);
    return std::get<tentry::kAlarmId>(e) + '\0' + bits +
           (std::get<tentry::kAlarmActive>(e) ? '1' : '0') +
           std::to_string(std::get<tentry::kAlarmLevel>(e));
  }

  int mode;
  AiSignalMap ai;
  AlarmSignalIdMap alarms;
  ThresholdTable up, up2, low, low2;
};

Json::Value forceMode(Json::Value config, int mode, bool asText) {
  if (!config.isObject() && !config.isNull()) {
    Json::Value wrapped(Json::objectValue);
    wrapped["thresholdSetting"] = config;
    config = wrapped;
  }
  Json::Value& app = config["appSetting"];
  if (!app.isObject()) app = Json::Value(Json::objectValue);
  app["b_mode"] = asText ? Json::Value(std::to_string(mode)) : Json::Value(mode);
  return config;
}

// Init hands the configuration on to the base device without its threshold
// tables (InitSetting reads them): every other member as it was, and a
// configuration that is no object, or has no tables, unchanged.
void checkHandedOn(const Json::Value& config) {
  const Json::Value handed = unidata::withoutThresholdTables(config);
  if (!config.isObject() || !config.isMember("thresholdSetting")) {
    check(handed == config, "Init changed a configuration without threshold tables");
    return;
  }
  check(!handed.isMember("thresholdSetting"), "Init handed on the threshold tables");
  check(handed.size() + 1 == config.size(), "Init lost a member besides the threshold tables");
  for (const std::string& name : handed.getMemberNames()) {
    check(handed[name] == config[name], "Init changed a member besides the threshold tables");
  }
}

constexpr std::uint8_t kRoundPayload[128] = {1, 0, 2, 0, 0xFF, 1, 1, 1};

// One device per data id for the whole run, kept in the round's last
// exchange.
std::unique_ptr<q816fuzz::Rig> rigs[2];

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  q816fuzz::silenceStdout();
  q816fuzz::enterScratchDir(argc, argv);
  q816fuzz::writeFile("ini/1001.ini", kRuleFile);
  q816fuzz::installClock(1700000000);
  rigs[0] = q816fuzz::keptRigInRound(kDataId, kRoundPayload, sizeof kRoundPayload);
  rigs[1] = q816fuzz::keptRigInRound(kUnknownDataId, kRoundPayload, sizeof kRoundPayload);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  q816fuzz::ByteReader in(data, size);
  const std::uint8_t selector = in.u8();
  std::size_t length = 0;
  const auto* text = reinterpret_cast<const char*>(in.view(in.left(), length));

  Json::Value config;
  q816fuzz::parseJson(text, text + length, config);  // a failed parse still leaves a value

  const unsigned modeChoice = selector & 3u;
  const bool forced = modeChoice < 3;
  if (forced) config = forceMode(std::move(config), kModes[modeChoice], (selector & 4) != 0);

  if ((selector & 0x40) != 0) checkHandedOn(config);

  q816fuzz::Rig& rig = *rigs[(selector & 0x20) != 0 ? 1 : 0];
  const q816fuzz::RestoredAfterInput restored(rig);
  q816fuzz::FuzzDevice& device = *rig.device;
  bool loaded = false;
  try {
    device.InitSetting(config);
    if ((selector & 0x10) != 0) {
      // The same configuration again loads the same: mode 5 rebuilds its
      // tables from nothing, mode 1 overwrites its maps key by key.
      const Loaded first(device);
      device.InitSetting(config);
      check(Loaded(device) == first, "a second InitSetting loaded something else");
    }
    loaded = true;
  } catch (const std::exception&) {
  }

  check(device.data_.dataId == device.DataId(), "the data id is not in the record");
  if (loaded && forced) {
    check(device.b_mode_ == kModes[modeChoice], "InitSetting did not take the mode");
  }
  checkTable(device.upThresholds_, "001");
  checkTable(device.up2Thresholds_, "002");
  checkTable(device.lowThresholds_, "003");
  checkTable(device.low2Thresholds_, "004");

  if ((selector & 8) != 0) {
    // The host may put anything into the signal object (code 0x323 hands
    // out its address).
    device.signalJson_ = config.isObject() ? std::move(config["signals"]) : Json::Value();
    try {
      check(q816fuzz::endRound(device, kRoundPayload, sizeof kRoundPayload) == 0,
            "a complete round did not end");
    } catch (const std::exception&) {
    }
  }
  return 0;
}
