// Time per poll round of the plug-in together with the framework code it
// runs (command encoding, the verdicts it hands over, deliverResponse):
// RefreshStatus, eighteen responses through deliverResponse into
// process_payload, and RoundDone at the last, against a controller that only
// counts. The stream decoder is not in it. Times depend on the machine and
// its load; the instruction counts of bench/round_probe under callgrind
// (scripts/bench.sh instructions, growth) split the plug-in's share from the
// framework's and do not. What n is, per mode:
//
//   mode 1  n analog signals: aiSignalMap_ entries, each with a number in
//           signalJson_ and a report setting (change band 1.0, values steady,
//           so none is due after the first round); all forty alarms mapped.
//   mode 3  the forty alarms mapped; the round reads nothing else, so the
//           case has no n.
//   mode 5  n threshold entries over the four tables (one limit per signal,
//           Up, Up2, Low, Low2 in turn), built by InitSetting, each signal
//           with its value in signalJson_; half of them beyond their limit.
#include <memory>

#include <benchmark/benchmark.h>

#include "bench/bench_device.h"

namespace {

using q816bench::BenchDevice;
using q816bench::CountingController;

struct Rig {
  std::shared_ptr<CountingController> host = std::make_shared<CountingController>();
  std::unique_ptr<BenchDevice> device = std::make_unique<BenchDevice>();
  std::vector<std::vector<unsigned char>> payloads = q816bench::roundPayloads();

  Rig() { device->Init(host, 1001, Json::Value(Json::objectValue)); }
};

void setUpMode1(BenchDevice& device, std::size_t n) {
  device.b_mode_ = 1;
  q816bench::mapAllAlarms(device);
  device.signalJson_ = Json::Value(Json::objectValue);
  for (std::size_t i = 0; i < n; ++i) {
    const std::string key = q816bench::signalKey(i);
    const std::string id = q816bench::signalId(i);
    device.aiSignalMap_[key] = {id, "analog " + key};
    device.signalJson_[key] = 20.0 + static_cast<double>(i % 7);
    SMDVDevice::BAOSetting report;
    report.changeEnabled = true;
    report.changeDelta = 1.0f;
    device.aoSettingMap_[id] = report;
  }
}

void setUpMode3(BenchDevice& device, std::size_t) {
  device.b_mode_ = 3;
  q816bench::mapAllAlarms(device);
  device.signalJson_ = Json::Value(Json::objectValue);
}

void setUpMode5(BenchDevice& device, std::size_t n) {
  device.InitSetting(q816bench::mode5Config(n));
  device.signalJson_ = Json::Value(Json::objectValue);
  for (std::size_t i = 0; i < n; ++i) {
    device.signalJson_[q816bench::signalKey(i)] = q816bench::mode5Value(i);
  }
}

template <void (*SetUp)(BenchDevice&, std::size_t), bool kHasN = true>
void roundCpu(benchmark::State& state) {
  q816bench::SilentCout silent;
  const auto n = kHasN ? static_cast<std::size_t>(state.range(0)) : std::size_t{0};
  Rig rig;
  SetUp(*rig.device, n);
  // The first round reports every analog value once; measure the ones after.
  if (q816bench::runRound(*rig.device, rig.payloads) != 0) {
    state.SkipWithError("the round did not complete");
    return;
  }
  rig.host->counts = {};
  for (auto _ : state) {
    benchmark::DoNotOptimize(q816bench::runRound(*rig.device, rig.payloads));
  }
  const auto rounds = static_cast<double>(state.iterations());
  const CountingController::Counts& c = rig.host->counts;
  state.counters["verdicts/round"] = static_cast<double>(c.verdicts) / rounds;
  state.counters["active/round"] = static_cast<double>(c.activeVerdicts) / rounds;
  state.counters["thresholds/round"] = static_cast<double>(c.thresholds) / rounds;
  state.counters["reports/round"] = static_cast<double>(c.reports) / rounds;
  state.counters["records/round"] = static_cast<double>(c.records) / rounds;
  state.counters["rounds/s"] = benchmark::Counter(rounds, benchmark::Counter::kIsRate);
}

void signalCounts(benchmark::internal::Benchmark* bench) {
  for (const int n : {10, 100, 1000, 10000}) bench->Arg(n);
  bench->ArgName("n")->Unit(benchmark::kMicrosecond);
}

void BM_RoundMode1(benchmark::State& state) { roundCpu<setUpMode1>(state); }
void BM_RoundMode3(benchmark::State& state) { roundCpu<setUpMode3, false>(state); }
void BM_RoundMode5(benchmark::State& state) { roundCpu<setUpMode5>(state); }

BENCHMARK(BM_RoundMode1)->Apply(signalCounts);
BENCHMARK(BM_RoundMode3)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RoundMode5)->Apply(signalCounts);

}  // namespace

BENCHMARK_MAIN();
