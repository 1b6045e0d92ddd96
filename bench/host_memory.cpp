// host_memory: the peak resident memory of an smd-host run, from getrusage
// of the child (wait4's ru_maxrss), with N simulated devices on L
// pseudo-terminals.
//
// The devices are copies of the device of examples/site-mode1.json (mode 1,
// its rule file, signals, thresholds and reports), with data ids 1001 …,
// spread evenly over the lines, addresses 1 … on each. Each line is a
// MultidropLine made here, outside smd-host, so that the figure is the
// host's own; with --simulate the host runs its built-in simulator instead
// (all devices then share its one pty and its one address).
//
//   host_memory --devices 64 --lines 8 --rounds 20
//   host_memory --devices 1 --simulate quiet --rounds 5
//
// --wrap runs smd-host under another program (its words split at blanks),
// e.g. --wrap "strace -f -c -o calls.txt" to count its system calls; the
// RSS is then the wrapper's and its child's largest.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <json/json.h>

#include "bench/multidrop_line.h"

namespace {

struct Settings {
  std::string smdHost = Q816_SMD_HOST;
  std::string plugin = Q816_PLUGIN;
  std::string examples = Q816_EXAMPLES_DIR;
  unsigned devices = 1;
  unsigned lines = 1;
  unsigned rounds = 20;
  bool paced = false;
  std::string simulate;
  bool keep = false;
  std::string wrap;
  long historyBatchMs = -1;  // below 0: the site's default
};

Json::Value readJson(const std::string& path) {
  std::ifstream in(path);
  Json::Value value;
  Json::CharReaderBuilder builder;
  std::string errors;
  if (!in || !Json::parseFromStream(builder, in, &value, &errors)) {
    throw std::runtime_error(path + ": " + (errors.empty() ? "cannot be read" : errors));
  }
  return value;
}

std::string makeScratch() {
  const char* tmp = std::getenv("TMPDIR");
  std::string dir = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") +
                    "/q816-host-memory.XXXXXX";
  if (::mkdtemp(&dir[0]) == nullptr) throw std::runtime_error("cannot make " + dir);
  return dir;
}

// The site configuration: the example device, copied per device.
void writeSite(const Settings& s, const std::string& dir, const std::vector<std::string>& ports,
               unsigned perLine) {
  const Json::Value example = readJson(s.examples + "/site-mode1.json");
  Json::Value site(Json::objectValue);
  site["plugins"].append(s.plugin);
  site["workdir"] = s.examples;  // ini/q816_305c2.ini
  site["history"] = dir + "/history.db";
  site["responseTimeoutMs"] = 1000;
  site["lostAfter"] = 3;
  if (s.historyBatchMs >= 0) site["historyBatchMs"] = static_cast<Json::Int64>(s.historyBatchMs);
  Json::Value& devices = site["devices"];
  devices = Json::Value(Json::arrayValue);
  for (unsigned d = 0; d < s.devices; ++d) {
    Json::Value device = example["devices"][0];
    device["dataId"] = 1001 + d;
    device["port"] = ports[d / perLine];
    device["address"] = s.simulate.empty() ? 1 + d % perLine : 1;
    device["pollInterval"] = 0;
    devices.append(device);
  }
  std::ofstream out(dir + "/site.json");
  out << site.toStyledString();
  if (!out) throw std::runtime_error("cannot write " + dir + "/site.json");
}

std::string lastLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::string last;
  while (std::getline(in, line)) {
    if (!line.empty()) last = line;
  }
  return last;
}

