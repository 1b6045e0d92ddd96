// Heap of one configured device, plug-in and host state together, counted
// at malloc (bench/heap_counter.cpp: every block of operator new, JsonCpp
// and the rest, at its usable size), from before the objects are made to
//
//   configured   the host's controller for the device (ReferenceController
//                with the device's host settings), the device, Init, the
//                host's tables (report settings, signal tables) and
//                InitSetting, as smd-host does it;
//   after_rounds two rounds later, with the signal object filled by the
//                controller as smd-host fills it after SendSP.
//
// Cases: the two example site configurations (examples/site-mode1.json with
// its rule file examples/ini/q816_305c2.ini, examples/site-mode5.json), and
// 1,000 signals in mode 1 (a rule file with 1,000 AI entries and the forty
// alarms, 1,000 report settings, 1,000 values) and in mode 5 (1,000
// threshold entries, 1,000 values). The event log the host shares among its
// devices is made first and not counted. The time per iteration is the cost
// of making, configuring and two rounds.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>

#include <benchmark/benchmark.h>

#include "bench/bench_device.h"
#include "bench/heap_counter.h"
#include "bench/silent_cout.h"
#include "smdhost/runtime/event_log.h"
#include "smdhost/runtime/reference_controller.h"
#include "smdhost/runtime/host_settings.h"
#include "tools/smd_host/site_config.h"

namespace {

using q816bench::BenchDevice;

// What a case sets up: the device's configuration, the host's part of it, and
// the working directory its rule file is found from.
struct Case {
  Json::Value config{Json::objectValue};
  smd::runtime::HostSettings host;
  std::string workdir;
  std::size_t signals = 0;  // values written into the signal object per round
};

Case exampleCase(const std::string& file) {
  const std::string examples = Q816_EXAMPLES_DIR;
  smdhost::SiteConfig site;
  std::string error;
  if (!smdhost::loadSiteConfig(examples + "/" + file, site, error) || site.devices.empty()) {
    throw std::runtime_error(error.empty() ? file + ": no device" : error);
  }
  Case c;
  c.config = site.devices.front().config;
  c.host = site.devices.front().host;
  c.workdir = examples;
  c.signals = c.host.signals.size();
  return c;
}

// A working directory with ini/q816_305c2.ini naming `n` analog signals and
// the forty alarms, removed when the program ends.
class RuleFileDir {
 public:
  explicit RuleFileDir(std::size_t n) {
    const char* tmp = std::getenv("TMPDIR");
    dir_ = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/q816-bench-rules.XXXXXX";
    if (::mkdtemp(&dir_[0]) == nullptr || ::mkdir((dir_ + "/ini").c_str(), 0755) != 0) {
      throw std::runtime_error("cannot make " + dir_ + "/ini");
    }
    std::ofstream out(file());
    out << "[AI]\n";
    for (std::size_t i = 0; i < n; ++i) {
      out << q816bench::signalKey(i) << " = " << q816bench::signalId(i) << ",analog " << i << "\n";
    }
    out << "[ALARM]\n";
    for (std::size_t a = 0; a < q816::kAlarmRows.size(); ++a) {
      out << q816::kAlarmRows[a].name << " = " << q816bench::signalId(900000 + a) << "\n";
    }
    if (!out) throw std::runtime_error("cannot write " + file());
  }
  ~RuleFileDir() {
    ::unlink(file().c_str());
    ::rmdir((dir_ + "/ini").c_str());
    ::rmdir(dir_.c_str());
  }
  RuleFileDir(const RuleFileDir&) = delete;
  RuleFileDir& operator=(const RuleFileDir&) = delete;

  const std::string& path() const { return dir_; }

