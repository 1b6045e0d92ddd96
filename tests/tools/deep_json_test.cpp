// Every JSON text the tools read is refused past its stated depth with one
// clear line, never by an exception out of the JSON library; a text at the
// depth limit is still read.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tools/inspect/config_lint.h"
#include "tools/json_text.h"
#include "tools/sim/scenario.h"
#include "tools/smd_host/site_config.h"

namespace {

// `levels` nested arrays as the value of `member` of an object: the object
// itself is one level more.
std::string nested(const std::string& member, int levels) {
  return "{\"" + member + "\": " + std::string(levels, '[') + std::string(levels, ']') + "}";
}

// The refusal a reader gave, or "" when it read the text as JSON (it may
// still refuse it for what it holds).
struct Reader {
  const char* name;
  const char* member;  // where the nesting goes
  std::function<std::string(const std::string&)> read;
};

const std::vector<Reader>& readers() {
  static const std::vector<Reader> list = {
      {"site configuration", "devices",
       [](const std::string& text) {
         smdhost::SiteConfig site;
         std::string error;
         smdhost::parseSiteConfig(text, "site.json", "/tmp", site, error);
         return error;
       }},
      {"configuration lint", "devices",
       [](const std::string& text) {
         std::string all;
         for (const auto& finding : q816inspect::lintConfigText("site.json", text)) {
           all += finding.message + "\n";
         }
         return all;
       }},
      {"scenario", "rounds",
       [](const std::string& text) {
         try {
           q816sim::parseScenario(text, "deep.json");
         } catch (const q816sim::ScenarioError& error) {
           return std::string(error.what());
         }
         return std::string();
       }},
  };
  return list;
}

TEST(DeepJson, RefusedPastTheLimitWithOneLine) {
  const std::string refusal = "nested deeper than 64 levels";
  for (const Reader& reader : readers()) {
    for (int levels : {q816tools::kMaxJsonDepth, 2000}) {
      std::string said;
      ASSERT_NO_THROW(said = reader.read(nested(reader.member, levels))) << reader.name;
      EXPECT_NE(said.find(refusal), std::string::npos) << reader.name << " at " << levels << ": "
                                                       << said;
      std::string line = said;
      if (!line.empty() && line.back() == '\n') line.pop_back();
      EXPECT_EQ(line.find('\n'), std::string::npos) << reader.name << ": not one line: " << said;
    }
    // Above, the object and 64 arrays: 65 levels. The object and 63 arrays
    // are 64 levels, still JSON to read.
    const std::string said = reader.read(nested(reader.member, q816tools::kMaxJsonDepth - 1));
    EXPECT_EQ(said.find("nested deeper"), std::string::npos) << reader.name << ": " << said;
  }
}

}  // namespace
