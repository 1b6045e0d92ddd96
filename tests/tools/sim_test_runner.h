// A simulator serving on its own thread, over a pty behind a link in a
// temporary folder or over one end of a socket pair, with the host's end
// ready to use.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/tools/sim_test_line.h"
#include "tools/sim/scenario.h"
#include "tools/sim/simulator.h"

namespace simtest {

inline q816sim::Options unpaced() {
  q816sim::Options options;
  options.paced = false;
  return options;
}

inline q816sim::Scenario scenario(const std::string& json) {
  return q816sim::parseScenario(json, "test.json");
}

class SimRunner {
 public:
  ~SimRunner() { stop(); }

  // Serves a pty (renewed after each hang-up) and opens its link.
  void onPty(q816sim::Scenario s, q816sim::Options options = unpaced()) {
    line_ = std::make_unique<q816sim::PtyLine>(dir_.file("ttyQ816"));
    sim_ = std::make_unique<q816sim::Simulator>(std::move(s), std::move(options));
    thread_ = std::thread([this] { sim_->serve(*line_); });
    host_ = std::make_unique<HostEnd>(line_->path());
  }

  // Serves one end of a socket pair once: serve(int) returns on a hang-up,
  // and serveAgain() goes on. SOCK_SEQPACKET keeps each write one read.
  void onSocket(q816sim::Scenario s, q816sim::Options options = unpaced(), int type = SOCK_STREAM) {
    int pair[2];
    if (::socketpair(AF_UNIX, type | SOCK_CLOEXEC, 0, pair) != 0)
      throw std::runtime_error("socketpair");
    simEnd_ = pair[0];
    host_ = std::make_unique<HostEnd>(pair[1]);
    sim_ = std::make_unique<q816sim::Simulator>(std::move(s), std::move(options));
    serveAgain();
  }
  void serveAgain() {
    if (thread_.joinable()) thread_.join();
    thread_ = std::thread([this] { hungUp_ = sim_->serve(simEnd_); });
  }
  // Waits for serve() on the socket to return; its result.
  bool join() {
    thread_.join();
    return hungUp_;
  }

  void stop() {
    if (sim_) sim_->stop();
    if (thread_.joinable()) thread_.join();
    host_.reset();
    if (simEnd_ >= 0) ::close(simEnd_);
    simEnd_ = -1;
  }

  q816sim::Simulator& sim() { return *sim_; }
  // The journal once it holds `entries`: an entry is made just after its
  // frame is written, so the host may hold the frame a moment before.
  std::vector<q816sim::JournalEntry> journal(std::size_t entries) {
    sim_->waitForJournal(entries, std::chrono::seconds(5));
    return sim_->journal();
  }
  HostEnd& host() { return *host_; }
  // Opens the pty's link afresh, as a host does after a hang-up.
  void reopen() { host_ = std::make_unique<HostEnd>(line_->path()); }
  const std::string& linkPath() const { return line_->path(); }

 private:
  TempDir dir_;
  std::unique_ptr<q816sim::PtyLine> line_;
  std::unique_ptr<q816sim::Simulator> sim_;
  std::unique_ptr<HostEnd> host_;
  std::thread thread_;
  int simEnd_ = -1;
  bool hungUp_ = false;
};

}  // namespace simtest
