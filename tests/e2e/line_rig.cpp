/*
 * Runs the real device plug-in against a simulated controller on a pseudo-terminal, with the
 * host's own poller, controller and history store around it. The constructor writes the rule file,
 * configures the device and starts the simulator on its own thread. poll() then drives the given
 * number of rounds, stops the simulator and keeps its journal. It can run once per rig, and
 * stats() may be called only after it, because the poller is created there.
 */
#include "tests/e2e/line_rig.h"

#include <limits.h>
#include <unistd.h>

#include <cstdlib>
#include <future>
#include <iostream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "smdhost/runtime/host_settings.h"
#include "smdhost/runtime/plugin_loader.h"
#include "tests/e2e/alarm_rows.h"
#include "tests/e2e/record_model.h"
#include "tools/sim/scenario.h"

namespace e2e {

using namespace std::chrono_literals;

namespace {

// Loaded once: every device made from it keeps it loaded anyway.
std::shared_ptr<smd::runtime::Plugin> plugin() {
  static const std::shared_ptr<smd::runtime::Plugin> loaded = smd::runtime::Plugin::load(Q816_PLUGIN_PATH);
  return loaded;
}

// The device reads its rule file from ./ini/ of the working directory.
int initSettingIn(const std::string& folder, SMDVDevice& device, const Json::Value& config) {
  char here[PATH_MAX];
  if (::getcwd(here, sizeof here) == nullptr) throw std::runtime_error("getcwd");
  // Changes back on every way out, also when InitSetting throws. `to` points into `here`, which is
  // declared earlier and so outlives the guard.
  struct Return {
    const char* to;
    ~Return() {
      if (::chdir(to) != 0) std::abort();  // every later test would run elsewhere
    }
  };
  // The working directory belongs to the whole process, so no other thread may depend on it during
  // this call. The guard is made only after the change succeeded; before that there is nothing to
  // undo.
  if (::chdir(folder.c_str()) != 0) throw std::runtime_error("cannot change into " + folder);
  const Return back{here};
  return device.InitSetting(config);
}

}  // namespace

LineRig::LineRig(Settings settings) : settings_(std::move(settings)) {
  // Must be on disk before initSettingIn below, where the device reads it.
  dir_.write("ini/q816_305c2.ini", ruleFileText());
  std::string error;
  // Every row committed as it comes, its "history" event in the rig's log.
  history_ = smd::runtime::HistoryStore::open(dir_.file("history.db"),
                                              smd::runtime::HistoryStore::Options{}, &events_,
                                              error);
  if (!history_) throw std::runtime_error(error);

  smd::runtime::ReferenceController::Options controllerOptions;
  if (settings_.checkPayloads) {
    // One expectation per region, so that the controller can compare payload sizes with the record
    // model.
    for (const Region& r : kRegions) {
      controllerOptions.expectedPayloads.push_back({r.step, r.group, r.size, ""});
    }
    controllerOptions.lengthWarningBurst = settings_.lengthWarningBurst;
  }
  controller_ = std::make_shared<smd::runtime::ReferenceController>(events_, history_.get(),
                                                                    controllerOptions);
  device_ = plugin()->createDevice("q816_305c2");
  if (!device_) throw std::runtime_error("the plug-in makes no q816_305c2 device");
  Json::Value config(Json::objectValue);
  config["appSetting"]["b_mode"] = "1";
  device_->Init(controller_, kDataId, config);
  smd::runtime::applyHostTables(*device_, smd::runtime::HostSettings{});
  if (initSettingIn(dir_.path(), *device_, config) != 1) {
    throw std::runtime_error("the device refused its configuration");
  }

  q816sim::Scenario scenario = q816sim::parseScenario(settings_.scenario, "e2e scenario");
  for (const std::string& spec : settings_.faults) {
    scenario.faults.push_back(q816sim::parseFaultRule(spec));
  }
  q816sim::Options options;
  options.paced = false;
  // Late enough to miss the host's wait, early enough to land while the host
  // still drops what the line sends after an abandoned round.
  options.lateDelay = settings_.lateDelay.count() > 0 ? settings_.lateDelay
                                                       : settings_.timeout * 3 / 2;
  options.splitPause = 5ms;
  line_ = std::make_unique<q816sim::PtyLine>(dir_.file("ttyQ816"));
  firstLine_ = line_->slavePath();
  simulator_ = std::make_unique<q816sim::Simulator>(std::move(scenario), options);
  // Started last: the thread uses line_ and simulator_, and an exception thrown after this point
  // would destroy a joinable thread, which ends the program.
  serving_ = std::thread([this] { simulator_->serve(*line_); });
}

// The poller goes first, since it talks to the simulator, then the simulator. The output is read
// when both have stopped, and printed only for a failed test.
LineRig::~LineRig() {
  if (poller_) {
    poller_->requestStop();
    poller_->join();
  }
  stopSimulator();
  const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info();
  const std::string& printed = diagnostics_.text();
  if (test != nullptr && test->result()->Failed()) {
    std::cout << "--- the device's diagnostics:\n"
              << printed << "--- the host's events:\n"
              << eventText_.str() << std::flush;
  }
}

void LineRig::stopSimulator() {
  // After poll() the thread is already joined, so the destructor's call does nothing; it matters
  // when poll() never ran or threw.
  if (serving_.joinable()) {
    simulator_->stop();
    serving_.join();
  }
}

void LineRig::poll(std::uint64_t rounds) {
  // The simulator is stopped at the end of the first run, so a second one would find nobody
  // answering.
  if (poller_) throw std::logic_error("LineRig::poll runs once");
  smd::runtime::PortPoller::Options options;
  options.responseTimeout = settings_.timeout;
  options.rounds = rounds;
  poller_ = std::make_unique<smd::runtime::PortPoller>(smd::runtime::SerialPort::Settings{line_->path(), 9600, false},
                                              options, events_);
  if (!poller_->add(device_, controller_, 0ms)) throw std::runtime_error("poller refused device");
  poller_->start();
  // Every round ends within a few response timeouts; far more means a hang.
  const auto limit = 30s + rounds * 20 * settings_.timeout;
  // join() is given no time limit, so it waits on a helper thread while this one watches the
  // clock.
  auto joined = std::async(std::launch::async, [this] { poller_->join(); });
  if (joined.wait_for(limit) != std::future_status::ready) {
    ADD_FAILURE() << "the poller did not finish " << rounds << " rounds in "
                  << std::chrono::duration_cast<std::chrono::seconds>(limit).count() << " s";
    poller_->requestStop();
  }
  // Waits without a limit, also after requestStop, and rethrows what join() threw. The poller has
  // to be finished before the simulator is stopped.
  joined.get();
  stopSimulator();
  // Taken after the serving thread has ended, so nothing is added to the journal while it is read.
  journal_ = simulator_->journal();
}

smd::runtime::PortPoller::DeviceStats LineRig::stats() const {
  const auto all = poller_->stats();
  if (all.size() != 1) throw std::logic_error("one device expected");
  return all.front();
}

const PMBusProtocol& LineRig::protocol() const {
  // The reference form of the cast throws std::bad_cast if the device is of another type, so there
  // is no null to check.
  return dynamic_cast<const PMBusProtocol&>(*device_);
}

}  // namespace e2e
