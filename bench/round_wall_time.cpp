// round_wall_time: the wall time of N poll rounds at line speed against the
// simulator, as a ratio to the wire time of the bytes actually moved.
//
// Everything smd-host does for one device, in one process: the plug-in
// loaded with dlopen, the device of examples/site-mode1.json configured as
// smd-host configures it (rule file, signals, thresholds, reports), the
// reference controller with an SQLite history batched as smd-host batches it
// by default, the port poller on a pseudo-terminal, rounds back to back
// (poll interval 0). The simulator is q816sim on the other side of the pty,
// paced at the line speed.
//
// Bytes moved: the command frames as the controller hands them to the port,
// and the response frames as the simulator wrote them (its journal). Wire
// time: 10 bit times per byte (8N1). The full-payload round of the design is
// 1,860 bytes: 1.9375 s at 9600 baud.
//
//   round_wall_time --rounds 20 --baud 9600
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>

#include "bench/silent_cout.h"
#include "smdhost/runtime/event_log.h"
#include "smdhost/runtime/history_store.h"
#include "smdhost/runtime/host_settings.h"
#include "smdhost/runtime/plugin_loader.h"
#include "smdhost/runtime/port_poller.h"
#include "smdhost/runtime/reference_controller.h"
#include "tools/sim/scenario.h"
#include "tools/sim/simulator.h"
#include "tools/smd_host/site_config.h"

namespace {

using Clock = std::chrono::steady_clock;

// The reference controller, with the command bytes counted and the end of
// each round (its history row) timed.
class TimedController : public smd::runtime::ReferenceController {
 public:
  using smd::runtime::ReferenceController::ReferenceController;

  int sendBytes(SMDVDevice& device, const unsigned char* data, unsigned int length) override {
    const int sent = ReferenceController::sendBytes(device, data, length);
    if (sent > 0) commandBytes += static_cast<std::uint64_t>(sent);
    return sent;
  }
  bool saveHistory(SMDVDevice& device, const unsigned char* data, unsigned int length) override {
    roundEnds.push_back(Clock::now());
    return ReferenceController::saveHistory(device, data, length);
  }

