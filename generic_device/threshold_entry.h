#pragma once

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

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
// resolved again only after one. Its entries lie in one block in key order
// (std::string's order), without a tree node each: a device keeps these
// maps for as long as it lives, and changes them only when it is
// configured. A change moves entries: what points into the map is resolved
// again after one, as the generation tells.
template <typename Mapped>
class CountedMap {
 public:
  using key_type = std::string;
  using mapped_type = Mapped;
  using value_type = std::pair<std::string, Mapped>;
  using Entries = std::vector<value_type>;
  using size_type = typename Entries::size_type;
  using const_iterator = typename Entries::const_iterator;
  using iterator = const_iterator;

  CountedMap() = default;
  // As std::map's: of equal keys the first is taken.
  CountedMap(std::initializer_list<value_type> entries) {
    for (const value_type& entry : entries) {
      const auto place = lowerBound(entry.first);
      if (place == entries_.end() || place->first != entry.first) entries_.insert(place, entry);
    }
    entries_.shrink_to_fit();
  }
  // Entries already in key order, each key once (a std::map's, say).
  template <typename Iterator>
  static CountedMap fromSorted(Iterator first, Iterator last) {
    CountedMap map;
    map.entries_.assign(first, last);
    return map;
  }
  CountedMap(const CountedMap& other) : entries_(other.entries_) {}
  // An assigned map is a change of this one: its own count goes on.
  CountedMap& operator=(const CountedMap& other) {
    ++generation_;
    entries_ = other.entries_;
    return *this;
  }

  // Read access.
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }
  const_iterator find(const std::string& name) const {
    const auto place = lowerBound(name);
    return place != entries_.end() && place->first == name ? const_iterator(place) : end();
  }
  size_type count(const std::string& name) const { return find(name) != end() ? 1 : 0; }
  size_type size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  const mapped_type& at(const std::string& name) const {
    const auto found = find(name);
    if (found == end()) throw std::out_of_range("CountedMap::at: " + name);
    return found->second;
  }
  bool operator==(const CountedMap& other) const { return entries_ == other.entries_; }
  bool operator!=(const CountedMap& other) const { return entries_ != other.entries_; }

  // Changes; the reference operator[] hands out is written before the next
  // round reads the map, and before the next change.
  mapped_type& operator[](const std::string& name) {
    ++generation_;
    auto place = lowerBound(name);
    if (place == entries_.end() || place->first != name) {
      place = entries_.insert(place, value_type(name, Mapped()));
    }
    return place->second;
  }
  size_type erase(const std::string& name) {
    ++generation_;
    const auto place = lowerBound(name);
    if (place == entries_.end() || place->first != name) return 0;
    entries_.erase(place);
    return 1;
  }
  void clear() {
    ++generation_;
    Entries().swap(entries_);
  }
  void swap(CountedMap& other) {
    ++generation_;
    ++other.generation_;
    entries_.swap(other.entries_);
  }

  // Counts every change made through this object.
  std::uint64_t generation() const { return generation_; }

 private:
  typename Entries::iterator lowerBound(const std::string& name) {
    return std::lower_bound(entries_.begin(), entries_.end(), name,
                            [](const value_type& entry, const std::string& key) {
                              return entry.first < key;
                            });
  }
  typename Entries::const_iterator lowerBound(const std::string& name) const {
    return std::lower_bound(entries_.begin(), entries_.end(), name,
                            [](const value_type& entry, const std::string& key) {
                              return entry.first < key;
                            });
  }

  Entries entries_;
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
