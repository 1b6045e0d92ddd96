// The factories a plug-in hands to the host through get_providers.
#pragma once

#include <memory>
#include <vector>
#include "smdhost/framework/export.h"

class SMDVDevice;

class SMD_FRAMEWORK_API Provider {
 public:
  virtual ~Provider() = default;
  // A new, unconfigured device; the caller owns it and destroys it through
  // its virtual destructor.
  virtual SMDVDevice* create() const = 0;
};

// Base of the providers of devices on a serial port.
class SMD_FRAMEWORK_API SMDSPDeviceProvider : public Provider {};

using ProviderList = std::vector<std::shared_ptr<Provider>>;
// The one symbol a plug-in exports.
using GetProvidersFn = ProviderList (*)();
constexpr const char* kGetProvidersSymbol = "get_providers";
