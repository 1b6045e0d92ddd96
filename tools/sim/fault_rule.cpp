/*
 * Translates between fault names and Fault values, and turns a fault spec from the command line or
 * a scenario into a FaultRule. Both name lookups share kFaultNames, so a new fault needs a row
 * there as well as a mention in parseFaultRule's message. Parts left out of a spec keep the
 * defaults of FaultRule, and a bad part ends in std::invalid_argument quoting the whole spec.
 */
#include <cerrno>
#include <cstdlib>
#include <string>

#include "device/poll_table.h"
#include "tools/sim/scenario.h"

namespace q816sim {
namespace {

struct FaultNameRow {
  Fault fault;
  const char* name;
};

constexpr FaultNameRow kFaultNames[] = {
    {Fault::kNone, "none"},
    {Fault::kLost, "lost"},
    {Fault::kBadChksum, "bad-chksum"},
    {Fault::kBadLchksum, "bad-lchksum"},
    {Fault::kBadRtn, "bad-rtn"},
    {Fault::kShort, "short"},
    {Fault::kLong, "long"},
    {Fault::kLate, "late"},
    {Fault::kSplit, "split"},
    {Fault::kHangup, "hangup"},
};

[[noreturn]] void reject(const std::string& spec, const std::string& why) {
  throw std::invalid_argument("fault \"" + spec + "\": " + why);
}

// The whole of `text` as a decimal number, or false.
bool wholeNumber(const std::string& text, unsigned long long& value) {
  // strtoull would accept leading blanks and a sign, even "-1", so anything but digits is refused
  // first.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
  errno = 0;
  value = std::strtoull(text.c_str(), nullptr, 10);
  // Too large a number sets ERANGE, which is why errno is cleared before the call.
  return errno == 0;
}

}  // namespace

const char* faultName(Fault fault) {
  for (const FaultNameRow& row : kFaultNames) {
    if (row.fault == fault) return row.name;
  }
  return "unknown";
}

bool parseFault(const std::string& name, Fault& fault) {
  for (const FaultNameRow& row : kFaultNames) {
    // "none" has a name for output only; as a spec it is refused.
    if (name == row.name && row.fault != Fault::kNone) {
      fault = row.fault;
      return true;
    }
  }
  return false;
}

//   lost @ 13 # 2 : 0.25
//   name   step  round  rate    (each part after the name optional, in this order)
FaultRule parseFaultRule(const std::string& spec) {
  FaultRule rule;
  std::string rest = spec;
  const auto cut = [&rest](char mark) {
    const std::size_t at = rest.find(mark);
    if (at == std::string::npos) return std::string();
    std::string part = rest.substr(at + 1);
    rest.erase(at);
    if (part.empty()) part = " ";  // present but empty: reported below
    return part;
  };
  // The parts come off from the right, since cut removes all from its mark on. "lost@13#2:0.25"
  // gives rate "0.25", then round "2", then step "13", and leaves "lost".
  const std::string rate = cut(':');
  const std::string round = cut('#');
  const std::string step = cut('@');

  if (!parseFault(rest, rule.fault)) {
    reject(spec, "unknown fault \"" + rest +
                     "\" (lost, bad-chksum, bad-lchksum, bad-rtn, short, long, late, split, "
                     "hangup)");
  }
  unsigned long long number = 0;
  if (!step.empty()) {
    // The comparison with kLastStep precedes the cast to int, so a huge number cannot wrap round
    // into a valid step.
    if (!wholeNumber(step, number) || number > static_cast<unsigned long long>(q816::kLastStep) ||
        !q816::findStep(static_cast<int>(number))) {
      reject(spec, "step must be 11 … 28");
    }
    rule.step = static_cast<int>(number);
  }
  if (!round.empty()) {
    if (!wholeNumber(round, number) || number == 0) {
      reject(spec, "round must be a number from 1 on");
    }
    rule.round = number;
  }
  if (!rate.empty()) {
    char* end = nullptr;
    const double value = std::strtod(rate.c_str(), &end);
    // A rate of 0 would read as "never" but mean "always": refuse it. The
    // negated test also turns NaN away.
    if (end != rate.c_str() + rate.size() || !(value > 0.0 && value <= 1.0)) {
      reject(spec, "rate must be a number above 0, at most 1");
    }
    rule.rate = value;
  }
  return rule;
}

}  // namespace q816sim
