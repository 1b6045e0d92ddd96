// The configuration step: operating mode and the rules that belong to it.
// The work is in plain functions beside this file; the host base reads its
// own members last, and only when the mode's work raised no error.
#pragma once

#include <iostream>
#include <mutex>

#include "generic_device/config/mode_setting.h"
#include "generic_device/config/rule_file.h"
#include "generic_device/config/threshold_log.h"
#include "generic_device/config/threshold_tables.h"

template <typename Record, typename Base, int TypeCode>
int UniDataDevice<Record, Base, TypeCode>::InitSetting(const Json::Value& config) {
  namespace cfg = q816::config;
  data_.dataId = this->DataId();
  if (const auto mode = cfg::configuredMode(config)) {
    b_mode_ = *mode;
    cfg::logMode(std::cout, this->DataId(), b_mode_);
  }
  switch (b_mode_) {
    case cfg::kModeRuleFile:
      cfg::loadRuleFile(this->DataId(), this->DeviceType(), aiSignalMap_, alarmSignalIdMap_,
                        dataMutex_, std::cout);
      break;
    case cfg::kModeThresholdLog:
      cfg::logThresholdEntries(config, this->DataId(), signalLevelMap_, signalValueMap_, std::cout);
      break;
    case cfg::kModeThresholdTables: {
      // Built aside: an error part-way leaves the tables a round checks as
      // they were, and a round never sees them half replaced.
      cfg::ThresholdTables tables = cfg::buildThresholdTables(config);
      std::lock_guard<std::mutex> guard(dataMutex_);
      upThresholds_.swap(tables.up);
      up2Thresholds_.swap(tables.up2);
      lowThresholds_.swap(tables.low);
      low2Thresholds_.swap(tables.low2);
      break;
    }
    default: break;
  }
  return Base::InitSetting(config);
}
