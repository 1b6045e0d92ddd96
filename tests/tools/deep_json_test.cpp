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

// A reader made once reads each text as a new reader would, whatever the
// text before left in it: a refusal midway, the depth limit, comments.
TEST(DeepJson, AReaderMadeOnceReadsEachTextAfreshAfterAnyOther) {
  Json::CharReaderBuilder settings;
  settings["rejectDupKeys"] = true;
  settings["failIfExtra"] = true;
  q816tools::JsonTextReader reader(settings);
  const std::string texts[] = {
      "{\"a\": [1, {\"b\": 2}], // after\n \"c\": 3}",
      "{\"a\": [1, {\"b\": ",
      nested("a", 2000),
      "{\"a\": 1, \"a\": 2}",
      "/* before */ {\"d\": [true, null]} /* after */",
      "[1, 2] 3",
      "{\"a\": [1, {\"b\": 2}], // after\n \"c\": 3}",
  };
  for (const std::string& text : texts) {
    Json::Value once, fresh;
    const q816tools::JsonParse byOnce = reader.parse(text, once);
    const q816tools::JsonParse byFresh = q816tools::parseJsonText(settings, text, fresh);
    EXPECT_EQ(byOnce.ok, byFresh.ok) << text;
    EXPECT_EQ(byOnce.tooDeep, byFresh.tooDeep) << text;
    EXPECT_EQ(byOnce.errors, byFresh.errors) << text;
    EXPECT_EQ(once.toStyledString(), fresh.toStyledString()) << text;
  }
}

}  // namespace
