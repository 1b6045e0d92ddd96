// What the dynamic linker can see of q816_305c2.so, read from the file's
// ELF dynamic symbol table and dynamic section: what it exports and which
// libraries it needs.
#include <elf.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "smdhost/framework/version.h"
#include "smdhost/runtime/elf_dynamic.h"
#include "tests/support/elf_symbols.h"

namespace {

using q816test::DynamicSymbol;
using q816test::ElfImage;
using q816test::exported;
using q816test::readElf;

TEST(PluginExports, DynamicSymbolTableExportsGetProvidersAlone) {
  const ElfImage image = readElf(Q816_PLUGIN_PATH);

  EXPECT_EQ(exported(image), std::vector<std::string>{"get_providers"});
  for (const DynamicSymbol& symbol : image.dynamicSymbols) {
    if (symbol.name == "get_providers" && symbol.defined) {
      EXPECT_EQ(symbol.type, unsigned{STT_FUNC});
    }
  }
  // The library's needs are imports the loader resolves (libstdc++, the host
  // library); there must be some, or the reader saw no table at all.
  EXPECT_GT(image.dynamicSymbols.size(), 1u);
}

// qemu-arm answers /proc/self/exe with the emulated program, so under
// emulation this compares the armhf library with the armhf test.
TEST(PluginExports, LibraryIsBuiltForTheTestsOwnTarget) {
  const ElfImage library = readElf(Q816_PLUGIN_PATH);
  const ElfImage self = readElf("/proc/self/exe");

  EXPECT_EQ(library.ident[EI_CLASS], sizeof(void*) == 4 ? ELFCLASS32 : ELFCLASS64);
  EXPECT_EQ(library.ident[EI_CLASS], self.ident[EI_CLASS]);
  EXPECT_EQ(library.ident[EI_DATA], self.ident[EI_DATA]);
  EXPECT_EQ(library.machine, self.machine);
#if defined(__arm__)
  EXPECT_EQ(library.machine, EM_ARM);
  EXPECT_EQ(sizeof(void*), 4u);
  EXPECT_EQ(sizeof(long), 4u);
#endif
}

// A unit carries the framework library, JsonCpp and the C and C++ runtimes
// for the plug-in; nothing of the reference host (SQLite, libdl) may creep
// in through the libraries it links.
TEST(PluginExports, NeedsOnlyTheFrameworkJsonCppAndTheCAndCxxRuntimes) {
  const std::vector<std::string> needed = smd::runtime::readElfDynamic(Q816_PLUGIN_PATH).needed;
  const std::string framework =
      "libsmdframework.so." + std::to_string(smd::framework::kAbiMajor);
  const std::vector<std::string> allowed = {framework,      "libstdc++.so.6", "libm.so.6",
                                            "libgcc_s.so.1", "libc.so.6"};
  // Sanitized builds add their runtimes.
  const std::vector<std::string> sanitizerPrefixes = {"libasan.so.", "libubsan.so.", "libtsan.so."};

  std::string all;
  for (const std::string& name : needed) all += name + " ";
  for (const std::string& name : needed) {
    bool ok = std::find(allowed.begin(), allowed.end(), name) != allowed.end() ||
              name.rfind("libjsoncpp.so.", 0) == 0;
#ifdef Q816_SANITIZED_BUILD
    for (const std::string& prefix : sanitizerPrefixes) ok = ok || name.rfind(prefix, 0) == 0;
#else
    (void)sanitizerPrefixes;
#endif
    EXPECT_TRUE(ok) << name << " is needed: " << all;
  }
  for (const std::string& name : {framework, std::string("libc.so.6")}) {
    EXPECT_NE(std::find(needed.begin(), needed.end(), name), needed.end())
        << name << " is not needed: " << all;
  }
}

}  // namespace
