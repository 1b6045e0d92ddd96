// round_probe: poll rounds of the built plug-in, for counting instructions
// under callgrind. The plug-in is loaded with dlopen as the host loads it;
// a controller that only counts stands in for the host; each round is
// RefreshStatus and the eighteen full-size responses handed over through
// deliverResponse, as the protocol base hands them over once decoded. Only
// the measured rounds run with callgrind's instrumentation on
// (CALLGRIND_START/STOP_INSTRUMENTATION; run valgrind with
// --instr-atstart=no); two rounds before them settle the first reports and
// the lazy symbol binding.
//
//   valgrind --tool=callgrind --instr-atstart=no round_probe
//       --plugin q816_305c2.so --mode 1 --signals 10 --rounds 20
//
// The cases, per mode:
//   mode 1  a rule file (./ini/<data id>.ini in a scratch directory) with n
//           analog signals and the forty alarms; every signal with a value in
//           the signal object and a report setting (change band 1.0, steady
//           values: no report is due after the first round).
//   mode 3  the same rule file loaded (mode 1 first), then mode 3: the round
//           reads the forty alarms and nothing that depends on n.
//   mode 5  n threshold entries over the four tables (Up, Up2, Low, Low2 in
//           turn), each signal with a value; half of them beyond the limit.
// Without valgrind the program runs the same rounds and prints what the
// controller saw, which shows the case is set up as named.
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <json/value.h>
#include <valgrind/callgrind.h>

#include "bench/round_inputs.h"
#include "bench/silent_cout.h"
#include "device/alarm_table.h"
#include "device/poll_table.h"
#include "smdhost/framework/pmbus_protocol.h"
#include "smdhost/framework/provider.h"
#include "smdhost/framework/smd_controller.h"
#include "smdhost/framework/vdevice.h"

namespace {

using q816bench::mode5Config;
using q816bench::mode5Value;
using q816bench::roundPayloads;
using q816bench::signalId;
using q816bench::signalKey;

constexpr unsigned kDataId = 1001;
constexpr int kSignalObjectAddress = 0x323;

class CountingController : public SMDController {
 public:
  bool takeRecord(SMDVDevice&, int, const unsigned char*, unsigned int, bool) override {
    ++records;
    return true;
  }
  bool saveHistory(SMDVDevice&, const unsigned char*, unsigned int) override { return true; }
  bool judgeBool(SMDVDevice& device, const smd::framework::BoolVerdict& verdict,
                 std::vector<rule_value>& collected) override {
    return judgeVerdict(device, smd::framework::BoolVerdictView(verdict), collected);
  }
  bool judgeVerdict(SMDVDevice&, const smd::framework::BoolVerdictView& verdict,
                    std::vector<rule_value>&) override {
    ++verdicts;
    active += verdict.active ? 1 : 0;
    return true;
  }
  bool judgeThreshold(SMDVDevice&, const std::string&, const std::string&, float, int,
                      std::vector<rule_value>&) override {
    ++thresholds;
    return true;
  }
  bool reportAnalog(SMDVDevice&, const std::string&, float) override {
    ++reports;
    return true;
  }
  bool submitBatch(SMDVDevice&, const std::vector<rule_value>&) override { return false; }
  int control(SMDVDevice&, int, const void*, int, void*, int, int& retLen) override {
    retLen = 0;
    return -1;
  }
  bool openPort(SMDVDevice&) override { return true; }
  void closePort(SMDVDevice&) override {}
  int sendBytes(SMDVDevice&, const unsigned char*, unsigned int length) override {
    bytesSent += length;
    return static_cast<int>(length);
  }

