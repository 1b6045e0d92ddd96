// The library's one exported symbol.
#include <memory>
#include <vector>

#include "plugin/q816_305c2_provider.h"

// The host and the plug-in are C++ built with one compiler; C linkage only
// keeps the symbol's name plain for dlsym.
#if defined(__clang__)
#pragma clang diagnostic ignored "-Wreturn-type-c-linkage"
#endif

extern "C" __attribute__((visibility("default"))) std::vector<std::shared_ptr<Provider>>
get_providers() {
  std::vector<std::shared_ptr<Provider>> providers;
  providers.push_back(std::make_shared<Q816_305C2Provider>());
  return providers;
}
