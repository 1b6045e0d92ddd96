// What the in-process benchmarks share: the device with its inner tables
// open, a controller that only counts, and std::cout silenced while the
// plug-in talks ("rvSize is …" once a round).
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <json/value.h>

#include "bench/round_inputs.h"
#include "bench/silent_cout.h"
#include "device/alarm_table.h"
#include "device/poll_table.h"
#include "device/q816_305c2.h"
#include "smdhost/framework/smd_controller.h"

namespace q816bench {

class BenchDevice : public Q816_305C2 {
 public:
  using Generic::aiSignalMap_;
  using Generic::alarmSignalIdMap_;
  using Generic::b_mode_;
  using Generic::data_;
  using Generic::signalJson_;
  using Generic::upThresholds_;
  using SMDVDevice::aoSettingMap_;
  using SMDVDevice::signalLevelMap_;
  using SMDVDevice::signalValueMap_;
};

// Counts what the device hands the host and keeps nothing, so that a round
// costs what the plug-in costs.
class CountingController : public SMDController {
 public:
  struct Counts {
    std::uint64_t records = 0;
    std::uint64_t history = 0;
    std::uint64_t verdicts = 0;
    std::uint64_t activeVerdicts = 0;
    std::uint64_t thresholds = 0;
    std::uint64_t reports = 0;
    std::uint64_t batches = 0;
    std::uint64_t bytesSent = 0;
  };

  bool takeRecord(SMDVDevice&, int, const unsigned char*, unsigned int, bool) override {
    ++counts.records;
    return true;
  }
  bool saveHistory(SMDVDevice&, const unsigned char*, unsigned int) override {
    ++counts.history;
    return true;
  }
  bool judgeBool(SMDVDevice& device, const smd::framework::BoolVerdict& verdict,
                 std::vector<rule_value>& collected) override {
    return judgeVerdict(device, smd::framework::BoolVerdictView(verdict), collected);
  }
  bool judgeVerdict(SMDVDevice&, const smd::framework::BoolVerdictView& verdict,
                    std::vector<rule_value>&) override {
    ++counts.verdicts;
    counts.activeVerdicts += verdict.active ? 1 : 0;
    return true;
  }
  bool judgeThreshold(SMDVDevice&, const std::string&, const std::string&, float, int,
                      std::vector<rule_value>&) override {
    ++counts.thresholds;
    return true;
  }
  bool reportAnalog(SMDVDevice&, const std::string&, float) override {
    ++counts.reports;
    return true;
  }
  bool submitBatch(SMDVDevice&, const std::vector<rule_value>&) override {
    ++counts.batches;
    return false;
  }
  int control(SMDVDevice&, int, const void*, int, void*, int, int& retLen) override {
    retLen = 0;
    return -1;
  }
  bool openPort(SMDVDevice&) override { return true; }
  void closePort(SMDVDevice&) override {}
  int sendBytes(SMDVDevice&, const unsigned char*, unsigned int length) override {
    counts.bytesSent += length;
    return static_cast<int>(length);
  }

  Counts counts;
};

// One poll round as the protocol base runs it: RefreshStatus sends step 11,
// then each decoded response goes to process_payload through
// deliverResponse, and the eighteenth ends in RoundDone.
inline int runRound(Q816_305C2& device, const std::vector<std::vector<unsigned char>>& payloads) {
  device.RefreshStatus();
  int result = 1;
  for (const auto& payload : payloads) {
    // LENID counts ASCII characters: two per payload byte.
    result = device.deliverResponse(static_cast<std::uint16_t>(payload.size() * 2),
                                    payload.data(), payload.size());
  }
  return result;
}

// Every one of the forty alarms mapped to a signal id.
inline void mapAllAlarms(BenchDevice& device) {
  for (std::size_t a = 0; a < q816::kAlarmRows.size(); ++a) {
    device.alarmSignalIdMap_[q816::kAlarmRows[a].name] = signalId(900000 + a);
  }
}

}  // namespace q816bench