 private:
  std::string file() const { return dir_ + "/ini/q816_305c2.ini"; }
  std::string dir_;
};

// Signal k of the synthetic cases is read as a little-endian u16 at record
// byte 4 + 2 (k mod 300), so that every value is decodable.
smd::runtime::SignalDefinition syntheticSignal(std::size_t k) {
  smd::runtime::SignalDefinition definition;
  definition.key = q816bench::signalKey(k);
  definition.offset = 4 + 2 * (k % 300);
  definition.type = smd::runtime::SignalType::kU16le;
  definition.scale = 0.1;
  return definition;
}

Case mode1Signals(std::size_t n) {
  Case c;
  c.config["appSetting"]["b_mode"] = "1";
  static const RuleFileDir rules(n);
  c.workdir = rules.path();
  for (std::size_t i = 0; i < n; ++i) {
    c.host.signals.push_back(syntheticSignal(i));
    SMDVDevice::BAOSetting report;
    report.changeEnabled = true;
    report.changeDelta = 1.0f;
    report.periodEnabled = true;
    report.periodMinutes = 15.0f;
    c.host.reports[q816bench::signalId(i)] = report;
  }
  c.signals = n;
  return c;
}

Case mode5Signals(std::size_t n) {
  Case c;
  c.config = q816bench::mode5Config(n);
  for (std::size_t i = 0; i < n; ++i) c.host.signals.push_back(syntheticSignal(i));
  c.workdir = ".";
  c.signals = n;
  return c;
}

void measure(benchmark::State& state, const Case& c) {
  q816bench::SilentCout silent;
  if (::chdir(c.workdir.c_str()) != 0) {
    state.SkipWithError(("cannot enter " + c.workdir).c_str());
    return;
  }
  const auto payloads = q816bench::roundPayloads();
  q816bench::NullBuffer nothing;
  std::ostream quiet(&nothing);
  smd::runtime::EventLog events(quiet, smd::runtime::EventLog::Format::kText);
  std::int64_t configured = 0;
  std::int64_t afterRounds = 0;
  std::int64_t hostBytes = 0;
  std::int64_t allocations = 0;
  std::int64_t keptCopy = 0;
  for (auto _ : state) {
    const q816bench::HeapCount before = q816bench::heapNow();
    auto host = std::make_shared<smd::runtime::ReferenceController>(
        events, nullptr, smd::runtime::ReferenceController::Options{});
    host->setSettings(c.host);
    const q816bench::HeapCount hostMade = q816bench::heapNow();
    auto device = std::make_unique<BenchDevice>();
    device->Init(host, 1001, c.config);
    smd::runtime::applyHostTables(*device, c.host);
    if (device->InitSetting(c.config) != 1) {
      state.SkipWithError("the configuration was refused");
      return;
    }
    const q816bench::HeapCount set = q816bench::heapNow();
    for (int round = 0; round < 2; ++round) {
      q816bench::runRound(*device, payloads);
    }
    const q816bench::HeapCount done = q816bench::heapNow();
    configured = set.liveBytes - before.liveBytes;
    afterRounds = done.liveBytes - before.liveBytes;
    hostBytes = hostMade.liveBytes - before.liveBytes;
    allocations = set.allocations - before.allocations;
    // The device keeps a copy of its configuration (configuration(), without
    // the threshold tables it holds parsed); that copy's share of
    // configured_bytes:
    const q816bench::HeapCount beforeCopy = q816bench::heapNow();
    {
      const Json::Value copy = device->configuration();
      keptCopy = q816bench::heapNow().liveBytes - beforeCopy.liveBytes;
    }
    device.reset();
  }
  state.counters["configured_bytes"] = static_cast<double>(configured);
  state.counters["after_rounds_bytes"] = static_cast<double>(afterRounds);
  state.counters["controller_bytes"] = static_cast<double>(hostBytes);
  state.counters["config_allocs"] = static_cast<double>(allocations);
  state.counters["sizeof_device"] = static_cast<double>(sizeof(BenchDevice));
  state.counters["config_copy_bytes"] = static_cast<double>(keptCopy);
  state.counters["signals"] = static_cast<double>(c.signals);
}

void BM_DeviceHeap_Mode1Example(benchmark::State& state) {
  static const Case c = exampleCase("site-mode1.json");
  measure(state, c);
}
void BM_DeviceHeap_Mode5Example(benchmark::State& state) {
  static const Case c = exampleCase("site-mode5.json");
  measure(state, c);
}
void BM_DeviceHeap_Mode1Signals(benchmark::State& state) {
  static const Case c = mode1Signals(1000);
  measure(state, c);
}
void BM_DeviceHeap_Mode5Signals(benchmark::State& state) {
  static const Case c = mode5Signals(1000);
  measure(state, c);
}

BENCHMARK(BM_DeviceHeap_Mode1Example)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DeviceHeap_Mode5Example)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DeviceHeap_Mode1Signals)->Name("BM_DeviceHeap_Mode1Signals/1000")
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DeviceHeap_Mode5Signals)->Name("BM_DeviceHeap_Mode5Signals/1000")
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
