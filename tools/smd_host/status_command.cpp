/*
 * Turns the status file a host leaves on disk into output for a person or a program, without
 * contacting the host itself. The path comes from an explicit file, else from a site
 * configuration, else from a default lookup. The file is then parsed, its process id is probed to
 * decide whether the host still runs, and that one answer feeds both the printed result and the
 * exit code.
 */
#include "tools/smd_host/status_command.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>

#include <sys/stat.h>

#include <json/writer.h>

#include "smdhost/framework/clock.h"
#include "smdhost/runtime/host_status.h"

namespace smdhost {

namespace {

std::string folderOf(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// kill(pid, 0) finds a process we may not signal too (EPERM): the unit runs
// under a user of its own.
bool alive(long pid) {
  // Zero and negative ids must stop here: kill() takes them as process groups, so 0 would probe
  // the caller's own group and succeed.
  if (pid <= 0) return false;
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

}  // namespace

std::string statusPathFor(const SiteConfig& site, const std::string& fallbackDir) {
  if (!site.status.empty()) return site.status;
  if (const char* runtime = std::getenv("RUNTIME_DIRECTORY"); runtime != nullptr && *runtime) {
    // systemd may list several folders, separated by ':'; the first is ours.
    const std::string first = std::string(runtime).substr(0, std::string(runtime).find(':'));
    // With "/run/a:/run/b" this gives "/run/a/status.json"; without a colon, find() returns npos
    // and the whole value is kept.
    return first + "/status.json";
  }
  const std::string folder = site.history.empty() ? fallbackDir : folderOf(site.history);
  return folder + "/smd-host-status.json";
}

std::string defaultStatusFile() {
  const std::string unit = "/run/smd-host/status.json";
  struct stat info {};
  return ::stat(unit.c_str(), &info) == 0 ? unit : "smd-host-status.json";
}

int showStatus(const StatusOptions& options, std::ostream& out, std::ostream& err) {
  std::string path = options.file;
  if (path.empty() && !options.config.empty()) {
    SiteConfig site;
    std::string error;
    if (!loadSiteConfig(options.config, site, error)) {
      err << "smd-host: " << error << '\n';
      return 2;
    }
    // Filled in before statusPathFor(), which derives the folder from the history path when
    // neither "status" nor RUNTIME_DIRECTORY is set.
    if (site.history.empty())
      site.history = absolutePath("smd-host-history.db", currentDirectory());
    path = statusPathFor(site, currentDirectory());
  }
  if (path.empty()) path = defaultStatusFile();

  smd::runtime::HostStatus status;
  std::string error;
  if (!smd::runtime::readStatusFile(path, status, error)) {
    err << "smd-host: " << error << '\n';
    return 1;
  }
  const std::int64_t now = static_cast<std::int64_t>(smd::framework::wallNow());
  // A killed host cannot record its stop, so a zero `stopped` alone proves nothing; the process
  // must exist too.
  const bool running = status.stopped == 0 && alive(status.pid);
  if (options.json) {
    Json::Value json = smd::runtime::statusJson(status);
    json["host"]["now"] = static_cast<Json::Int64>(now);
    json["host"]["running"] = running;
    for (Json::Value& device : json["devices"]) {
      const std::int64_t good = device["lastGoodRound"].asInt64();
      // With now 1000 and a last good round at 940 the age is 60; a stored 0 gives null instead of
      // a huge age.
      device["lastGoodRoundAge"] =
          good != 0 ? Json::Value(static_cast<Json::Int64>(now - good)) : Json::Value();
    }
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "  ";
    builder["emitUTF8"] = true;
    builder["precision"] = 15;
    out << Json::writeString(builder, json) << '\n';
  } else {
    out << smd::runtime::statusText(status, now, running);
  }
  return running ? 0 : 1;
}

}  // namespace smdhost
