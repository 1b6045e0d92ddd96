// A device that polls into one packed record, hands the record to the host
// after every round and evaluates configured thresholds over named signal
// values. The device class on top supplies the poll sequence and the alarm
// table through process_payload and RunCheckThreshold.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <json/value.h>

#include "generic_device/threshold_entry.h"
#include "smdhost/framework/vdevice.h"

template <typename Record, typename Base, int TypeCode>
class UniDataDevice : public Base {
 public:
  static constexpr int kTypeCode = TypeCode;
  static constexpr unsigned int kRecordSize = sizeof(Record);

  UniDataDevice() { std::memset(&data_, 0, sizeof data_); }
  ~UniDataDevice() override = default;

  using Base::LoadFromCache;
  // Restores the record from a copy the host kept; only a copy of exactly
  // the record's size is taken.
  bool LoadFromCache(const unsigned char* bytes, int length) override;
  void RoundDone() override;
  // The host base keeps the configuration it is handed (configuration()).
  // The threshold tables in it ("thresholdSetting") are read once, by
  // InitSetting, into this device's own tables; the base keeps the rest.
  bool Init(std::weak_ptr<SMDController> controller, unsigned int dataId,
            const Json::Value& config) override;
  bool InitV(SMDVDevice* parent, unsigned int dataId, const Json::Value& config) override;
  int InitSetting(const Json::Value& config) override;

 protected:
  // Hooks of the device class; both do nothing here.
  virtual void RunCheckThreshold() {}
  virtual void GenJsonData() {}

  void CheckSignalThresholdMap(ThresholdTable& table, bool upper);
  // The same along a walk of the signal object's members (MemberWalk or
  // ListWalk) that starts before the table's first key.
  template <typename Walk>
  void CheckSignalThresholdMap(ThresholdTable& table, bool upper, Walk& members);
  bool CheckAOReport(const std::string& derivedId, const std::string& signalId, float value);
  // The same with the signal's own setting already found: null when
  // aoSettingMap_ holds none under the signal id.
  bool CheckAOReport(const std::string& derivedId, const std::string& signalId, float value,
                     SMDVDevice::BAOSetting* own);

  // Host members this layer works with.
  using Base::alarmSeq_;
  using Base::aoSettingMap_;
  using Base::dataReady_;
  using Base::lastUpdate_;
  using Base::roundAlarmFlag_;
  using Base::ruleValues_;
  using Base::signalLevelMap_;
  using Base::signalValueMap_;

  // Destroyed in reverse: aiSignalMap_ first, the host base last.
  Record data_;
  int b_mode_ = 1;
  AlarmSignalIdMap alarmSignalIdMap_;
  ThresholdTable upThresholds_;
  ThresholdTable up2Thresholds_;
  ThresholdTable lowThresholds_;
  ThresholdTable low2Thresholds_;
  boost::posix_time::ptime signalJsonStamp_;  // not-a-date-time
  mutable std::mutex dataMutex_;
  Json::Value signalJson_;
  AiSignalMap aiSignalMap_;

 private:
  // An entry of aiSignalMap_ with the report setting its signal id has in
  // aoSettingMap_ this round (null: none).
  struct ResolvedSignal {
    const AiSignalMap::value_type* entry;
    SMDVDevice::BAOSetting* setting;
  };
  // Lists aiSignalMap_'s entries again after the map changed.
  void OrderSignals();
  // Finds each signal's own report setting, in one walk along aoSettingMap_.
  void ResolveReportSettings();

  std::vector<ResolvedSignal> resolvedSignals_;  // in key order
  std::vector<std::uint32_t> signalsById_;       // their positions, in signal id order
  std::uint64_t orderedGeneration_ = 0;
  bool signalsOrdered_ = false;
};

template <typename Record, typename Base, int TypeCode>
bool UniDataDevice<Record, Base, TypeCode>::LoadFromCache(const unsigned char* bytes,
                                                         int length) {
  if (bytes == nullptr || length != static_cast<int>(sizeof(Record))) {
    return false;
  }
  {
    // The copy brings its own time stamp, which control requests read under
    // this lock.
    std::lock_guard<std::mutex> lock(dataMutex_);
    std::memcpy(&data_, bytes, sizeof(Record));
  }
  dataReady_ = true;
  RoundDone();
  return true;
}

namespace unidata {

// The configuration without its threshold tables.
inline Json::Value withoutThresholdTables(const Json::Value& config) {
  if (!config.isObject() || !config.isMember("thresholdSetting")) {
    return config;
  }
  Json::Value kept(Json::objectValue);
  for (auto member = config.begin(); member != config.end(); ++member) {
    const char* end = nullptr;
    const char* name = member.memberName(&end);
    if (std::string(name, end) != "thresholdSetting") {
      kept[std::string(name, end)] = *member;
    }
  }
  return kept;
}

}  // namespace unidata

template <typename Record, typename Base, int TypeCode>
bool UniDataDevice<Record, Base, TypeCode>::Init(std::weak_ptr<SMDController> controller,
                                                unsigned int dataId, const Json::Value& config) {
  return Base::Init(std::move(controller), dataId, unidata::withoutThresholdTables(config));
}

template <typename Record, typename Base, int TypeCode>
bool UniDataDevice<Record, Base, TypeCode>::InitV(SMDVDevice* parent, unsigned int dataId,
                                                 const Json::Value& config) {
  return Base::InitV(parent, dataId, unidata::withoutThresholdTables(config));
}

#include "generic_device/round_done.h"
#include "generic_device/threshold_check.h"
#include "generic_device/ao_report.h"
#include "generic_device/config/init_setting.h"