  std::uint64_t commandBytes = 0;
  std::vector<Clock::time_point> roundEnds;
};

struct Settings {
  std::string plugin = Q816_PLUGIN;
  std::string examples = Q816_EXAMPLES_DIR;
  std::string scenario = "quiet";
  unsigned rounds = 20;
  int baud = 9600;
  bool history = true;
};

std::string makeScratch() {
  const char* tmp = std::getenv("TMPDIR");
  std::string dir = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") +
                    "/q816-round-wall.XXXXXX";
  if (::mkdtemp(&dir[0]) == nullptr) throw std::runtime_error("cannot make " + dir);
  return dir;
}

double wireSeconds(std::uint64_t bytes, int baud) {
  return static_cast<double>(bytes) * 10.0 / static_cast<double>(baud);
}

int run(const Settings& s) {
  smdhost::SiteConfig site;
  std::string error;
  if (!smdhost::loadSiteConfig(s.examples + "/site-mode1.json", site, error)) {
    throw std::runtime_error(error);
  }
  const smdhost::DeviceConfig& config = site.devices.at(0);
  const std::string dir = makeScratch();

  q816sim::Scenario scenario =
      s.scenario == "quiet" ? q816sim::quietScenario() : q816sim::loadScenario(s.scenario);
  q816sim::Options simOptions;
  simOptions.baud = s.baud;
  simOptions.keepJournal = false;
  std::atomic<std::uint64_t> responseBytes{0};
  std::atomic<std::uint64_t> responses{0};
  simOptions.onJournal = [&](const q816sim::JournalEntry& entry) {
    if (!entry.sent) return;
    responseBytes += entry.wire.size();
    ++responses;
  };
  auto line = std::make_unique<q816sim::PtyLine>(dir + "/ttyQ816");
  q816sim::Simulator simulator(scenario, simOptions);
  std::thread serving([&] { simulator.serve(*line); });

  q816bench::NullBuffer nothing;
  std::ostream quiet(&nothing);
  smd::runtime::EventLog events(quiet, smd::runtime::EventLog::Format::kText);
  std::unique_ptr<smd::runtime::HistoryStore> history;
  if (s.history) {
    // Batched by the store's writer thread, as smd-host does by default.
    history = smd::runtime::HistoryStore::open(dir + "/history.db", site.historyOptions, &events,
                                               error);
    if (!history) throw std::runtime_error(error);
  }

  std::shared_ptr<smd::runtime::Plugin> plugin = smd::runtime::Plugin::load(s.plugin);
  std::shared_ptr<SMDVDevice> device = plugin->createDevice(config.type);
  if (!device) throw std::runtime_error(s.plugin + ": no device of type " + config.type);
  auto controller = std::make_shared<TimedController>(events, history.get(),
                                                      smd::runtime::ReferenceController::Options{});
  controller->setSettings(config.host);

  smd::runtime::PortPoller::Options pollOptions;
  pollOptions.responseTimeout = site.responseTimeout;
  pollOptions.rounds = s.rounds;
  Clock::time_point started;
  Clock::time_point finished;
  std::vector<smd::runtime::PortPoller::DeviceStats> stats;
  {
    q816bench::SilentCout silent;
    if (::chdir(s.examples.c_str()) != 0) throw std::runtime_error("cannot enter " + s.examples);
    device->Init(controller, config.dataId, config.config);
    smd::runtime::applyHostTables(*device, config.host);
    if (device->InitSetting(config.config) != 1) throw std::runtime_error("configuration refused");
    smd::runtime::SerialPort::Settings port;
    port.path = line->path();
    port.baud = s.baud;
    smd::runtime::PortPoller poller(port, pollOptions, events);
    poller.add(device, controller, std::chrono::milliseconds(0));
    started = Clock::now();
    poller.run();
    finished = Clock::now();
    stats = poller.stats();
  }
  simulator.stop();
  serving.join();
  if (history) history->close();

  const std::uint64_t completed = stats.empty() ? 0 : stats.front().completed;
  const std::uint64_t abandoned = stats.empty() ? 0 : stats.front().failed;
  const std::uint64_t bytes = controller->commandBytes + responseBytes.load();
  const double wall = std::chrono::duration<double>(finished - started).count();
  const double wire = wireSeconds(bytes, s.baud);

  std::vector<double> perRound;
  Clock::time_point previous = started;
  for (const Clock::time_point end : controller->roundEnds) {
    perRound.push_back(std::chrono::duration<double>(end - previous).count());
    previous = end;
  }
  std::sort(perRound.begin(), perRound.end());

  std::printf("rounds: %llu completed, %llu abandoned, at %d baud (%s)\n",
              static_cast<unsigned long long>(completed),
              static_cast<unsigned long long>(abandoned), s.baud, s.scenario.c_str());
  std::printf("bytes moved: %llu (commands %llu, responses %llu in %llu frames); %.1f per round\n",
              static_cast<unsigned long long>(bytes),
              static_cast<unsigned long long>(controller->commandBytes),
              static_cast<unsigned long long>(responseBytes.load()),
              static_cast<unsigned long long>(responses.load()),
              completed > 0 ? static_cast<double>(bytes) / static_cast<double>(completed) : 0.0);
  std::printf("wire time of those bytes: %.4f s (%.4f s per round)\n", wire,
              completed > 0 ? wire / static_cast<double>(completed) : 0.0);
  std::printf("wall time: %.4f s (%.4f s per round)\n", wall,
              completed > 0 ? wall / static_cast<double>(completed) : 0.0);
  if (!perRound.empty()) {
    std::printf("round wall time: min %.4f s, median %.4f s, max %.4f s\n", perRound.front(),
                perRound[perRound.size() / 2], perRound.back());
  }
  std::printf("ratio wall / wire: %.4f\n", wire > 0 ? wall / wire : 0.0);

  line.reset();  // takes its link along
  for (const char* name : {"history.db", "history.db-wal", "history.db-shm"}) {
    ::unlink((dir + "/" + name).c_str());
  }
  ::rmdir(dir.c_str());
  return completed == s.rounds ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"round_wall_time: poll rounds against the simulator over a pty, timed"};
  Settings s;
  app.add_option("--plugin", s.plugin, "q816_305c2.so");
  app.add_option("--examples", s.examples, "examples/ folder (site-mode1.json, ini/)");
  app.add_option("--scenario", s.scenario, "simulator scenario file, or quiet");
  app.add_option("--rounds", s.rounds, "rounds to poll")->check(CLI::Range(1u, 100000u));
  app.add_option("--baud", s.baud, "line speed");
  app.add_flag("!--no-history", s.history, "store no history");
  CLI11_PARSE(app, argc, argv);
  try {
    return run(s);
  } catch (const std::exception& failure) {
    std::cerr << "round_wall_time: " << failure.what() << std::endl;
    return 2;
  }
}
