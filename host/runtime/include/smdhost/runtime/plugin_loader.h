// Loads a device plug-in: dlopen, then the one exported function,
// get_providers. The library stays loaded for as long as anything made from
// it lives: the Plugin object, its providers, and every device created
// through createDevice().
#pragma once

#include <memory>
#include <stdexcept>
#include <string>

#include "smdhost/framework/provider.h"

class SMDVDevice;

namespace smd::runtime {

// what() is one line that names the library's path.
class PluginError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Plugin {
 public:
  // Throws PluginError when the library was linked against another major
  // of the framework library than this host's (the message names both), it
  // cannot be loaded, lacks get_providers, or hands out no provider.
  static std::shared_ptr<Plugin> load(const std::string& path);

  // The framework check alone, read from the file's dynamic section without
  // loading it: throws PluginError when the library needs
  // libsmdframework.so.N for an N other than smd::framework::kAbiMajor. A
  // library that needs no framework library passes.
  static void checkFrameworkMajor(const std::string& path);

  ~Plugin();
  Plugin(const Plugin&) = delete;
  Plugin& operator=(const Plugin&) = delete;

  const std::string& path() const { return path_; }
  const ProviderList& providers() const { return providers_; }

  // A new device of `type` from the first provider whose devices have that
  // DeviceType(); empty when none has. The device keeps the library loaded.
  std::shared_ptr<SMDVDevice> createDevice(const std::string& type) const;

 private:
  Plugin(std::string path, void* handle);

  std::string path_;
  // Closed last: the providers' code lives in the library.
  std::shared_ptr<void> handle_;
  ProviderList providers_;
};

}  // namespace smd::runtime
