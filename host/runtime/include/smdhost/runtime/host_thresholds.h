// The host's own threshold rules, behind CheckThreshold: per signal id an
// upper and/or a lower limit, with a hysteresis band for clearing.
//
//   raised (upper) when value > upper     cleared when value <= upper - hysteresis
//   raised (lower) when value < lower     cleared when value >= lower + hysteresis
#pragma once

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
    bool operator()(const std::string& a, const std::string& b) const;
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
