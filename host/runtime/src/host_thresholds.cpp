/*
 * Judges signal values against upper and lower limits, with hysteresis so that a value hovering at
 * a limit does not toggle its alarm. judge updates the side stored for a signal, which side reads
 * back and setRules carries over into new rules.
 */
#include "smdhost/runtime/host_thresholds.h"

namespace smd::runtime {

const char* sideName(HostThresholds::Side side) {
  switch (side) {
    case HostThresholds::Side::kNone: return "none";
    case HostThresholds::Side::kUpper: return "upper";
    case HostThresholds::Side::kLower: return "lower";
  }
  return "?";
}

void HostThresholds::setRules(const std::vector<HostThresholdRule>& rules) {
  std::map<std::string, Entry, IdLess> next;
  for (const HostThresholdRule& rule : rules) {
    Entry entry;
    entry.upper = rule.upper;
    entry.lower = rule.lower;
    entry.hysteresis = rule.hysteresis;
    entry.level = rule.level;
    entry.hasUpper = rule.hasUpper;
    entry.hasLower = rule.hasLower;
    // Looked up in the old entries, so a standing alarm survives new rules; a signal absent from
    // them loses its state.
    const auto old = entries_.find(rule.signalId);
    if (old != entries_.end()) {
      entry.side = old->second.side;
    }
    next[rule.signalId] = entry;
  }
  entries_.swap(next);
}

HostThresholds::Verdict HostThresholds::judge(const std::string& signalId, double value) {
  Verdict verdict;
  const auto found = entries_.find(signalId);
  if (found == entries_.end()) {
    return verdict;
  }
  Entry& entry = found->second;
  const Entry& rule = entry;
  verdict.ruled = true;
  verdict.level = rule.level;
  const Side before = entry.side;
  const bool aboveUpper = rule.hasUpper && value > rule.upper;
  const bool belowLower = rule.hasLower && value < rule.lower;
  Side after = before;
  switch (before) {
    case Side::kNone:
      after = aboveUpper ? Side::kUpper : belowLower ? Side::kLower : Side::kNone;
      break;
    // With upper 80 and hysteresis 5, 81 raises the alarm, 78 keeps it and 75 clears it. A value
    // already below the lower limit moves it straight to that side.
    case Side::kUpper:
      // A value that compares with nothing (NaN) keeps the alarm as it is.
      if (value <= rule.upper - rule.hysteresis) {
        after = belowLower ? Side::kLower : Side::kNone;
      }
      break;
    case Side::kLower:
      if (value >= rule.lower + rule.hysteresis) {
        after = aboveUpper ? Side::kUpper : Side::kNone;
      }
      break;
  }
  entry.side = after;
  verdict.side = after;
  verdict.changed = after != before;
  // On clearing, the limit reported is the one just left; with no alarm before or after, it is
  // 0.0.
  const Side shown = after != Side::kNone ? after : before;
  verdict.limit = shown == Side::kUpper ? rule.upper : shown == Side::kLower ? rule.lower : 0.0;
  return verdict;
}

HostThresholds::Side HostThresholds::side(const std::string& signalId) const {
  const auto found = entries_.find(signalId);
  return found == entries_.end() ? Side::kNone : found->second.side;
}

}  // namespace smd::runtime
