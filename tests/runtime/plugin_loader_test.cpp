// Loading a plug-in: the real q816_305c2.so, a library that is no plug-in,
// a plug-in built against another framework major, and a path with nothing
// behind it.
#include "smdhost/runtime/plugin_loader.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "smdhost/framework/vdevice.h"

namespace {

using smd::runtime::Plugin;
using smd::runtime::PluginError;

std::string failureOf(const std::string& path) {
  try {
    Plugin::load(path);
  } catch (const PluginError& error) {
    return error.what();
  }
  return "";
}

TEST(PluginLoaderTest, FailuresNameThePath) {
  const std::string missing = failureOf("/nonexistent/q816_305c2.so");
  EXPECT_EQ(missing.rfind("cannot load plug-in '/nonexistent/q816_305c2.so': ", 0), 0u) << missing;
  const std::string notPlugin = failureOf(SMDHOST_LIBRARY_PATH);
  EXPECT_EQ(
      notPlugin.rfind(
          std::string("plug-in '") + SMDHOST_LIBRARY_PATH + "' does not export get_providers: ", 0),
      0u)
      << notPlugin;
}

// The fixture plug-in needs libsmdframework.so.2, which sits next to it (and
// would load): the refusal comes from its dynamic section, before dlopen.
TEST(PluginLoaderTest, RefusesAPluginOfAnotherFrameworkMajorBeforeLoadingIt) {
  ::unsetenv("SMD_OTHER_MAJOR_PLUGIN_RAN");
  const std::string path = OTHER_MAJOR_PLUGIN_PATH;

  EXPECT_EQ(failureOf(path), "plug-in '" + path +
                                 "' needs framework major 2 (libsmdframework.so.2); this host has "
                                 "framework major 1 (libsmdframework.so.1)");
  EXPECT_THROW(Plugin::checkFrameworkMajor(path), PluginError);
  EXPECT_EQ(std::getenv("SMD_OTHER_MAJOR_PLUGIN_RAN"), nullptr) << "the plug-in's code ran";
}

TEST(PluginLoaderTest, FrameworkCheckPassesThisMajorAndLibrariesWithoutTheFramework) {
  EXPECT_NO_THROW(Plugin::checkFrameworkMajor(Q816_PLUGIN_PATH));
  // The framework library itself needs no framework library.
  EXPECT_NO_THROW(Plugin::checkFrameworkMajor(SMDHOST_LIBRARY_PATH));
  // Not readable as ELF: left to dlopen, which names the problem.
  EXPECT_NO_THROW(Plugin::checkFrameworkMajor("/nonexistent/q816_305c2.so"));
}

TEST(PluginLoaderTest, MakesDevicesOfTheProvidersType) {
  const auto plugin = Plugin::load(Q816_PLUGIN_PATH);
  ASSERT_EQ(plugin->providers().size(), 1u);
  EXPECT_EQ(plugin->path(), Q816_PLUGIN_PATH);
  EXPECT_FALSE(plugin->createDevice("q816_305c3"));
  const auto device = plugin->createDevice("q816_305c2");
  ASSERT_TRUE(device);
  EXPECT_EQ(device->DeviceType(), "q816_305c2");
}

// The device's code lives in the library: it must stay loaded for as long
// as the device does, whoever drops the Plugin first.
TEST(PluginLoaderTest, ADeviceKeepsItsLibraryLoaded) {
  std::shared_ptr<SMDVDevice> device;
  {
    auto plugin = Plugin::load(Q816_PLUGIN_PATH);
    device = plugin->createDevice("q816_305c2");
  }
  ASSERT_TRUE(device);
  EXPECT_EQ(device->DeviceType(), "q816_305c2");  // a virtual call into the library
  device.reset();                                 // its destructor too
}

}  // namespace
