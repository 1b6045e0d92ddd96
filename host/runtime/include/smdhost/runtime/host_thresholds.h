// The host's own threshold rules, behind CheckThreshold: per signal id an
// upper and/or a lower limit, with a hysteresis band for clearing.
//
//   raised (upper) when value > upper     cleared when value <= upper - hysteresis
//   raised (lower) when value < lower     cleared when value >= lower + hysteresis
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace smd::runtime {

struct HostThresholdRule {
  std::string signalId;  // as CheckThreshold receives it
  bool hasUpper = false;
  double upper = 0.0;
  bool hasLower = false;
  double lower = 0.0;
  double hysteresis = 0.0;
  int level = 1;
};

class HostThresholds {
 public:
  enum class Side { kNone, kUpper, kLower };

  struct Verdict {
    bool ruled = false;       // a rule exists for the id
    Side side = Side::kNone;  // the limit that is passed, after this value
    bool changed = false;     // the side differs from the one before
    double limit = 0.0;       // the passed limit (or the one just cleared)
    int level = 0;
  };

  // Replaces the rules; ids that keep a rule keep their state.
  void setRules(const std::vector<HostThresholdRule>& rules);
  Verdict judge(const std::string& signalId, double value);
  std::size_t size() const { return entries_.size(); }
  Side side(const std::string& signalId) const;

 private:
  // Ids are looked up for every analog value of every round: compared in
  // byte order eight bytes at a time, without a call per comparison.
  struct IdLess {
    bool operator()(const std::string& a, const std::string& b) const {
      const std::size_t common = a.size() < b.size() ? a.size() : b.size();
      if (common >= 8) {
        // Words from the start, then the eight bytes that end where the
        // shorter id does: the bytes they share with the word before are
        // equal, so the rest decides.
        for (std::size_t i = 0; i + 8 < common; i += 8) {
          const std::uint64_t x = orderedWord(a.data() + i);
          const std::uint64_t y = orderedWord(b.data() + i);
          if (x != y) return x < y;
        }
        const std::uint64_t x = orderedWord(a.data() + common - 8);
        const std::uint64_t y = orderedWord(b.data() + common - 8);
        if (x != y) return x < y;
      } else {
        for (std::size_t i = 0; i < common; ++i) {
          const auto x = static_cast<unsigned char>(a[i]);
          const auto y = static_cast<unsigned char>(b[i]);
          if (x != y) return x < y;
        }
      }
      return a.size() < b.size();
    }
    // Eight bytes as a number that orders as the bytes do.
    static std::uint64_t orderedWord(const char* at) {
      std::uint64_t word;
      std::memcpy(&word, at, sizeof word);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
      word = __builtin_bswap64(word);
#endif
      return word;
    }
  };
  // A rule without its signal id, which is the entry's key.
  struct Entry {
    double upper = 0.0;
    double lower = 0.0;
    double hysteresis = 0.0;
    int level = 1;
    Side side = Side::kNone;
    bool hasUpper = false;
    bool hasLower = false;
  };
  std::map<std::string, Entry, IdLess> entries_;
};

const char* sideName(HostThresholds::Side side);  // "none", "upper", "lower"

}  // namespace smd::runtime
