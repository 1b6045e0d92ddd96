// Reading a shared object's dynamic section: the built libraries, whose
// names and needs the build fixes, and files that are no ELF file.
#include "smdhost/runtime/elf_dynamic.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using smd::runtime::ElfError;
using smd::runtime::frameworkMajorOf;
using smd::runtime::readElfDynamic;

// Compares what the dynamic section reader returns with fixed names, for libraries that the build
// has made, and then makes it fail. Damaged or foreign bytes go one after another through a single
// temporary file, and each must raise ElfError. The last test skips ELF files and hands lists of
// needed names straight to frameworkMajorOf.
bool contains(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

TEST(ElfDynamicTest, ReadsSonameAndNeededOfTheBuiltLibraries) {
  const auto framework = readElfDynamic(SMDHOST_LIBRARY_PATH);
  EXPECT_EQ(framework.soname, "libsmdframework.so.1");
  EXPECT_TRUE(contains(framework.needed, "libc.so.6"));
  // The framework library does not list itself among its needs, so no major is found and the
  // answer is -1.
  EXPECT_EQ(frameworkMajorOf(framework.needed), -1);

  const auto plugin = readElfDynamic(Q816_PLUGIN_PATH);
  EXPECT_EQ(plugin.soname, "");  // a module, linked without one
  EXPECT_TRUE(contains(plugin.needed, "libsmdframework.so.1"));
  EXPECT_EQ(frameworkMajorOf(plugin.needed), 1);

  const auto other = readElfDynamic(OTHER_MAJOR_PLUGIN_PATH);
  EXPECT_TRUE(contains(other.needed, "libsmdframework.so.2"));
  EXPECT_EQ(frameworkMajorOf(other.needed), 2);
}

class ElfDynamicFileTest : public ::testing::Test {
 protected:
  void TearDown() override { std::remove(path_.c_str()); }

  const std::string& write(const std::string& bytes) {
    // The temporary stream is destroyed at the end of this statement, so the bytes are flushed and
    // the file closed before a reader gets the path. Opening truncates, so a short case keeps
    // nothing of a longer one before it.
    std::ofstream(path_, std::ios::binary) << bytes;
    return path_;
  }

  std::string path_ = ::testing::TempDir() + "elf_dynamic_test.bin";
};

TEST_F(ElfDynamicFileTest, RefusesWhatIsNoWellFormedElfFileNamingThePath) {
  std::ifstream real(Q816_PLUGIN_PATH, std::ios::binary);
  // The extra parentheses keep this from being parsed as a function declaration.
  const std::string image((std::istreambuf_iterator<char>(real)), std::istreambuf_iterator<char>());
  // An unreadable plugin would give an empty image, and both cuts below would then only repeat the
  // empty case.
  ASSERT_GT(image.size(), 64u);

  const struct {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"text", "#!/bin/sh\necho not a library\n"},
      {"ELF magic alone", "\x7f" "ELF"},
      {"header cut short", image.substr(0, 40)},
      {"section headers cut off", image.substr(0, image.size() / 2)},
  };
  for (const auto& c : cases) {
    const std::string& path = write(c.bytes);
    try {
      readElfDynamic(path);
      // Not fatal, so the remaining cases still run.
      ADD_FAILURE() << c.what << ": read without an error";
    } catch (const ElfError& error) {
      EXPECT_NE(std::string(error.what()).find(path), std::string::npos) << c.what << ": " << error.what();
    }
  }
  EXPECT_THROW(readElfDynamic("/nonexistent/library.so"), ElfError);
}

TEST(ElfDynamicTest, FrameworkMajorIsTheNumberAfterTheFrameworksSoname) {
  const struct {
    std::vector<std::string> needed;
    int major;
  } cases[] = {
      {{"libsmdframework.so.1"}, 1},
      {{"libjsoncpp.so.25", "libsmdframework.so.12", "libc.so.6"}, 12},
      {{}, -1},
      {{"libc.so.6"}, -1},
      {{"libsmdframework.so"}, -1},
      {{"libsmdframework.so.1.0.0"}, -1},
      {{"libsmdframework.so.x"}, -1},
      {{"libsmdframeworkx.so.1"}, -1},
      {{"other/libsmdframework.so.1"}, -1},
  };
  for (const auto& c : cases) {
    std::string names;
    for (const auto& n : c.needed) names += n + " ";
    EXPECT_EQ(frameworkMajorOf(c.needed), c.major) << names;
  }
}

}  // namespace
