/*
 * Writes a loaded site as plain text to the caller's stream: plug-ins, working directory, devices
 * and serial lines, then the history, the events and a closing total. printCheck walks the
 * structure it is given and changes nothing in it; deviceLine builds the text of one device, and
 * the small helpers format intervals and plurals. The site pointer is followed without a test, so
 * the caller has to set it first. A named simulation replaces the configured ports throughout the
 * output.
 */
#include "tools/smd_host/check_report.h"

#include <cstdio>

#include <unistd.h>

#include "tools/smd_host/site_checks.h"

namespace smdhost {

namespace {

std::string seconds(std::chrono::milliseconds interval) {
  char text[32];
  // %g drops trailing zeros, so 5000 ms prints as "5 s" and 1500 ms as "1.5 s".
  std::snprintf(text, sizeof text, "%g s", static_cast<double>(interval.count()) / 1000.0);
  return text;
}

std::string count(std::size_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

std::string deviceLine(const DeviceConfig& device, const std::string& workdir,
                       const std::string& simulation) {
  std::string line = "device " + std::to_string(device.dataId) + ": " + device.type + " on " +
                     (simulation.empty() ? device.port : "the simulator");
  // On a const Json::Value a missing key yields a null value and adds nothing to the
  // configuration. Null is not integral, so a device without an address simply has none in its
  // line.
  const Json::Value& address = device.config["address"];
  if (address.isIntegral()) line += ", address " + std::to_string(address.asInt());
  line += ", a round every " + seconds(device.pollInterval);
  const int mode = configuredMode(device.spec);
  if (mode > 0) {
    line += ", mode " + std::to_string(mode);
    if (mode == 1) {
      const std::string rules = ruleFilePath(device.spec, workdir);
      line += rules.empty() ? " without a rule file (none in " + workdir + "/ini/ or ini/tessan/)"
                            : " with rule file " + rules;
    }
  }
  line += "; " + count(device.host.signals.size(), "signal", "signals") + ", " +
          count(device.host.thresholds.size(), "threshold", "thresholds") + ", " +
          count(device.host.reports.size(), "report setting", "report settings");
  return line;
}

}  // namespace

void printCheck(std::ostream& out, const CheckedSite& checked) {
  const SiteConfig& site = *checked.site;
  out << "site configuration " << checked.configPath << ": every device took its configuration\n";
  for (const std::string& plugin : site.plugins) out << "plug-in " << plugin << "\n";
  out << "working directory " << site.workdir << "\n";
  for (const DeviceConfig& device : site.devices) {
    out << deviceLine(device, site.workdir, checked.simulation) << "\n";
  }
  for (const CheckedSite::Line& line : checked.lines) {
    std::size_t devices = 0;
    for (const DeviceConfig& device : site.devices) {
      // A simulation serves every device on its one line, so each counts whatever its configured
      // port. Without one only equal port strings count: three devices on ports A, A and B give A
      // two and B one.
      devices += checked.simulation.empty() ? device.port == line.port : 1;
    }
    out << "line " << (checked.simulation.empty() ? line.port : "simulator " + checked.simulation)
        << ": " << line.baud << " baud, " << count(devices, "device", "devices") << "\n";
  }
  if (checked.history.empty()) {
    out << "history: none\n";
  } else {
    out << "history " << checked.history
        << (::access(checked.history.c_str(), F_OK) == 0 ? " (exists)" : " (to be made)") << "\n";
  }
  out << "events: " << checked.events << "\n";
  out << "would poll " << count(site.devices.size(), "device", "devices") << " on "
      << count(checked.lines.size(), "line", "lines") << "; no port was opened\n";
}

}  // namespace smdhost
