// One device end to end, all in this process: the real q816_305c2.so
// loaded with dlopen, the reference host's controller, poller and SQLite
// history, and the simulator answering on a pseudo-terminal, unpaced.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <json/value.h>

#include "smdhost/runtime/event_log.h"
#include "smdhost/runtime/history_store.h"
#include "smdhost/framework/pmbus_protocol.h"
#include "smdhost/runtime/port_poller.h"
#include "smdhost/runtime/reference_controller.h"
#include "tests/e2e/scratch.h"
#include "tests/support/log_capture.h"
#include "tools/sim/simulator.h"

namespace e2e {

class LineRig {
 public:
  static constexpr std::uint32_t kDataId = 1001;

  struct Settings {
    std::string scenario;             // a scenario document (JSON)
    std::vector<std::string> faults;  // fault specs, tried after the scenario's own
    // Small, so that a lost response costs little, yet far above the time
    // an unpaced answer takes under a sanitizer or the emulator.
    std::chrono::milliseconds timeout{200};
    // How late the "late" fault answers; zero: 1.5 timeouts, inside the
    // window in which the host drops what an abandoned round leaves behind.
    std::chrono::milliseconds lateDelay{0};
    // The host checks each step's payload length against this test's own
    // table of regions, with warnings limited after this many.
    bool checkPayloads = false;
    unsigned lengthWarningBurst = 100;
  };
  static Settings on(std::string scenario, std::vector<std::string> faults = {}) {
    Settings settings;
    settings.scenario = std::move(scenario);
    settings.faults = std::move(faults);
    return settings;
  }

  explicit LineRig(Settings settings);
  ~LineRig();
  LineRig(const LineRig&) = delete;
  LineRig& operator=(const LineRig&) = delete;

  // Polls `rounds` rounds (completed or abandoned), then stops the
  // simulator, so that its journal is whole. Once per rig.
  void poll(std::uint64_t rounds);

  std::vector<smd::runtime::HistoryStore::Row> history() { return history_->rows(); }
  std::vector<Json::Value> events(const std::string& kind) const {
    return eventsOfKind(eventText_.str(), kind);
  }
  const std::vector<q816sim::JournalEntry>& journal() const { return journal_; }
  smd::runtime::PortPoller::DeviceStats stats() const;
  q816sim::Stats lineStats() const { return simulator_->stats(); }
  smd::runtime::ReferenceController& controller() { return *controller_; }
  const PMBusProtocol& protocol() const;
  // The pty the line had at first (/dev/pts/N), and the one it has after
  // poll(): a hang-up puts a new one behind the same link.
  const std::string& firstLine() const { return firstLine_; }
  std::string lineNow() const { return line_->slavePath(); }

 private:
  void stopSimulator();

  Settings settings_;
  q816test::LogCapture diagnostics_;  // the device's own lines, shown if a test fails
  ScratchDir dir_;
  std::ostringstream eventText_;
  smd::runtime::EventLog events_{eventText_, smd::runtime::EventLog::Format::kJson};
  std::unique_ptr<smd::runtime::HistoryStore> history_;
  std::shared_ptr<smd::runtime::ReferenceController> controller_;
  std::shared_ptr<SMDVDevice> device_;
  std::unique_ptr<q816sim::PtyLine> line_;
  std::string firstLine_;
  std::unique_ptr<q816sim::Simulator> simulator_;
  std::thread serving_;
  std::unique_ptr<smd::runtime::PortPoller> poller_;
  std::vector<q816sim::JournalEntry> journal_;
};

}  // namespace e2e
