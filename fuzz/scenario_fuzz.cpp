// The simulator's scenario reader, from JSON text.
//
// Input:  JSON text…
//
// A scenario that cannot be used is refused with one ScenarioError whose
// one line starts with "scenario <name>: "; nothing else may escape. An
// accepted one has at least one round, every payload within what one
// response carries, and every fault a rule the fault parser takes; written
// out again as a scenario (every region of the first round and each region
// a later round changes as hex, each fault as its rule text) it reads back
// the same.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <string>

#include <json/value.h>
#include <json/writer.h>

#include "device/poll_table.h"
#include "fuzz/fuzz_input.h"
#include "fuzz/tool_fuzz.h"
#include "tools/sim/scenario.h"

namespace {

using q816fuzz::check;

constexpr const char* kName = "fuzz.json";
constexpr const char kHex[] = "0123456789abcdef";

std::string hexOf(const std::vector<std::uint8_t>& bytes) {
  std::string text;
  text.reserve(2 * bytes.size());
  for (const std::uint8_t byte : bytes) {
    text.push_back(kHex[byte >> 4]);
    text.push_back(kHex[byte & 0xF]);
  }
  return text;
}

std::string scenarioText(const q816sim::Scenario& scenario) {
  Json::Value root(Json::objectValue);
  root["name"] = scenario.name;
  root["description"] = scenario.description;
  root["address"] = scenario.address;
  // The first round gives every region; a later one the regions it changes
  // (a round starts from the bytes of the one before it). So each region's
  // bytes are written once for every time they change, not once per round
  // they stay: hex text read back twice proves nothing more.
  Json::Value& rounds = root["rounds"] = Json::Value(Json::arrayValue);
  const q816sim::RoundPayloads* before = nullptr;
  for (const q816sim::RoundPayloads& payloads : scenario.rounds) {
    Json::Value round(Json::objectValue);
    for (std::size_t i = 0; i < payloads.size(); ++i) {
      if (before == nullptr || payloads[i] != (*before)[i]) {
        round[q816::kPollSteps[i].name] = hexOf(payloads[i]);
      }
    }
    rounds.append(std::move(round));
    before = &payloads;
  }
  Json::Value& faults = root["faults"] = Json::Value(Json::arrayValue);
  for (const q816sim::FaultRule& rule : scenario.faults) faults.append(q816fuzz::ruleText(rule));
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  builder["emitUTF8"] = true;
  return Json::writeString(builder, root);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  q816sim::Scenario scenario;
  try {
    scenario = q816sim::parseScenario(text, kName);
  } catch (const q816sim::ScenarioError& e) {
    const std::string what = e.what();
    check(what.rfind(std::string("scenario ") + kName + ": ", 0) == 0 && what.size() > 16,
          "a refusal does not start with the scenario's name");
    return 0;
  } catch (const std::exception& e) {
    q816fuzz::fail(std::string("the scenario reader threw something else: ") + e.what());
  }

  check(!scenario.rounds.empty(), "an accepted scenario has no round");
  for (const q816sim::RoundPayloads& payloads : scenario.rounds) {
    for (const auto& payload : payloads) {
      check(payload.size() <= 0xFFF / 2, "a payload longer than one response carries");
    }
  }
  for (const q816sim::FaultRule& rule : scenario.faults) q816fuzz::checkRule(rule);

  const std::string again = scenarioText(scenario);
  q816sim::Scenario back;
  try {
    back = q816sim::parseScenario(again, kName);
  } catch (const std::exception& e) {
    q816fuzz::fail(std::string("an accepted scenario written out is refused: ") + e.what());
  }
  check(back.name == scenario.name && back.description == scenario.description &&
            back.address == scenario.address,
        "name, description or address changed on the way back");
  check(back.rounds == scenario.rounds, "the rounds changed on the way back");
  check(back.faults.size() == scenario.faults.size(), "the faults changed on the way back");
  for (std::size_t i = 0; i < back.faults.size(); ++i) {
    check(q816fuzz::sameRule(back.faults[i], scenario.faults[i]),
          "a fault changed on the way back");
  }
  return 0;
}
