// What the three programs share on their command lines: the exit codes, the
// version, ranges that read as numbers, and the first unexpected argument
// named instead of a complaint about what is then missing.
#pragma once

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "q816_version.h"

namespace q816tools {

// One convention for every program.
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;  // findings, or a run that failed
constexpr int kExitUsage = 2;   // a bad command line or configuration

// "1000000000", "0.001", "1.5": whole numbers in full, others as short as
// they stay exact.
inline std::string numberText(double value) {
  char buffer[40];
  if (std::fabs(value) < 1e15 && value == std::floor(value)) {
    std::snprintf(buffer, sizeof buffer, "%.0f", value);
  } else {
    std::snprintf(buffer, sizeof buffer, "%.15g", value);
  }
  return buffer;
}

// A number from `low` to `high`, both included. Shown in --help as
// "[low … high]"; a value outside gives "VALUE must lie in low … high".
template <typename T>
CLI::Validator inRange(T low, T high) {
  const std::string range = numberText(static_cast<double>(low)) + " … " +
                            numberText(static_cast<double>(high));
  return CLI::Validator(
      [low, high, range](std::string& input) -> std::string {
        T value{};
        if (!CLI::detail::lexical_cast(input, value)) return input + " is not a number";
        if (value < low || value > high) return input + " must lie in " + range;
        return {};
      },
      "[" + range + "]");
}

// --version: "NAME VERSION" on standard output, exit status 0.
inline void addVersion(CLI::App& app, const std::string& name) {
  app.set_version_flag("--version", name + " " + Q816_VERSION, "Print the version and exit");
}

// Call before parsing: unexpected arguments are kept, so that
// refuseExtras can name the first of them.
inline void keepExtras(CLI::App& app) {
  app.allow_extras();
  for (CLI::App* sub : app.get_subcommands({})) sub->allow_extras();
}

// Call after parsing: throws for the first argument that no option,
// positional or subcommand took, naming it.
inline void refuseExtras(CLI::App& app) {
  std::vector<std::string> extras = app.remaining(true);
  if (extras.empty()) return;
  const std::string& first = extras.front();
  if (!first.empty() && first[0] == '-' && first != "-") {
    throw CLI::ValidationError("unknown option " + first.substr(0, first.find('=')));
  }
  const std::vector<CLI::App*> subs = app.get_subcommands({});
  if (!subs.empty() && app.get_subcommands().empty()) {
    std::string names;
    for (const CLI::App* sub : subs) names += (names.empty() ? "" : ", ") + sub->get_name();
    throw CLI::ValidationError("unknown subcommand '" + first + "' (there are " + names + ")");
  }
  throw CLI::ValidationError("unexpected argument '" + first + "'");
}

}  // namespace q816tools
