// What a reload of the site configuration cannot apply to a running host:
// the lines, their pollers and the outputs are set up once, at start.
#pragma once

#include <string>
#include <vector>

#include "tools/smd_host/site_config.h"

namespace smdhost {

// One line per setting that differs between the configuration the host
// started with and the new one and needs a restart, naming the device (if
// any), the setting, and its old and new value. Devices that are new or
// gone are not listed here.
std::vector<std::string> changesNeedingRestart(const SiteConfig& running, const SiteConfig& next);

}  // namespace smdhost
