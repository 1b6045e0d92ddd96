// smd-host --simulate: the controller simulator on a pseudo-terminal inside
// the same process, so that a run needs no hardware and no second terminal.
#pragma once

#include <memory>
#include <string>

namespace smdhost {

class Simulation {
 public:
  // Reads the scenario: a scenario file, or "quiet" for the built-in quiet
  // site. nullptr with `error` set (one line naming the scenario).
  static std::unique_ptr<Simulation> prepare(const std::string& scenario, std::string& error);
  virtual ~Simulation() = default;

  // Opens the pseudo-terminal and starts answering on it at `baud`.
  virtual bool start(int baud, std::string& error) = 0;
  // The path the devices open instead of their configured port.
  virtual std::string path() const = 0;
  virtual std::string describe() const = 0;
  virtual void stop() = 0;
};

}  // namespace smdhost
