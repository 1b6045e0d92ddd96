#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <string>
#include <tuple>
#include <utility>

// One limit of a signal: alarmId, threshold, recoverValue, alarmActive,
// alarmLevel, read and written with std::get at the positions in tentry.
// It keeps the threshold's text for the alarm text, made when the table
// loads or first needed, and made again only after the threshold changed.
class ThresholdEntry : public std::tuple<std::string, float, float, bool, int> {
 public:
  using Fields = std::tuple<std::string, float, float, bool, int>;

  ThresholdEntry() = default;
  ThresholdEntry(std::string alarmId, float threshold, float recoverValue, bool alarmActive,
                 int alarmLevel)
      : Fields(std::move(alarmId), threshold, recoverValue, alarmActive, alarmLevel) {}

  // unidata::numberText of the threshold.
  const std::string& thresholdText() const;

 private:
  mutable std::string thresholdText_;
  mutable std::uint32_t textBits_ = 0;  // the threshold the text was made of
  mutable bool hasText_ = false;
};
// Signal name → limit.
using ThresholdTable = std::map<std::string, ThresholdEntry>;
// Analog signal key → (signal id, signal name).
using AiSignalMap = std::map<std::string, std::pair<std::string, std::string>>;
// Alarm name → signal id: a map that counts its changes, so that the alarm
// table resolved from it is resolved again only after one.
class AlarmSignalIdMap {
 public:
  using Map = std::map<std::string, std::string>;
  using key_type = Map::key_type;
  using mapped_type = Map::mapped_type;
  using value_type = Map::value_type;
  using size_type = Map::size_type;
  using const_iterator = Map::const_iterator;
  using iterator = Map::const_iterator;

  AlarmSignalIdMap() = default;
  AlarmSignalIdMap(std::initializer_list<value_type> entries) : map_(entries) {}
  AlarmSignalIdMap(const AlarmSignalIdMap& other) : map_(other.map_) {}
  // An assigned map is a change of this one: its own count goes on.
  AlarmSignalIdMap& operator=(const AlarmSignalIdMap& other) {
    ++generation_;
    map_ = other.map_;
    return *this;
  }

  // Read access.
  const_iterator begin() const { return map_.begin(); }
  const_iterator end() const { return map_.end(); }
  const_iterator find(const std::string& name) const { return map_.find(name); }
  size_type count(const std::string& name) const { return map_.count(name); }
  size_type size() const { return map_.size(); }
  bool empty() const { return map_.empty(); }
  const std::string& at(const std::string& name) const { return map_.at(name); }
  bool operator==(const AlarmSignalIdMap& other) const { return map_ == other.map_; }
  bool operator!=(const AlarmSignalIdMap& other) const { return map_ != other.map_; }

  // Changes; the reference operator[] hands out is written before the next
  // round reads the map.
  std::string& operator[](const std::string& name) {
    ++generation_;
    return map_[name];
  }
  size_type erase(const std::string& name) {
    ++generation_;
    return map_.erase(name);
  }
  void clear() {
    ++generation_;
    map_.clear();
  }
  void swap(AlarmSignalIdMap& other) {
    ++generation_;
    ++other.generation_;
    map_.swap(other.map_);
  }

  // Counts every change made through this object.
  std::uint64_t generation() const { return generation_; }

 private:
  Map map_;
  std::uint64_t generation_ = 0;
};

namespace tentry {
// Element positions of a ThresholdEntry.
constexpr std::size_t kAlarmId = 0;
constexpr std::size_t kThreshold = 1;
constexpr std::size_t kRecoverValue = 2;
constexpr std::size_t kAlarmActive = 3;
constexpr std::size_t kAlarmLevel = 4;
}  // namespace tentry
