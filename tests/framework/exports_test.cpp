// What libsmdframework.so exports: the public API and nothing else, in the
// version node of its major, under the SONAME of that major. A standard
// library or Boost instantiation that leaked into the table would become
// part of the ABI the baseline check holds the library to.
#include <cxxabi.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "smdhost/framework/version.h"
#include "smdhost/runtime/elf_dynamic.h"
#include "tests/support/elf_symbols.h"

namespace {

std::string demangled(const std::string& name) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> text(
      abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status), std::free);
  return status == 0 && text ? std::string(text.get()) : name;
}

bool startsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

TEST(FrameworkExports, OnlyThePublicApiIsExported) {
  const std::vector<std::string> classes = {"VDeviceInterface", "SMDVDevice", "SMDSPDevice",
                                            "PMBusProtocol"};
  const std::string version = "SMDFRAMEWORK_" + std::to_string(smd::framework::kAbiMajor);
  std::vector<std::string> names;
  for (const std::string& name : q816test::exported(q816test::readElf(SMDHOST_LIBRARY_PATH))) {
    names.push_back(demangled(name));
  }
  ASSERT_FALSE(names.empty());

  bool sawStreamDecoder = false;
  for (const std::string& name : names) {
    bool api = name == version  // the version node's own symbol
               || startsWith(name, "smd::framework::") || startsWith(name, "get_ttime(");
    for (const std::string& cls : classes) {
      api = api || startsWith(name, cls + "::") || name == "typeinfo for " + cls ||
            name == "typeinfo name for " + cls || name == "vtable for " + cls;
    }
    EXPECT_TRUE(api) << "exported, but no part of the API: " << name;
    sawStreamDecoder = sawStreamDecoder || startsWith(name, "smd::framework::frame::StreamDecoder::");
  }
  EXPECT_TRUE(sawStreamDecoder);
  // A private helper of an exported class stays inside.
  for (const std::string& name : names) {
    EXPECT_FALSE(startsWith(name, "PMBusProtocol::failExchange")) << name;
  }
}

TEST(FrameworkExports, SonameCarriesTheMajorOfTheHeaders) {
  const auto dynamic = smd::runtime::readElfDynamic(SMDHOST_LIBRARY_PATH);
  EXPECT_EQ(dynamic.soname, "libsmdframework.so." + std::to_string(smd::framework::kAbiMajor));
  // Nothing of the reference host's runtime.
  for (const std::string& name : dynamic.needed) {
    EXPECT_EQ(name.find("sqlite"), std::string::npos) << name;
    EXPECT_NE(name, "libdl.so.2");
  }
}

}  // namespace
