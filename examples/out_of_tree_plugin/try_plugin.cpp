// Runs one round of a device plug-in the way a host does: dlopen, the
// exported get_providers, a device from its provider, a controller that
// keeps what the device sends, and a response fed back. Built against the
// installed framework, for instance
//   g++ -std=c++17 try_plugin.cpp $(pkg-config --cflags --libs smdhost-testing) -ldl
//   ./a.out build/echo_device.so
// Exit status 0 when the echo device did its round, 1 otherwise.
#include <dlfcn.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <json/value.h>

#include <smdhost/framework/frame_codec.h>
#include <smdhost/framework/provider.h>
#include <smdhost/testing/recording_controller.h>
#include <smdhost/framework/sp_device.h>

namespace {

int fail(const std::string& what) {
  std::fprintf(stderr, "try_plugin: %s\n", what.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return fail("usage: try_plugin PLUGIN.so");
  void* library = ::dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) return fail(::dlerror());
  auto getProviders = reinterpret_cast<GetProvidersFn>(::dlsym(library, kGetProvidersSymbol));
  if (getProviders == nullptr) return fail(std::string("no get_providers: ") + ::dlerror());

  int status = 0;
  {
    const ProviderList providers = getProviders();
    if (providers.size() != 1) return fail(std::to_string(providers.size()) + " providers");
    std::unique_ptr<SMDVDevice> device(providers.front()->create());
    if (!device || device->DeviceType() != "echo_device") return fail("no echo_device");
    auto* protocol = dynamic_cast<SMDSPDevice*>(device.get());
    if (protocol == nullptr) return fail("echo_device is no serial device");

    auto controller = std::make_shared<smd::testing::RecordingController>();
    Json::Value config;
    config["address"] = 1;
    if (!device->Init(controller, 1001, config) || device->InitSetting(config) != 1) {
      return fail("Init refused");
    }
    protocol->RefreshStatus();
    const auto commands = controller->commands();
    if (commands.size() != 1 || commands[0].group != 0x40 || commands[0].command != 0x4F) {
      return fail("expected one command 40/4F");
    }
    // The answer: VER 0x21, RTN 0, one INFO byte 0x21.
    std::string wire = smd::framework::frame::encode({0x21, 0x01, 0x40, 0x00, {0x21}});
    const int result = protocol->process(reinterpret_cast<unsigned char*>(&wire[0]),
                                         static_cast<unsigned int>(wire.size()));
    const auto records = controller->callsOf(smd::testing::RecordingController::Kind::kTakeRecord);
    const std::vector<std::uint8_t> expected = {0x02, 0x21};
    if (result != 0 || records.size() != 1 || records[0].typeCode != 9001 ||
        records[0].bytes != expected) {
      status = fail("the round did not hand over the record 02 21");
    } else {
      std::printf("try_plugin: %s: echo_device, command 40/4F, record 02 21\n", argv[1]);
    }
  }
  // Everything made from the library is gone before it is unloaded.
  ::dlclose(library);
  return status;
}
