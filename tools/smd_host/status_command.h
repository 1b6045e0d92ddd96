// smd-host status: what a running host shows of its devices, read from the
// status file it keeps.
#pragma once

#include <ostream>
#include <string>

#include "tools/smd_host/site_config.h"

namespace smdhost {

// Where a host run with `site` keeps its status: the configuration's
// "status"; else $RUNTIME_DIRECTORY/status.json (the folder systemd makes
// for the unit); else smd-host-status.json beside the history, or in
// `fallbackDir` when there is no history.
std::string statusPathFor(const SiteConfig& site, const std::string& fallbackDir);

// The status file a reader takes when told nothing: the unit's
// /run/smd-host/status.json if it exists, else ./smd-host-status.json.
std::string defaultStatusFile();

struct StatusOptions {
  std::string file;    // empty: from `config`, else defaultStatusFile()
  std::string config;  // a site configuration, to find its status file
  bool json = false;
};

// Prints the status; the exit code: 0 shown, the host running; 1 the host
// is not running (the last status is shown) or the file cannot be read;
// 2 a bad site configuration.
int showStatus(const StatusOptions& options, std::ostream& out, std::ostream& err);

}  // namespace smdhost
