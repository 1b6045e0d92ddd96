// The forty alarms of the controller as these tests expect them: the name a
// rule file must use, the record byte that carries the state, and the signal
// id the tests' own rule file gives it.
#pragma once

#include <cstdint>
#include <string>

namespace e2e {

struct AlarmRow {
  const char* name;
  std::uint16_t offset;
  const char* signalId;
};

constexpr AlarmRow kAlarmRows[40] = {
    {"A相电压告警", 261, "0901301001"},   {"B相电压告警", 262, "0901301002"},
    {"C相电压告警", 263, "0901301003"},   {"频率告警", 264, "0901301004"},
    {"熔丝开关1告警", 266, "0901301005"}, {"防雷器告警", 267, "0901301006"},
    {"主开关告警", 269, "0901301007"},    {"交流停电", 270, "0901301008"},
    {"油机告警", 271, "0901301009"},      {"A相电流告警", 272, "0901301010"},
    {"B相电流告警", 273, "0901301011"},   {"C相电流告警", 274, "0901301012"},
    {"模块1故障", 277, "0902301001"},     {"模块1通信", 279, "0902301002"},
    {"模块2故障", 280, "0902301003"},     {"模块2通信", 282, "0902301004"},
    {"模块3故障", 283, "0902301005"},     {"模块3通信", 285, "0902301006"},
    {"模块4故障", 286, "0902301007"},     {"模块4通信", 288, "0902301008"},
    {"直流电压告警", 290, "0906301001"},  {"电池熔丝1告警", 292, "0906301002"},
    {"绝缘告警", 294, "0906301003"},      {"电池下电告警", 296, "0906301004"},
    {"电池温度1告警", 298, "0906301005"}, {"分路1下电告警", 302, "0907301001"},
    {"分路1熔丝告警", 303, "0907301002"}, {"分路2下电告警", 304, "0907301003"},
    {"分路2熔丝告警", 305, "0907301004"}, {"分路3下电告警", 306, "0907301005"},
    {"分路3熔丝告警", 307, "0907301006"}, {"分路4下电告警", 308, "0907301007"},
    {"分路4熔丝告警", 309, "0907301008"}, {"光伏模块1故障", 313, "0908301001"},
    {"光伏模块1通信", 315, "0908301002"}, {"环境温度告警", 317, "0918301001"},
    {"相对湿度告警", 318, "0918301002"},  {"门禁告警", 319, "0918301003"},
    {"烟雾告警", 320, "0918301004"},      {"水浸告警", 321, "0918301005"},
};

// A rule file naming all forty alarms with the ids above, and one analog
// signal that the host never puts into the signal object.
inline std::string ruleFileText() {
  std::string text = "[AI]\ndcVoltage = 0906105001,直流电压\n\n[ALARM]\n";
  for (const AlarmRow& row : kAlarmRows) {
    text += std::string(row.name) + " = " + row.signalId + "\n";
  }
  return text;
}

}  // namespace e2e
