// The eighteen exchanges of one poll round and where each response lands in
// the record. One row per step; the simulator and the inspector read this
// same table.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "device/q816_305c2_data.h"

namespace q816 {

// Unit groups of the controller (CID1).
enum class Group : std::uint8_t {
  kAc = 0x40,       // AC input and distribution
  kModules = 0x41,  // modules 1 to 4
  kDc = 0x42,       // DC output and battery
  kPv = 0x43,       // photovoltaic module
  kEnv = 0xE1,      // site environment
  kBranch = 0xE2,   // load branches 1 to 4
};

// Kinds of data requested (CID2).
enum class Command : std::uint8_t {
  kAnalog = 0x41,
  kSwitch = 0x43,
  kAlarm = 0x44,
  kParam = 0x46,
};

// The one info byte a command carries, if any.
struct Info {
  bool present;
  std::uint8_t byte;
};
constexpr Info kNoInfo{false, 0};
constexpr Info info(std::uint8_t byte) { return Info{true, byte}; }

struct PollStep {
  int step;
  Group group;
  Command command;
  Info info;
  std::uint16_t offset;  // first record byte of the region
  std::uint16_t size;    // region bytes
  const char* name;      // the record field
};

constexpr int kFirstStep = 11;
constexpr int kLastStep = 28;

constexpr std::array<PollStep, 18> kPollSteps{{
    {11, Group::kAc, Command::kAnalog, info(0x01), 4, 47, "acAnalog"},
    {12, Group::kModules, Command::kAnalog, kNoInfo, 51, 58, "moduleAnalog"},
    {13, Group::kDc, Command::kAnalog, info(0x01), 109, 52, "dcAnalog"},
    {14, Group::kPv, Command::kAnalog, kNoInfo, 161, 19, "pvAnalog"},
    {15, Group::kEnv, Command::kAnalog, kNoInfo, 180, 46, "envAnalog"},
    {16, Group::kAc, Command::kSwitch, info(0x01), 226, 5, "acSwitch"},
    {17, Group::kModules, Command::kSwitch, kNoInfo, 231, 22, "moduleSwitch"},
    {18, Group::kDc, Command::kSwitch, kNoInfo, 253, 6, "dcSwitch"},
    {19, Group::kAc, Command::kAlarm, info(0x01), 259, 16, "acAlarm"},
    {20, Group::kModules, Command::kAlarm, kNoInfo, 275, 14, "moduleAlarm"},
    {21, Group::kDc, Command::kAlarm, info(0x01), 289, 11, "dcAlarm"},
    {22, Group::kBranch, Command::kAlarm, info(0xFF), 300, 11, "branchAlarm"},
    {23, Group::kPv, Command::kAlarm, kNoInfo, 311, 5, "pvAlarm"},
    {24, Group::kEnv, Command::kAlarm, kNoInfo, 316, 6, "envAlarm"},
    {25, Group::kAc, Command::kParam, kNoInfo, 322, 41, "acParam"},
    {26, Group::kModules, Command::kParam, kNoInfo, 363, 20, "moduleParam"},
    {27, Group::kDc, Command::kParam, kNoInfo, 383, 93, "dcParam"},
    {28, Group::kEnv, Command::kParam, kNoInfo, 476, 128, "envParam"},
}};

// The row of a step, or nullptr outside 11 … 28.
constexpr const PollStep* findStep(int step) {
  return step >= kFirstStep && step <= kLastStep ? &kPollSteps[step - kFirstStep] : nullptr;
}

namespace detail {
constexpr bool stepsTileTheRecord() {
  std::size_t next = offsetof(Q816_305C2_Data_t, acAnalog);
  for (std::size_t i = 0; i < kPollSteps.size(); ++i) {
    if (kPollSteps[i].step != kFirstStep + static_cast<int>(i) || kPollSteps[i].offset != next) {
      return false;
    }
    next += kPollSteps[i].size;
  }
  return next == offsetof(Q816_305C2_Data_t, updateTime);
}
}  // namespace detail

static_assert(detail::stepsTileTheRecord(),
              "steps 11 to 28 fill bytes 4 to 603 in order, without gaps");
static_assert(kPollSteps[8].offset == offsetof(Q816_305C2_Data_t, acAlarm), "step 19");
static_assert(kPollSteps[17].offset == offsetof(Q816_305C2_Data_t, envParam), "step 28");

}  // namespace q816
