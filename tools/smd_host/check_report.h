// What `smd-host --check` prints once the site has loaded and every device
// has taken its configuration: the plug-ins, each device with its line,
// mode and settings, the lines and the outputs, and nothing opened.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "tools/smd_host/site_config.h"

namespace smdhost {

struct CheckedSite {
  const SiteConfig* site = nullptr;  // with the command line's overrides
  std::string configPath;            // absolute
  std::string history;               // "" for no history
  std::string events;                // a file, "standard error" or "standard output"
  std::string simulation;            // the scenario of --simulate, or ""
  struct Line {
    std::string port;
    int baud;
  };
  std::vector<Line> lines;
};

void printCheck(std::ostream& out, const CheckedSite& checked);

}  // namespace smdhost
