// One run of smd-host, from the checked inputs to the closed history.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace smdhost {

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;   // the run broke off, or history rows were not stored
constexpr int kExitBadInput = 2;  // configuration, plug-in, port, options
constexpr int kExitNoData = 1;    // a device completed no round at all: a failure too

struct RunOptions {
  std::string configPath;
  bool check = false;  // load and configure, open nothing, tell what would run
  std::vector<std::string> plugins;  // replace the configuration's list
  std::string workdir;
  std::string history;
  bool noHistory = false;
  std::string eventsPath;  // "" standard error, "-" standard output
  bool json = false;
  std::uint64_t rounds = 0;
  double duration = 0.0;  // seconds; 0: no limit
  std::string simulate;
  bool trace = false;
  int verbosity = 0;       // 0 quiet, 1 (-v) analog, batch and history, 2 (-vv) every frame too
  std::string statusPath;  // "": the configuration's "status", else the default
  bool noStatus = false;
  std::string pluginLog;  // the plug-ins' standard output appended to this file
  long timeoutMs = -1;    // -1: from the configuration
  long pauseMs = -1;
  long lostAfter = -1;
  double interval = -1.0;  // seconds between rounds of a device; -1: from the configuration
};

// Runs the host; the process's exit code. Bad input gives one line on
// standard error and kExitBadInput, and nothing is written anywhere.
int runHost(const RunOptions& options);

}  // namespace smdhost
