// Where the device looks for its rule file, and what it finds there: the
// first of eight candidate paths that exists is taken, a ".yaml" one too,
// although only an ".ini" is ever read.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "tools/inspect/finding.h"

namespace q816inspect {

// The device type the rule-file names use.
constexpr const char* kDeviceType = "q816_305c2";

// The eight candidates in the device's order, relative to its working
// directory: "./ini/7.yaml", "./ini/7.ini", "./ini/q816_305c2.yaml", …,
// "./ini/tessan/q816_305c2.ini".
std::array<std::string, 8> ruleFileCandidates(std::uint32_t dataId);

// Checks what a device with `dataId` started in `workdir` would take as its
// rule file, and lints that file when it is an ".ini".
void lintWorkdir(const std::string& workdir, std::uint32_t dataId, LintReport& report);

}  // namespace q816inspect
