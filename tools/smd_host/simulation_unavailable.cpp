// Built when the simulator library is not part of the build.
#include "tools/smd_host/simulation.h"

namespace smdhost {

std::unique_ptr<Simulation> Simulation::prepare(const std::string& scenario, std::string& error) {
  error = "--simulate " + scenario + ": this smd-host was built without the simulator";
  return nullptr;
}

}  // namespace smdhost
