// Several simulated controllers on one pseudo-terminal, as on an RS-485
// bus: every byte the host sends reaches every simulator, each answers only
// its own address (q816sim ignores frames for another), and what any of them
// sends goes back on the one line.
//
//   host ── pty ──┬── socket pair ── Simulator (address 1)
//                 ├── socket pair ── Simulator (address 2)
//                 └── …
//
// smd-host's --simulate puts one simulator, with one address, on one pty;
// this gives a host program ports with several devices each.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tools/sim/simulator.h"

namespace q816bench {

class MultidropLine {
 public:
  // The pty behind `linkPath`, one simulator of the quiet scenario per
  // address. Throws std::runtime_error naming what failed.
  MultidropLine(const std::string& linkPath, const std::vector<std::uint8_t>& addresses,
                const q816sim::Options& options);
  ~MultidropLine();
  MultidropLine(const MultidropLine&) = delete;
  MultidropLine& operator=(const MultidropLine&) = delete;

  void start();
  void stop();
  const std::string& path() const { return line_.path(); }
  // Responses written, over every simulator of the line.
  std::uint64_t responses() const;

 private:
  struct Drop {
    std::unique_ptr<q816sim::Simulator> simulator;
    int hostEnd = -1;       // the relay's side
    int simulatorEnd = -1;  // served by the simulator
    std::thread thread;
  };

  void relay();

  q816sim::PtyLine line_;
  std::vector<Drop> drops_;
  int wake_[2] = {-1, -1};
  std::thread relay_;
  bool started_ = false;
};

}  // namespace q816bench
