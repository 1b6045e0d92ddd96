// Analog change reports: absolute band, percentage band, period.
#pragma once

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <numeric>

#include "generic_device/report_due.h"
#include "smdhost/framework/clock.h"

template <typename Record, typename Base, int TypeCode>
bool UniDataDevice<Record, Base, TypeCode>::CheckAOReport(const std::string& derivedId,
                                                         const std::string& signalId,
                                                         float value) {
  if (aoSettingMap_.empty()) {
    return false;
  }
  const auto found = aoSettingMap_.find(signalId);
  return CheckAOReport(derivedId, signalId, value,
                       found != aoSettingMap_.end() ? &found->second : nullptr);
}

template <typename Record, typename Base, int TypeCode>
bool UniDataDevice<Record, Base, TypeCode>::CheckAOReport(const std::string& derivedId,
                                                         const std::string& signalId,
                                                         float value,
                                                         SMDVDevice::BAOSetting* own) {
  SMDVDevice::BAOSetting* setting = own;
  if (setting == nullptr) {
    if (aoSettingMap_.empty()) {
      return false;
    }
    const auto fallback = aoSettingMap_.find(derivedId);
    if (fallback == aoSettingMap_.end()) {
      return false;
    }
    // From here on the signal has its own setting, last report included;
    // the one under the derived id no longer takes part. A signal id an
    // earlier entry of the round gave its own setting keeps that one.
    setting = &aoSettingMap_.emplace(signalId, fallback->second).first->second;
  }
  const std::time_t now = smd::framework::wallNow();
  if (!unidata::analogReportDue(*setting, value, now)) {
    return false;
  }
  setting->lastReportValue = value;
  setting->lastReportTime = static_cast<std::uint32_t>(now);
  this->SMDVDevice::CheckAOReport(signalId, value);
  return true;
}

template <typename Record, typename Base, int TypeCode>
void UniDataDevice<Record, Base, TypeCode>::OrderSignals() {
  resolvedSignals_.clear();
  resolvedSignals_.reserve(aiSignalMap_.size());
  for (const auto& entry : aiSignalMap_) {
    resolvedSignals_.push_back(ResolvedSignal{&entry, nullptr});
  }
  // Exactly as long as the map: a device keeps no spare room per signal.
  std::vector<std::uint32_t> byId(resolvedSignals_.size());
  std::iota(byId.begin(), byId.end(), 0u);
  std::stable_sort(byId.begin(), byId.end(), [this](std::uint32_t a, std::uint32_t b) {
    return resolvedSignals_[a].entry->second.first < resolvedSignals_[b].entry->second.first;
  });
  signalsById_.swap(byId);
  orderedGeneration_ = aiSignalMap_.generation();
  signalsOrdered_ = true;
}

// The host may change aoSettingMap_ between rounds, so nothing found in it
// is kept from one round to the next. Both sides are in signal id order:
// one walk along the map finds every signal's setting, where a lookup per
// signal would compare ids log(settings) times. A map far larger than the
// signal list is looked up per signal instead.
template <typename Record, typename Base, int TypeCode>
void UniDataDevice<Record, Base, TypeCode>::ResolveReportSettings() {
  if (!signalsOrdered_ || orderedGeneration_ != aiSignalMap_.generation()) {
    OrderSignals();
  }
  const auto last = aoSettingMap_.end();
  const bool walk = aoSettingMap_.size() <= 4 * signalsById_.size() + 64;
  auto next = aoSettingMap_.begin();
  for (const std::uint32_t position : signalsById_) {
    ResolvedSignal& signal = resolvedSignals_[position];
    const std::string& signalId = signal.entry->second.first;
    signal.setting = nullptr;
    if (!walk) {
      const auto found = aoSettingMap_.find(signalId);
      if (found != last) signal.setting = &found->second;
      continue;
    }
    int order = -1;
    while (next != last && (order = next->first.compare(signalId)) < 0) {
      ++next;
    }
    if (next != last && order == 0) {
      signal.setting = &next->second;
    }
  }
}
