// The plug-in's entry point: the one symbol a host looks up.
#include <memory>

#include <smdhost/framework/provider.h>

#include "echo_device.h"

namespace {

class EchoProvider : public SMDSPDeviceProvider {
 public:
  SMDVDevice* create() const override { return new EchoDevice(); }
};

}  // namespace

extern "C" __attribute__((visibility("default"))) ProviderList get_providers() {
  return {std::make_shared<EchoProvider>()};
}
