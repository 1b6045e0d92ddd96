// The built q816_305c2.so as the host meets it: opened with dlopen and
// reached through its one exported function.
#pragma once

#include <dlfcn.h>

#include <string>

#include "smdhost/framework/provider.h"

namespace q816test {

struct PluginLibrary {
  void* handle = nullptr;
  GetProvidersFn getProviders = nullptr;
  std::string error;  // dlerror() text when opening or the lookup failed
};

// Opened once and never closed: the code of every device the library made
// lives in it, and a test that leaves one behind must not crash the others.
inline const PluginLibrary& pluginLibrary() {
  static const PluginLibrary library = [] {
    PluginLibrary lib;
    lib.handle = dlopen(Q816_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
    if (lib.handle == nullptr) {
      lib.error = dlerror();
      return lib;
    }
    void* symbol = dlsym(lib.handle, kGetProvidersSymbol);
    if (symbol == nullptr) {
      lib.error = dlerror();
      return lib;
    }
    lib.getProviders = reinterpret_cast<GetProvidersFn>(symbol);
    return lib;
  }();
  return library;
}

}  // namespace q816test