int run(const Settings& s) {
  if (s.lines == 0 || s.devices == 0) throw std::runtime_error("--devices and --lines above 0");
  const std::string dir = makeScratch();
  const unsigned lineCount = s.simulate.empty() ? s.lines : 1;
  const unsigned perLine = (s.devices + lineCount - 1) / lineCount;
  std::vector<std::unique_ptr<q816bench::MultidropLine>> lines;
  std::vector<std::string> ports;
  q816sim::Options options;
  options.paced = s.paced;
  options.keepJournal = false;
  for (unsigned l = 0; l < lineCount; ++l) {
    const std::string link = dir + "/ttyQ816-" + std::to_string(l);
    ports.push_back(s.simulate.empty() ? link : "/dev/null");
    if (!s.simulate.empty()) continue;
    std::vector<std::uint8_t> addresses;
    for (unsigned a = 1; a <= perLine; ++a) addresses.push_back(static_cast<std::uint8_t>(a));
    lines.push_back(std::make_unique<q816bench::MultidropLine>(link, addresses, options));
    lines.back()->start();
  }
  writeSite(s, dir, ports, perLine);

  std::vector<std::string> args;
  std::istringstream wrapper(s.wrap);
  for (std::string word; wrapper >> word;) args.push_back(word);
  const std::vector<std::string> host = {s.smdHost,     dir + "/site.json", "--rounds",
                                   std::to_string(s.rounds), "--interval", "0",
                                   "--events",    dir + "/events.log"};
  args.insert(args.end(), host.begin(), host.end());
  if (!s.simulate.empty()) {
    args.push_back("--simulate");
    args.push_back(s.simulate);
  }
  const auto started = std::chrono::steady_clock::now();
  const pid_t child = ::fork();
  if (child < 0) throw std::runtime_error("fork failed");
  if (child == 0) {
    // The plug-ins' diagnostics; the host's events go to events.log.
    const int quiet = ::open("/dev/null", O_WRONLY);
    const int errors = ::open((dir + "/stderr.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(quiet, STDOUT_FILENO);
    ::dup2(errors, STDERR_FILENO);
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(&arg[0]);
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    std::perror("execvp");
    ::_exit(127);
  }
  int status = 0;
  rusage usage{};
  ::wait4(child, &status, 0, &usage);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::uint64_t responses = 0;
  for (auto& line : lines) {
    line->stop();
    responses += line->responses();
  }

  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  std::printf("devices %u  lines %u  rounds/device %u  %s\n", s.devices, lineCount, s.rounds,
              s.simulate.empty() ? (s.paced ? "multidrop ptys, paced at 9600"
                                            : "multidrop ptys, unpaced")
                                 : ("smd-host --simulate " + s.simulate).c_str());
  // ru_maxrss is in kilobytes on Linux.
  std::printf("smd-host max RSS: %ld KiB (%.1f MiB)\n", usage.ru_maxrss,
              static_cast<double>(usage.ru_maxrss) / 1024.0);
  std::printf("exit %d, %.1f s; user %.2f s, system %.2f s\n", code, seconds,
              static_cast<double>(usage.ru_utime.tv_sec) + usage.ru_utime.tv_usec / 1e6,
              static_cast<double>(usage.ru_stime.tv_sec) + usage.ru_stime.tv_usec / 1e6);
  if (s.simulate.empty()) {
    std::printf("responses sent by the simulators: %llu\n",
                static_cast<unsigned long long>(responses));
  }
  std::printf("last event: %s\n", lastLine(dir + "/events.log").c_str());
  if (code != 0) {
    std::printf("stderr: %s\n", lastLine(dir + "/stderr.log").c_str());
  }
  if (s.keep) {
    std::printf("kept: %s\n", dir.c_str());
  } else {
    for (const char* name : {"site.json", "events.log", "stderr.log", "history.db",
                             "history.db-wal", "history.db-shm"}) {
      ::unlink((dir + "/" + name).c_str());
    }
    lines.clear();  // their links go with them
    ::rmdir(dir.c_str());
  }
  return code == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"host_memory: peak RSS of smd-host with simulated devices on pseudo-terminals"};
  Settings s;
  app.add_option("--smd-host", s.smdHost, "smd-host program");
  app.add_option("--plugin", s.plugin, "q816_305c2.so");
  app.add_option("--examples", s.examples, "examples/ folder (site-mode1.json, ini/)");
  app.add_option("--devices", s.devices, "simulated devices");
  app.add_option("--lines", s.lines, "pseudo-terminals the devices are spread over");
  app.add_option("--rounds", s.rounds, "rounds per device");
  app.add_flag("--paced", s.paced, "pace the simulators at 9600 baud (default: answer at once)");
  app.add_option("--simulate", s.simulate,
                 "run smd-host --simulate SCENARIO instead of the lines made here");
  app.add_flag("--keep", s.keep, "keep the scratch folder");
  app.add_option("--wrap", s.wrap, "run smd-host under this command (words split at blanks)");
  app.add_option("--history-batch-ms", s.historyBatchMs,
                 "the site's historyBatchMs (default: left out, the host's default)")
      ->check(CLI::NonNegativeNumber);
  CLI11_PARSE(app, argc, argv);
  try {
    return run(s);
  } catch (const std::exception& failure) {
    std::cerr << "host_memory: " << failure.what() << std::endl;
    return 2;
  }
}
