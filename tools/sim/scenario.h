// A simulator scenario: what the controller answers, round by round, and
// which faults it injects. Read from a JSON file (examples/scenarios/); the
// format is described in tools/sim/README.md.
#pragma once

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace q816sim {

enum class Fault {
  kNone,
  kLost,        // no response
  kBadChksum,   // CHKSUM off by one
  kBadLchksum,  // LCHKSUM wrong, CHKSUM right
  kBadRtn,      // RTN 0x06 (invalid data)
  kShort,       // payload cut to half its size
  kLong,        // payload with surplus bytes
  kLate,        // response after Options::lateDelay
  kSplit,       // response written in several pieces
  kHangup,      // the line hangs up instead of answering
};
const char* faultName(Fault fault);  // "lost", "bad-chksum", …
bool parseFault(const std::string& name, Fault& fault);

// A fault chosen for a step of a round, or drawn at a rate on every response.
struct FaultRule {
  Fault fault = Fault::kNone;
  double rate = 0.0;        // chance per matching response, up to 1; 0: always
  int step = 0;             // 11 … 28, or 0 for every step
  std::uint64_t round = 0;  // 0: every round; n: only the n-th round (1-based)
};

// "NAME[@STEP][#ROUND][:RATE]", for instance "lost@13", "late@20#3",
// "bad-chksum:0.05". Throws std::invalid_argument naming the rule text.
FaultRule parseFaultRule(const std::string& spec);

// The payload of every step for one round, index 0 for step 11.
using RoundPayloads = std::array<std::vector<std::uint8_t>, 18>;

struct Scenario {
  std::string name;
  std::string description;
  std::uint8_t address = 1;
  // Round n (1-based) answers with rounds[(n - 1) % rounds.size()].
  std::vector<RoundPayloads> rounds;
  std::vector<FaultRule> faults;
};

// Thrown for a scenario that cannot be used; what() names the file and
// says what is wrong in one line: "scenario x.json: line 3: ...".
class ScenarioError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

Scenario loadScenario(const std::string& path);
Scenario parseScenario(const std::string& jsonText, const std::string& sourceName);

// The payloads of a round before a scenario changes anything: every byte
// outside the alarm-status regions holds the low byte of its record offset
// (record byte 300 → 0x2C), every alarm-status byte is zero.
RoundPayloads defaultPayloads();

// The built-in quiet site: full-size payloads, no alarm, steady analog
// values (the same as examples/scenarios/quiet.json).
Scenario quietScenario();

}  // namespace q816sim
