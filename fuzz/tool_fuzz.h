// What the targets on the simulator's inputs share: a fault rule written as
// the text that states it, and what every rule the parser takes keeps.
#pragma once

#include <cstdio>
#include <string>

#include "device/poll_table.h"
#include "fuzz/fuzz_input.h"
#include "tools/sim/scenario.h"

namespace q816fuzz {

// "NAME[@STEP][#ROUND][:RATE]", the rate with digits enough to read back
// the same double.
inline std::string ruleText(const q816sim::FaultRule& rule) {
  std::string text = q816sim::faultName(rule.fault);
  if (rule.step != 0) text += "@" + std::to_string(rule.step);
  if (rule.round != 0) text += "#" + std::to_string(rule.round);
  if (rule.rate != 0.0) {
    char rate[32];
    std::snprintf(rate, sizeof rate, "%.17g", rule.rate);
    text += std::string(":") + rate;
  }
  return text;
}

inline bool sameRule(const q816sim::FaultRule& a, const q816sim::FaultRule& b) {
  return a.fault == b.fault && a.rate == b.rate && a.step == b.step && a.round == b.round;
}

inline void checkRule(const q816sim::FaultRule& rule) {
  check(rule.fault != q816sim::Fault::kNone, "a rule without a fault");
  check(rule.rate >= 0.0 && rule.rate <= 1.0, "a rate outside 0 … 1");
  check(rule.step == 0 || q816::findStep(rule.step) != nullptr, "a step that is no poll step");
}

}  // namespace q816fuzz
