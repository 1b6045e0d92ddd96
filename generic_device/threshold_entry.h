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

// A map that counts its changes, so that what a round resolves from it is
// resolved again only after one.
template <typename Mapped>
class CountedMap {
 public:
  using Map = std::map<std::string, Mapped>;
  using key_type = typename Map::key_type;
  using mapped_type = typename Map::mapped_type;
  using value_type = typename Map::value_type;
  using size_type = typename Map::size_type;
  using const_iterator = typename Map::const_iterator;
  using iterator = typename Map::const_iterator;

  CountedMap() = default;
  CountedMap(std::initializer_list<value_type> entries) : map_(entries) {}
  CountedMap(const CountedMap& other) : map_(other.map_) {}
  // An assigned map is a change of this one: its own count goes on.
  CountedMap& operator=(const CountedMap& other) {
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
  const mapped_type& at(const std::string& name) const { return map_.at(name); }
  bool operator==(const CountedMap& other) const { return map_ == other.map_; }
  bool operator!=(const CountedMap& other) const { return map_ != other.map_; }

  // Changes; the reference operator[] hands out is written before the next
  // round reads the map.
  mapped_type& operator[](const std::string& name) {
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
  void swap(CountedMap& other) {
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

// Analog signal key → (signal id, signal name).
using AiSignalMap = CountedMap<std::pair<std::string, std::string>>;
// Alarm name → signal id.
using AlarmSignalIdMap = CountedMap<std::string>;

namespace tentry {
// Element positions of a ThresholdEntry.
constexpr std::size_t kAlarmId = 0;
constexpr std::size_t kThreshold = 1;
constexpr std::size_t kRecoverValue = 2;
constexpr std::size_t kAlarmActive = 3;
constexpr std::size_t kAlarmLevel = 4;
}  // namespace tentry
