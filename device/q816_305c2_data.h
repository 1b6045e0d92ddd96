// The device record: everything one poll round learns from the controller,
// framed by the host's data id and the time stamp of the round. It is also
// the format of the history and of the cache the host hands back, so every
// offset below is fixed.
//
//    0 dataId (u32 LE)
//    4 ┬ analog 0x40/0x41 … 0xE1/0x41     (steps 11-15)
//  226 ├ switch 0x40/0x43 … 0x42/0x43     (steps 16-18)
//  259 ├ alarm  0x40/0x44 … 0xE1/0x44     (steps 19-24)
//  322 ├ param  0x40/0x46 … 0xE1/0x46     (steps 25-28)
//  604 updateTime (TTime, 7 bytes)        611 end
#pragma once

#include <cstddef>
#include <cstdint>

#include "smdhost/framework/ttime.h"

#pragma pack(push, 1)
struct Q816_305C2_Data_t {
  std::uint32_t dataId;
  // Analog values (command 0x41).
  std::uint8_t acAnalog[47];      // group 0x40: AC input and distribution
  std::uint8_t moduleAnalog[58];  // group 0x41: modules 1 to 4
  std::uint8_t dcAnalog[52];      // group 0x42: DC output and battery
  std::uint8_t pvAnalog[19];      // group 0x43: photovoltaic module
  std::uint8_t envAnalog[46];     // group 0xE1: site environment
  // Switch states (command 0x43).
  std::uint8_t acSwitch[5];
  std::uint8_t moduleSwitch[22];
  std::uint8_t dcSwitch[6];
  // Alarm states (command 0x44): one byte per alarm, zero is normal.
  std::uint8_t acAlarm[16];
  std::uint8_t moduleAlarm[14];
  std::uint8_t dcAlarm[11];
  std::uint8_t branchAlarm[11];  // group 0xE2: load branches 1 to 4
  std::uint8_t pvAlarm[5];
  std::uint8_t envAlarm[6];
  // Parameters (command 0x46).
  std::uint8_t acParam[41];
  std::uint8_t moduleParam[20];
  std::uint8_t dcParam[93];
  std::uint8_t envParam[128];
  TTime updateTime;
};
#pragma pack(pop)

static_assert(sizeof(Q816_305C2_Data_t) == 611, "the record is 611 bytes");
static_assert(offsetof(Q816_305C2_Data_t, acAnalog) == 4, "payloads follow the data id");
static_assert(offsetof(Q816_305C2_Data_t, acAlarm) == 259, "alarm regions start at 259");
static_assert(offsetof(Q816_305C2_Data_t, envAlarm) == 316, "last alarm region");
static_assert(offsetof(Q816_305C2_Data_t, envParam) == 476, "last region");
static_assert(offsetof(Q816_305C2_Data_t, updateTime) == 604, "time stamp ends the record");
