// The forty alarms the controller reports in its alarm-status responses
// (command 0x44), each one whole record byte: zero is normal, anything else
// active. The name is both the key of the rule file's "ALARM" section and the
// name handed to the host, compared byte for byte.
#pragma once

#include <array>
#include <cstdint>

#include "device/poll_table.h"

namespace q816 {

struct AlarmRow {
  const char* name;      // UTF-8
  std::uint16_t offset;  // record byte
  const char* meaning;   // English, for tools
};

constexpr std::array<AlarmRow, 40> kAlarmRows{{
    // step 19, group 0x40, bytes 259 … 274
    {"A相电压告警", 261, "phase-A voltage alarm"},
    {"B相电压告警", 262, "phase-B voltage alarm"},
    {"C相电压告警", 263, "phase-C voltage alarm"},
    {"频率告警", 264, "frequency alarm"},
    {"熔丝开关1告警", 266, "fuse switch 1 alarm"},
    {"防雷器告警", 267, "surge protector alarm"},
    {"主开关告警", 269, "main switch alarm"},
    {"交流停电", 270, "AC mains failure"},
    {"油机告警", 271, "generator alarm"},
    {"A相电流告警", 272, "phase-A current alarm"},
    {"B相电流告警", 273, "phase-B current alarm"},
    {"C相电流告警", 274, "phase-C current alarm"},
    // step 20, group 0x41, bytes 275 … 288
    {"模块1故障", 277, "module 1 fault"},
    {"模块1通信", 279, "module 1 communication"},
    {"模块2故障", 280, "module 2 fault"},
    {"模块2通信", 282, "module 2 communication"},
    {"模块3故障", 283, "module 3 fault"},
    {"模块3通信", 285, "module 3 communication"},
    {"模块4故障", 286, "module 4 fault"},
    {"模块4通信", 288, "module 4 communication"},
    // step 21, group 0x42, bytes 289 … 299
    {"直流电压告警", 290, "DC voltage alarm"},
    {"电池熔丝1告警", 292, "battery fuse 1 alarm"},
    {"绝缘告警", 294, "insulation alarm"},
    {"电池下电告警", 296, "battery disconnect alarm"},
    {"电池温度1告警", 298, "battery temperature 1 alarm"},
    // step 22, group 0xE2, bytes 300 … 310
    {"分路1下电告警", 302, "branch 1 disconnect alarm"},
    {"分路1熔丝告警", 303, "branch 1 fuse alarm"},
    {"分路2下电告警", 304, "branch 2 disconnect alarm"},
    {"分路2熔丝告警", 305, "branch 2 fuse alarm"},
    {"分路3下电告警", 306, "branch 3 disconnect alarm"},
    {"分路3熔丝告警", 307, "branch 3 fuse alarm"},
    {"分路4下电告警", 308, "branch 4 disconnect alarm"},
    {"分路4熔丝告警", 309, "branch 4 fuse alarm"},
    // step 23, group 0x43, bytes 311 … 315
    {"光伏模块1故障", 313, "PV module 1 fault"},
    {"光伏模块1通信", 315, "PV module 1 communication"},
    // step 24, group 0xE1, bytes 316 … 321
    {"环境温度告警", 317, "ambient temperature alarm"},
    {"相对湿度告警", 318, "relative humidity alarm"},
    {"门禁告警", 319, "door alarm"},
    {"烟雾告警", 320, "smoke alarm"},
    {"水浸告警", 321, "water leak alarm"},
}};

namespace detail {
constexpr bool alarmsInAlarmRegions() {
  const std::uint16_t first = kPollSteps[19 - kFirstStep].offset;
  const std::uint16_t end = kPollSteps[24 - kFirstStep].offset + kPollSteps[24 - kFirstStep].size;
  std::uint16_t last = 0;
  for (const AlarmRow& row : kAlarmRows) {
    if (row.offset < first || row.offset >= end || row.offset <= last) {
      return false;
    }
    last = row.offset;
  }
  return true;
}
}  // namespace detail

static_assert(detail::alarmsInAlarmRegions(),
              "every alarm byte lies in an alarm-status region, in ascending order");

}  // namespace q816
