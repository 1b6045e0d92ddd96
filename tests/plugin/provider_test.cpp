// The provider and the devices as the host gets them from the loaded
// library: nothing here is linked in, every object comes out of the .so.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include <json/value.h>

#include "smdhost/framework/provider.h"
#include "smdhost/testing/recording_controller.h"
#include "smdhost/framework/vdevice.h"
#include "plugin/q816_305c2_provider.h"
#include "tests/plugin/plugin_library.h"
#include "tests/support/log_capture.h"

namespace {

using q816test::LogCapture;
using q816test::pluginLibrary;
using Kind = smd::testing::RecordingController::Kind;

class PluginProvider : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(pluginLibrary().getProviders, nullptr) << pluginLibrary().error;
  }

  static ProviderList providers() { return pluginLibrary().getProviders(); }

  static std::unique_ptr<SMDVDevice> create(const Provider& provider) {
    return std::unique_ptr<SMDVDevice>(provider.create());
  }
};

// {"appSetting": {"b_mode": "<mode>"}}
Json::Value modeConfig(const char* mode) {
  Json::Value config(Json::objectValue);
  config["appSetting"]["b_mode"] = mode;
  return config;
}

TEST_F(PluginProvider, EachCallGivesOneProviderOfItsOwn) {
  ProviderList providers = PluginProvider::providers();

  ASSERT_EQ(providers.size(), 1u);
  ASSERT_NE(providers[0], nullptr);
  // The library's type_info objects are its own (hidden); their names still
  // tell the dynamic type.
  const Provider& provider = *providers[0];
  EXPECT_EQ(std::string(typeid(provider).name()), typeid(Q816_305C2Provider).name());
  // The vector holds the only reference: the library keeps none.
  EXPECT_EQ(providers[0].use_count(), 1);
}

TEST_F(PluginProvider, TwoCallsGiveIndependentVectors) {
  ProviderList first = providers();
  ProviderList second = providers();
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_NE(first[0].get(), second[0].get());

  std::weak_ptr<Provider> released = first[0];
  first.clear();
  EXPECT_TRUE(released.expired());

  ASSERT_EQ(second.size(), 1u);
  auto device = create(*second[0]);
  ASSERT_NE(device, nullptr);
  EXPECT_EQ(device->DeviceType(), "q816_305c2");
}

TEST_F(PluginProvider, RepeatedCreateGivesDistinctDevicesWithDefaults) {
  ProviderList list = providers();
  ASSERT_EQ(list.size(), 1u);
  auto a = create(*list[0]);
  auto b = create(*list[0]);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_NE(a.get(), b.get());

  for (const SMDVDevice* device : {a.get(), b.get()}) {
    EXPECT_EQ(device->DeviceType(), "q816_305c2");
    EXPECT_EQ(device->DataId(), 0u);
    EXPECT_FALSE(device->dataReady());
    EXPECT_EQ(device->controller(), nullptr);
  }
  EXPECT_TRUE(a->GetAllChildVDevices().empty());

  auto host = std::make_shared<smd::testing::RecordingController>();
  ASSERT_TRUE(a->Init(host, 7, Json::Value(Json::objectValue)));
  EXPECT_EQ(a->DataId(), 7u);
  EXPECT_EQ(b->DataId(), 0u);
  EXPECT_EQ(b->controller(), nullptr);
}

// The host may drop the provider list once it has its devices.
TEST_F(PluginProvider, DeviceOutlivesItsProviderAndStaysUsable) {
  std::unique_ptr<SMDVDevice> device;
  std::weak_ptr<Provider> provider;
  {
    ProviderList list = providers();
    ASSERT_EQ(list.size(), 1u);
    provider = list[0];
    device = create(*list[0]);
  }
  ASSERT_TRUE(provider.expired());
  ASSERT_NE(device, nullptr);
  EXPECT_EQ(device->DeviceType(), "q816_305c2");

  auto host = std::make_shared<smd::testing::RecordingController>();
  ASSERT_TRUE(device->Init(host, 4242, Json::Value(Json::objectValue)));
  EXPECT_EQ(device->DataId(), 4242u);

  std::vector<unsigned char> copy(611);
  for (std::size_t i = 0; i < copy.size(); ++i) {
    copy[i] = static_cast<unsigned char>(i * 7 + 1);
  }
  int configured = -1;
  bool shortTaken = true;
  bool readyAfterShort = true;
  bool fullTaken = false;
  {
    LogCapture log;  // the device reports configuration and rounds on standard output
    // Mode 0 loads no rules: the device reads no file.
    configured = device->InitSetting(modeConfig("0"));
    shortTaken = device->LoadFromCache(copy.data(), 610);
    readyAfterShort = device->dataReady();
    fullTaken = device->LoadFromCache(copy.data(), 611);
  }
  EXPECT_EQ(configured, 1);
  EXPECT_FALSE(shortTaken);
  EXPECT_FALSE(readyAfterShort);
  EXPECT_TRUE(fullTaken);
  EXPECT_TRUE(device->dataReady());

  const auto records = host->callsOf(Kind::kTakeRecord);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].typeCode, 5156);
  ASSERT_EQ(records[0].bytes.size(), 611u);
  // Bytes 604 … 610 carry the time of the hand-over; the rest is the copy.
  EXPECT_EQ(std::vector<unsigned char>(records[0].bytes.begin(), records[0].bytes.begin() + 604),
            std::vector<unsigned char>(copy.begin(), copy.begin() + 604));
}

// ASan's leak check at exit is the judge here: the threshold tables live in
// the generic layer between the host base and the device class, so a
// destructor chain cut short leaves their nodes behind.
TEST_F(PluginProvider, DeviceIsDestroyedThroughTheInterfaceBase) {
  ProviderList list = providers();
  ASSERT_EQ(list.size(), 1u);
  VDeviceInterface* device = list[0]->create();
  ASSERT_NE(device, nullptr);
  list.clear();

  auto* configurable = static_cast<SMDVDevice*>(device);
  Json::Value config = modeConfig("5");
  Json::Value& signal = config["thresholdSetting"]["battery"];
  signal["ID"] = "0418101001";
  signal["SignalName"] = "battery_temperature_of_string_one";
  for (const char* limit : {"Up", "Up2", "Low", "Low2"}) {
    signal[std::string(limit) + "Value"] = "45";
    signal[std::string(limit) + "ReconverValue"] = "43";
    signal[std::string(limit) + "AlarmLevel"] = "2";
  }
  auto host = std::make_shared<smd::testing::RecordingController>();
  ASSERT_TRUE(configurable->Init(host, 9, config));
  int configured = -1;
  {
    LogCapture log;
    configured = configurable->InitSetting(config);
  }
  EXPECT_EQ(configured, 1);

  delete device;
}

}  // namespace
