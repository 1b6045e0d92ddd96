// End of a poll round: stamp, hand over, evaluate, submit, store.
#pragma once

#include <iostream>
#include <mutex>
#include <utility>

#include "generic_device/local_time.h"
#include "generic_device/member_walk.h"
#include "generic_device/signal_text.h"
#include "smdhost/framework/ttime.h"

template <typename Record, typename Base, int TypeCode>
void UniDataDevice<Record, Base, TypeCode>::RoundDone() {
  dataReady_ = true;
  {
    // Control requests read the time point and the stamp under this lock;
    // neither may be seen half written. The clock is read before either
    // changes, so a failing conversion leaves both as they were.
    std::lock_guard<std::mutex> lock(dataMutex_);
    lastUpdate_ = unidata::localSecondNow();
    data_.updateTime = get_ttime(lastUpdate_);
  }
  const auto* record = reinterpret_cast<const unsigned char*>(&data_);
  this->SMDVDevice::SendSP(TypeCode, record, kRecordSize, false);
  this->Reset();
  roundAlarmFlag_ = false;
  alarmSeq_ = 1;
  RunCheckThreshold();

  if (b_mode_ == 1) {
    GenJsonData();
    std::lock_guard<std::mutex> lock(dataMutex_);
    // The holder of the address handed out by code 0x323 may have put a text
    // or an array in place of the object: it names no signal, and looking
    // names up in it would throw and lose the completed round.
    const bool named = signalJson_.isNull() || signalJson_.isObject();
    // The keys come in byte order: one walk along the members finds them.
    // Members added on the way sort before the walk's place.
    unidata::MemberWalk members(signalJson_);
    if (named) {
      ResolveReportSettings();
    }
    // One string for every signal's derived id: its room is reused.
    std::string derivedId;
    for (const ResolvedSignal& signal : resolvedSignals_) {
      if (!named) {
        break;
      }
      const std::string& key = signal.entry->first;
      const std::string& signalId = signal.entry->second.first;
      unidata::deriveSignalId(signalId, derivedId);
      const Json::Value* present = members.seek(key);
      // The adding lookup: a key without a value stays behind as a null member.
      const Json::Value& member = present != nullptr ? *present : signalJson_[key];
      // Text, arrays and objects come from outside and carry no number; they
      // are passed over like null rather than abandon the round.
      // (isNumeric or isBool, told by the type alone.)
      const Json::ValueType type = member.type();
      if (type != Json::intValue && type != Json::uintValue && type != Json::realValue &&
          type != Json::booleanValue) {
        continue;
      }
      const float value = member.asFloat();
      this->SMDVDevice::CheckThreshold(derivedId, signal.entry->second.second, value, 1);
      CheckAOReport(derivedId, signalId, value, signal.setting);
    }
  } else if (b_mode_ == 5) {
    GenJsonData();
    std::lock_guard<std::mutex> lock(dataMutex_);
    if (signalJson_.isNull() || signalJson_.isObject()) {
      // Four tables walk the members: they are taken from the object once.
      // The list lives for this round only, as the batch does.
      unidata::MemberList members;
      unidata::gatherMembers(signalJson_, members);
      const std::pair<ThresholdTable*, bool> tables[] = {{&upThresholds_, true},
                                                         {&up2Thresholds_, true},
                                                         {&lowThresholds_, false},
                                                         {&low2Thresholds_, false}};
      for (const auto& [table, upper] : tables) {
        unidata::ListWalk walk(members);
        CheckSignalThresholdMap(*table, upper, walk);
      }
    }
  }

  std::cout << "rvSize is " << ruleValues_.size() << std::endl;
  const bool raised = this->DoBatchCheckThreshold(ruleValues_);
  roundAlarmFlag_ = roundAlarmFlag_ || raised;
  this->SaveDeviceHistory(record, kRecordSize);
  // The batch is handed over: its room goes back rather than stay with
  // every device from round to round.
  std::vector<rule_value>().swap(ruleValues_);
}
