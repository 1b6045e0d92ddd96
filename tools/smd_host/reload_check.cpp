/*
 * Compares two loaded configurations and returns a sentence for each setting that differs; an
 * empty list means that none of the compared settings changed. Each value is first turned into
 * text, and that text both decides the comparison and appears in the message. Site-wide settings
 * come first, then those of devices present in both configurations.
 */
#include "tools/smd_host/reload_check.h"

namespace smdhost {

namespace {

std::string shown(const std::string& text) { return text.empty() ? "(default)" : text; }

// Order counts: "[a, b]" and "[b, a]" differ, so merely reordering the plug-ins is reported. An
// empty list gives "[]".
std::string joined(const std::vector<std::string>& list) {
  std::string out;
  for (const std::string& item : list) out += (out.empty() ? "" : ", ") + item;
  return "[" + out + "]";
}

// Never rounds, because two different intervals must not give the same text: 5000 ms becomes "5
// s", but 1500 ms stays "1500 ms".
std::string seconds(std::chrono::milliseconds interval) {
  const long long ms = interval.count();
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

}  // namespace

std::vector<std::string> changesNeedingRestart(const SiteConfig& running, const SiteConfig& next) {
  std::vector<std::string> out;
  const auto changed = [&out](const std::string& what, const std::string& before,
                              const std::string& after) {
    if (before != after) {
      out.push_back(what + " " + before + " -> " + after + " not applied: needs a restart");
    }
  };
  changed("plugins", joined(running.plugins), joined(next.plugins));
  changed("workdir", shown(running.workdir), shown(next.workdir));
  changed("history", shown(running.history), shown(next.history));
  changed("status", shown(running.status), shown(next.status));
  changed("responseTimeoutMs", std::to_string(running.responseTimeout.count()),
          std::to_string(next.responseTimeout.count()));
  changed("pauseMs", std::to_string(running.pause.count()), std::to_string(next.pause.count()));
  changed("lostAfter", std::to_string(running.lostAfter), std::to_string(next.lostAfter));
  for (const DeviceConfig& now : running.devices) {
    for (const DeviceConfig& fresh : next.devices) {
      // A device is matched by id and type together, so one that keeps its id but changes its type
      // yields no line here.
      if (fresh.dataId != now.dataId || fresh.type != now.type) continue;
      const std::string device = "device " + std::to_string(now.dataId) + ": ";
      changed(device + "port", now.port, fresh.port);
      // Zero and negative rates share one wording, so a change between them is not reported, while
      // 0 to 9600 is.
      changed(device + "baud", now.baud > 0 ? std::to_string(now.baud) : "(the device's own)",
              fresh.baud > 0 ? std::to_string(fresh.baud) : "(the device's own)");
      changed(device + "pollInterval", seconds(now.pollInterval), seconds(fresh.pollInterval));
    }
  }
  return out;
}

}  // namespace smdhost