  unsigned long records = 0, verdicts = 0, active = 0, thresholds = 0, reports = 0;
  unsigned long bytesSent = 0;
};

void writeRuleFile(const std::string& dir, std::size_t n) {
  if (::mkdir((dir + "/ini").c_str(), 0700) != 0) {
    throw std::runtime_error(dir + "/ini: cannot make the directory");
  }
  std::ofstream file(dir + "/ini/" + std::to_string(kDataId) + ".ini");
  file << "[AI]\n";
  for (std::size_t i = 0; i < n; ++i) {
    file << signalKey(i) << " = " << signalId(i) << ",analog " << i << "\n";
  }
  file << "[ALARM]\n";
  for (std::size_t a = 0; a < q816::kAlarmRows.size(); ++a) {
    file << q816::kAlarmRows[a].name << " = " << signalId(900000 + a) << "\n";
  }
  if (!file.flush()) {
    throw std::runtime_error(dir + ": cannot write the rule file");
  }
}

Json::Value modeConfig(int mode) {
  Json::Value config(Json::objectValue);
  config["appSetting"]["b_mode"] = std::to_string(mode);
  return config;
}

Json::Value* signalObject(SMDVDevice& device) {
  Json::Value* signals = nullptr;
  int retLen = 0;
  if (device.DeviceIoControl(kSignalObjectAddress, nullptr, 0, &signals, sizeof signals,
                             retLen) != 0 ||
      signals == nullptr) {
    throw std::runtime_error("the device hands out no signal object");
  }
  return signals;
}

void configure(SMDVDevice& device, int mode, std::size_t n) {
  if (mode == 1 || mode == 3) {
    device.InitSetting(modeConfig(1));
    if (mode == 3) {
      device.InitSetting(modeConfig(3));
      return;
    }
    Json::Value& signals = *signalObject(device);
    for (std::size_t i = 0; i < n; ++i) {
      signals[signalKey(i)] = 20.0 + static_cast<double>(i % 7);
      SMDVDevice::BAOSetting report;
      report.changeEnabled = true;
      report.changeDelta = 1.0f;
      device.aoSettings()[signalId(i)] = report;
    }
    return;
  }
  device.InitSetting(mode5Config(n));
  Json::Value& signals = *signalObject(device);
  for (std::size_t i = 0; i < n; ++i) {
    signals[signalKey(i)] = mode5Value(i);
  }
}

int runRound(PMBusProtocol& device, const std::vector<std::vector<unsigned char>>& payloads) {
  device.RefreshStatus();
  int result = 1;
  for (const auto& payload : payloads) {
    // LENID counts ASCII characters: two per payload byte.
    result = device.deliverResponse(static_cast<std::uint16_t>(payload.size() * 2),
                                    payload.data(), payload.size());
  }
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Poll rounds of the built plug-in, counted under callgrind"};
  std::string plugin = Q816_PLUGIN;
  int mode = 1;
  std::size_t signals = 10;
  unsigned rounds = 20;
  app.add_option("--plugin", plugin, "the plug-in library")->capture_default_str();
  app.add_option("--mode", mode, "operating mode")->check(CLI::IsMember({1, 3, 5}))
      ->capture_default_str();
  app.add_option("--signals", signals, "analog signals (modes 1 and 5)")->capture_default_str();
  app.add_option("--rounds", rounds, "measured rounds")->check(CLI::PositiveNumber)
      ->capture_default_str();
  CLI11_PARSE(app, argc, argv);

  try {
    char scratch[] = "/tmp/q816-round-probe.XXXXXX";
    if (::mkdtemp(scratch) == nullptr) {
      throw std::runtime_error("cannot make a scratch directory in /tmp");
    }
    const std::string dir = scratch;
    writeRuleFile(dir, mode == 5 ? 0 : signals);
    if (::chdir(dir.c_str()) != 0) {
      throw std::runtime_error(dir + ": cannot enter");
    }

    void* handle = ::dlopen(plugin.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      throw std::runtime_error(plugin + ": " + ::dlerror());
    }
    auto getProviders = reinterpret_cast<GetProvidersFn>(::dlsym(handle, kGetProvidersSymbol));
    if (getProviders == nullptr) {
      throw std::runtime_error(plugin + ": no " + kGetProvidersSymbol);
    }
    auto controller = std::make_shared<CountingController>();
    std::unique_ptr<SMDVDevice> device;
    {
      const ProviderList providers = getProviders();
      if (providers.empty()) throw std::runtime_error(plugin + ": no provider");
      device.reset(providers.front()->create());
    }
    auto* protocol = dynamic_cast<PMBusProtocol*>(device.get());
    if (protocol == nullptr) throw std::runtime_error(plugin + ": the device is no PMBusProtocol");

    const auto payloads = roundPayloads();
    int result = 1;
    {
      q816bench::SilentCout silent;
      device->Init(controller, kDataId, Json::Value(Json::objectValue));
      configure(*device, mode, signals);
      for (int warm = 0; warm < 2; ++warm) runRound(*protocol, payloads);
      *controller = CountingController();

      CALLGRIND_START_INSTRUMENTATION;
      for (unsigned r = 0; r < rounds; ++r) result = runRound(*protocol, payloads);
      CALLGRIND_STOP_INSTRUMENTATION;
    }
    if (result != 0) throw std::runtime_error("the round did not complete");

    const double per = static_cast<double>(rounds);
    std::printf("mode %d, %zu signals, %u rounds; per round: %.0f records, %.0f verdicts "
                "(%.0f active), %.0f thresholds, %.0f reports, %.0f command bytes\n",
                mode, mode == 3 ? std::size_t{0} : signals, rounds, controller->records / per,
                controller->verdicts / per, controller->active / per,
                controller->thresholds / per, controller->reports / per,
                controller->bytesSent / per);
    device.reset();
    std::filesystem::remove_all(dir);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "round_probe: %s\n", error.what());
    return 1;
  }
  return 0;
}
