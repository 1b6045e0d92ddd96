#include "smdhost/runtime/plugin_loader.h"

#include <dlfcn.h>

#include <string>
#include <utility>

#include "smdhost/framework/version.h"
#include "smdhost/framework/vdevice.h"
#include "smdhost/runtime/elf_dynamic.h"

namespace smd::runtime {

namespace {

std::string lastDlError() {
  const char* text = ::dlerror();
  return text != nullptr ? text : "unknown error";
}

}  // namespace

Plugin::Plugin(std::string path, void* handle)
    : path_(std::move(path)), handle_(handle, [](void* h) { ::dlclose(h); }) {}

Plugin::~Plugin() {
  // Provider objects first: their destructors are code of the library.
  providers_.clear();
}

void Plugin::checkFrameworkMajor(const std::string& path) {
  int needed = -1;
  try {
    needed = frameworkMajorOf(readElfDynamic(path).needed);
  } catch (const ElfError&) {
    return;  // no readable ELF file: dlopen says what is wrong with it
  }
  if (needed >= 0 && needed != framework::kAbiMajor) {
    const std::string theirs = std::to_string(needed);
    const std::string ours = std::to_string(framework::kAbiMajor);
    throw PluginError("plug-in '" + path + "' needs framework major " + theirs +
                      " (libsmdframework.so." + theirs + "); this host has framework major " +
                      ours + " (libsmdframework.so." + ours + ")");
  }
}

std::shared_ptr<Plugin> Plugin::load(const std::string& path) {
  // Before dlopen: a plug-in of another major must not run a line of its
  // code (its constructors) against this host's classes.
  checkFrameworkMajor(path);
  ::dlerror();
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    throw PluginError("cannot load plug-in '" + path + "': " + lastDlError());
  }
  std::shared_ptr<Plugin> plugin(new Plugin(path, handle));
  ::dlerror();
  void* symbol = ::dlsym(handle, kGetProvidersSymbol);
  if (symbol == nullptr) {
    throw PluginError("plug-in '" + path + "' does not export " + kGetProvidersSymbol + ": " +
                      lastDlError());
  }
  const auto getProviders = reinterpret_cast<GetProvidersFn>(symbol);
  try {
    plugin->providers_ = getProviders();
  } catch (const std::exception& error) {
    throw PluginError("plug-in '" + path + "': get_providers failed: " + error.what());
  }
  if (plugin->providers_.empty()) {
    throw PluginError("plug-in '" + path + "' hands out no provider");
  }
  return plugin;
}

std::shared_ptr<SMDVDevice> Plugin::createDevice(const std::string& type) const {
  for (const auto& provider : providers_) {
    if (!provider) {
      continue;
    }
    std::unique_ptr<SMDVDevice> device(provider->create());
    if (device && device->DeviceType() == type) {
      // The deleter holds the library, so it is unloaded only after the
      // device's destructor ran.
      std::shared_ptr<void> library = handle_;
      return std::shared_ptr<SMDVDevice>(device.release(), [library](SMDVDevice* d) { delete d; });
    }
  }
  return {};
}

}  // namespace smd::runtime
