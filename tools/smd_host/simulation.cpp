/*
 * Runs the simulator inside the host, on a pseudo-terminal in a temporary folder, with a thread of
 * its own to serve it. prepare() loads the scenario and reports a bad one before anything is
 * created; start() makes the folder, the line and the simulator, in that order, and then the
 * thread. stop() ends the thread before it takes these apart again. The thread and its owner share
 * the line, the simulator and an atomic stop flag.
 */
#include "tools/smd_host/simulation.h"

#include <atomic>
#include <cstdlib>
#include <exception>
#include <thread>

#include <unistd.h>

#include "tools/sim/scenario.h"
#include "tools/sim/simulator.h"

namespace smdhost {

namespace {

class PtySimulation : public Simulation {
 public:
  PtySimulation(q816sim::Scenario scenario, std::string source)
      : scenario_(std::move(scenario)), source_(std::move(source)) {}

  ~PtySimulation() override { stop(); }

  bool start(int baud, std::string& error) override {
    std::string folder = "/tmp/smd-host-sim.XXXXXX";
    // An empty TMPDIR counts as unset; otherwise the template would start at the root folder.
    if (const char* tmp = std::getenv("TMPDIR"); tmp != nullptr && *tmp != '\0') {
      folder = std::string(tmp) + "/smd-host-sim.XXXXXX";
    }
    // mkdtemp replaces the six X in place, so it needs the string's own writable buffer, and
    // folder holds the real name afterwards.
    if (::mkdtemp(&folder[0]) == nullptr) {
      error = "simulator: cannot make a folder for its pseudo-terminal in " + folder;
      return false;
    }
    folder_ = folder;
    try {
      line_ = std::make_unique<q816sim::PtyLine>(folder_ + "/ttyQ816");
      q816sim::Options options;
      options.baud = baud;
      simulator_ = std::make_unique<q816sim::Simulator>(scenario_, options);
    } catch (const std::exception& failure) {
      error = std::string("simulator: ") + failure.what();
      // If the simulator's constructor throws, the line already exists, so both it and the folder
      // are given back here.
      cleanUp();
      return false;
    }
    thread_ = std::thread([this] { serve(); });
    return true;
  }

  std::string path() const override { return line_ ? line_->path() : std::string(); }

  std::string describe() const override {
    return "scenario " + (scenario_.name.empty() ? source_ : scenario_.name) + " on " + path();
  }

  void stop() override {
    // The flag is set before the simulator is woken, so that the serving loop finds it when
    // serve() returns. Joining comes before cleanUp(), because the thread uses both objects. A
    // second call, as from the destructor, finds nothing left to do.
    stopped_ = true;
    if (simulator_) simulator_->stop();
    if (thread_.joinable()) thread_.join();
    cleanUp();
  }

 private:
  // A hang-up fault ends serve(); the line comes back behind the same path,
  // as a USB adapter that is plugged in again.
  void serve() {
    while (!stopped_) {
      const bool hungUp = simulator_->serve(line_->master());
      // A return without a hang-up means a stop or an error, and neither is followed by another
      // try.
      if (!hungUp || stopped_) break;
      line_->hangUpAndRenew();
    }
  }

  void cleanUp() {
    // The line goes before the folder: its link lies inside, and rmdir removes only an empty
    // folder.
    simulator_.reset();
    line_.reset();
    if (!folder_.empty()) {
      ::rmdir(folder_.c_str());
      folder_.clear();
    }
  }

  q816sim::Scenario scenario_;
  std::string source_;
  std::string folder_;
  std::unique_ptr<q816sim::PtyLine> line_;
  std::unique_ptr<q816sim::Simulator> simulator_;
  std::thread thread_;
  std::atomic<bool> stopped_{false};
};

}  // namespace

std::unique_ptr<Simulation> Simulation::prepare(const std::string& scenario, std::string& error) {
  try {
    // The word is tested before any file is looked for, so a scenario file called "quiet" needs a
    // path such as "./quiet".
    if (scenario == "quiet") {
      return std::make_unique<PtySimulation>(q816sim::quietScenario(), scenario);
    }
    return std::make_unique<PtySimulation>(q816sim::loadScenario(scenario), scenario);
  } catch (const q816sim::ScenarioError& failure) {
    error = failure.what();  // names the file already
    return nullptr;
  } catch (const std::exception& failure) {
    error = std::string("scenario '") + scenario + "': " + failure.what();
    return nullptr;
  }
}

}  // namespace smdhost
