// The simulator's fault rules ("lost@13#2:0.25", from --fault and from a
// scenario's "faults"), from arbitrary text.
//
// Input:  the rule text…
//
// A rule that cannot be used is refused with std::invalid_argument whose
// message starts with `fault "<the text>": `; nothing else may escape. An
// accepted rule names a fault, a poll step or none, a rate in (0, 1] or
// none; written back as rule text it parses to the same rule, and the text
// of that rule is what it was written as.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>

#include "fuzz/fuzz_input.h"
#include "fuzz/tool_fuzz.h"
#include "tools/sim/scenario.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  q816sim::FaultRule rule;
  try {
    rule = q816sim::parseFaultRule(text);
  } catch (const std::invalid_argument& e) {
    // what() is C text: a rule with a NUL in it is named up to the NUL.
    std::string prefix = "fault \"" + text + "\": ";
    prefix.resize(std::strlen(prefix.c_str()));
    const std::string what = e.what();
    q816fuzz::check(what.size() >= prefix.size() && what.compare(0, prefix.size(), prefix) == 0,
                    "a refusal does not start with the rule text");
    return 0;
  } catch (const std::exception& e) {
    q816fuzz::fail(std::string("the fault rule parser threw something else: ") + e.what());
  }
  q816fuzz::checkRule(rule);

  const std::string written = q816fuzz::ruleText(rule);
  q816sim::FaultRule back;
  try {
    back = q816sim::parseFaultRule(written);
  } catch (const std::exception& e) {
    q816fuzz::fail("an accepted rule written as \"" + written + "\" is refused: " + e.what());
  }
  q816fuzz::check(q816fuzz::sameRule(rule, back), "a rule written back parses differently");
  q816fuzz::check(q816fuzz::ruleText(back) == written, "a rule's text is not stable");
  return 0;
}
