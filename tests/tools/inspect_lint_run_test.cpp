// q816-inspect lint as a whole: the rule file a device would take from its
// working directory, the exit statuses, and the example files shipped with
// the project, which must come out clean.
#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/tools/inspect_test_files.h"
#include "tools/inspect/lint_command.h"
#include "tools/inspect/rule_file_search.h"

namespace {

using inspect_test::ScratchDir;

// Gives no finding: the signal id has nine characters, the [AI] value has its comma and the alarm
// name is a known one. Tests that expect status 0 use it, and so do tests where any finding must
// come from somewhere else.
constexpr const char* kGoodRules = "[AI]\nvoltA=100101001,A相电压\n[ALARM]\n门禁告警=100301001\n";
constexpr const char* kBadRules = "[AI]\nvoltA=100101001,A相电压\n[ALARM]\n门禁告警\xE3\x80\x80=1\n";

struct Outcome {
  int status;
  std::string out;
  std::string err;
};

Outcome lint(const q816inspect::LintOptions& options) {
  std::ostringstream out;
  std::ostringstream err;
  const int status = q816inspect::runLint(options, out, err);
  return Outcome{status, out.str(), err.str()};
}

// Names neither rule files nor configs, so what gets linted depends on the search below `dir` for
// this data id.
Outcome lintWorkdir(const std::string& dir, std::uint32_t dataId) {
  q816inspect::LintOptions options;
  options.workdir = dir;
  options.dataId = dataId;
  return lint(options);
}

TEST(RuleFileSearch, EightCandidatesInTheDevicesOrder) {
  const std::array<std::string, 8> want = {
      "./ini/7.yaml",        "./ini/7.ini",        "./ini/q816_305c2.yaml",
      "./ini/q816_305c2.ini", "./ini/tessan/7.yaml", "./ini/tessan/7.ini",
      "./ini/tessan/q816_305c2.yaml", "./ini/tessan/q816_305c2.ini"};
  EXPECT_EQ(q816inspect::ruleFileCandidates(7), want);
  // Data id -1 is written as its unsigned 32-bit pattern.
  EXPECT_EQ(q816inspect::ruleFileCandidates(static_cast<std::uint32_t>(-1))[0],
            "./ini/4294967295.yaml");
  // Index 1 is the ".ini" twin of the first candidate. Data id 0 is written out like any other
  // number, not treated as unset.
  EXPECT_EQ(q816inspect::ruleFileCandidates(0)[1], "./ini/0.ini");
}

TEST(RuleFileSearch, YamlShadowsALaterIni) {
  ScratchDir dir;
  dir.write("ini/7.yaml", "AI: {}\n");
  dir.write("ini/q816_305c2.ini", kBadRules);  // never read, so its fault is not reported
  const Outcome run = lintWorkdir(dir.path(), 7);
  EXPECT_EQ(run.status, 1);
  // Compares the whole output, so a second finding, such as one about the bad alarm name in the
  // ".ini", would fail here.
  EXPECT_EQ(run.out, dir.path() +
                         "/ini/7.yaml: shadows ./ini/q816_305c2.ini: the device with data id 7 "
                         "takes this \".yaml\" first and never reads it, so it loads no rules\n");
}

TEST(RuleFileSearch, YamlAloneLoadsNothing) {
  ScratchDir dir;
  dir.write("ini/tessan/7.yaml", "AI: {}\n");
  const Outcome run = lintWorkdir(dir.path(), 7);
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.out.find("/ini/tessan/7.yaml: the device with data id 7 takes this \".yaml\" as "
                         "its rule file but never reads it"),
            std::string::npos)
      << run.out;
}

TEST(RuleFileSearch, IniBeforeYamlIsReadAndChecked) {
  ScratchDir dir;
  dir.write("ini/7.ini", kBadRules);
  // Third in the search order, behind 7.ini in second place, so it is neither taken nor reported
  // as shadowing.
  dir.write("ini/q816_305c2.yaml", "ignored\n");
  const Outcome run = lintWorkdir(dir.path(), 7);
  EXPECT_EQ(run.status, 1);
  // rfind with position 0 can match only at the very start, so 0 means the output begins with this
  // text. The 4 is the line of the alarm entry in kBadRules.
  EXPECT_EQ(run.out.rfind(dir.path() + "/ini/7.ini:4: [ALARM] \"门禁告警\\u3000\": not one of", 0),
            0u)
      << run.out;
}

TEST(RuleFileSearch, LastCandidateFoundAndClean) {
  ScratchDir dir;
  // The eighth candidate, so the search has to miss seven times before it gets here.
  dir.write("ini/tessan/q816_305c2.ini", kGoodRules);
  // If lint read whatever lies in the folder instead of the candidates for data id 7, the bad
  // alarm name in here would turn the status into 1.
  dir.write("ini/tessan/8.ini", kBadRules);  // another device's file
  const Outcome run = lintWorkdir(dir.path(), 7);
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_EQ(run.out, "");
}

TEST(RuleFileSearch, DirectoryNamedLikeACandidateIsTaken) {
  ScratchDir dir;
  // The search goes by the name being there, not by its being a file. The good file below comes
  // later in the order and must not be used as a fallback.
  dir.mkdir("ini/7.ini");
  dir.write("ini/q816_305c2.ini", kGoodRules);
  const Outcome run = lintWorkdir(dir.path(), 7);
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.out.find("/ini/7.ini: the device with data id 7 takes this as its rule file, but "
                         "it is not a regular file"),
            std::string::npos)
      << run.out;
}

TEST(RuleFileSearch, NothingFound) {
  ScratchDir dir;
  dir.write("ini/8.ini", kGoodRules);
  const Outcome run = lintWorkdir(dir.path(), 7);
  EXPECT_EQ(run.status, 1);
  // Checks the start of the candidate list here and its end below; the full order is pinned by the
  // candidate test above.
  EXPECT_NE(run.out.find(": no rule file for the device with data id 7: none of ./ini/7.yaml, "),
            std::string::npos);
  EXPECT_NE(run.out.find("./ini/tessan/q816_305c2.ini exists; the device logs \"b ini not found\" "
                         "and loads no rules\n"),
            std::string::npos)
      << run.out;
}

TEST(RuleFileSearch, SiteFileChecksItsDevicesWorkdir) {
  ScratchDir dir;
  // "../run" is resolved against the folder of the site file, not the current directory:
  // site/../run becomes run, and the expected finding shows the path already shortened. Device 8
  // has no rule file there, yet the output holds no finding for it, so with b_mode "5" none is
  // asked for.
  const std::string site = dir.write("site/site.json", R"({"workdir": "../run", "devices": [
    {"dataId": 7, "type": "q816_305c2", "config": {"appSetting": {"b_mode": "1"}}},
    {"dataId": 8, "type": "q816_305c2", "config": {"appSetting": {"b_mode": "5"}}}]})");
  dir.write("run/ini/7.yaml", "AI: {}\n");
  // Good in itself; the finding is about its never being reached behind 7.yaml.
  dir.write("run/ini/7.ini", kGoodRules);
  q816inspect::LintOptions options;
  options.configs = {site};
  const Outcome run = lint(options);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, dir.path() + "/run/ini/7.yaml: shadows ./ini/7.ini: the device with data id 7 "
                                  "takes this \".yaml\" first and never reads it, so it loads no "
                                  "rules\n");
}

// The [AI] keys of a mode-1 device's rule file must be signals the host
// decodes; the finding is on the site file, at the device.
TEST(RuleFileSearch, SiteFileChecksTheRuleFilesSignals) {
  ScratchDir dir;
  // The device decodes voltB alone, while kGoodRules judges voltA. It stands on the second line of
  // the JSON text, hence ":2:" in the finding.
  const std::string site = dir.write("site/site.json", R"({"workdir": "../run", "devices": [
    {"dataId": 7, "type": "q816_305c2",
     "signals": {"voltB": {"offset": 8, "type": "f32le"}}}]})");
  const std::string rules = dir.write("run/ini/7.ini", kGoodRules);
  q816inspect::LintOptions options;
  options.configs = {site};
  const Outcome run = lint(options);
  EXPECT_EQ(run.status, 1);
  // The rule file is named at the end because the position in front belongs to the site file.
  // voltB is offered as it is one character away from voltA.
  EXPECT_EQ(run.out, site + ":2: devices[0]: [AI] \"voltA\" has no \"signals\" entry, so the "
                            "device never judges it; did you mean \"voltB\"? (rule file " +
                            rules + ")\n");
}

TEST(LintRun, ExitStatusZeroOneTwo) {
  ScratchDir dir;
  q816inspect::LintOptions clean;
  clean.ruleFiles = {dir.write("good.ini", kGoodRules)};
  // A number here and the string "1" in the site file above: both spellings of b_mode pass without
  // a finding.
  clean.configs = {dir.write("good.json", R"({"appSetting": {"b_mode": 1}})")};
  const Outcome ok = lint(clean);
  EXPECT_EQ(ok.status, 0);
  EXPECT_EQ(ok.out + ok.err, "");

  // Starts from the clean inputs, so whatever is reported from here on comes from the files added.
  q816inspect::LintOptions findings = clean;
  findings.ruleFiles.push_back(dir.write("bad.ini", kBadRules));
  const Outcome bad = lint(findings);
  EXPECT_EQ(bad.status, 1);
  // Each finding ends in one newline, so counting newlines counts findings.
  EXPECT_EQ(std::count(bad.out.begin(), bad.out.end(), '\n'), 1) << bad.out;
  EXPECT_EQ(bad.err, "");

  // Unreadable input wins over findings, and the others are still checked.
  q816inspect::LintOptions unreadable = findings;
  // Two kinds of unreadable input, a missing config and a directory given as a rule file. The
  // config is added first, but the expected errors list the rule file first, so the order on
  // stderr is rule files, then configs.
  unreadable.configs.push_back(dir.path() + "/missing.json");
  unreadable.ruleFiles.push_back(dir.path());
  const Outcome broken = lint(unreadable);
  EXPECT_EQ(broken.status, 2);
  // The finding from bad.ini is still printed, unchanged; unreadable inputs go to stderr alone.
  EXPECT_EQ(broken.out, bad.out);
  EXPECT_EQ(broken.err, "q816-inspect: " + dir.path() + ": cannot read: is a directory\n" +
                            "q816-inspect: " + dir.path() +
                            "/missing.json: cannot read: No such file or directory\n");

  // A workdir that does not exist is unreadable input, status 2, whereas an existing one without a
  // rule file is a finding, status 1.
  EXPECT_EQ(lintWorkdir(dir.path() + "/nowhere", 7).status, 2);
}

std::vector<std::string> examples(const std::string& folder, const std::string& prefix,
                                  const std::string& suffix) {
  std::vector<std::string> paths;
  std::error_code error;
  // With an error code the constructor does not throw on a missing folder but gives an end
  // iterator, so the list comes back empty and the caller can skip.
  for (const auto& entry : std::filesystem::directory_iterator(
           std::filesystem::path(Q816_SOURCE_DIR) / folder, error)) {
    const std::string name = entry.path().filename().string();
    // The strict size test asks for at least one character between prefix and suffix, so
    // "site-.json" (10 = 5 + 5) is left out. It also has to come first: for a name shorter than
    // the suffix, the subtraction below would wrap around.
    if (name.size() > prefix.size() + suffix.size() && name.compare(0, prefix.size(), prefix) == 0 &&
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
      paths.push_back(entry.path().string());
    }
  }
  // Directory order is unspecified; sorting keeps the order of findings the same from run to run.
  std::sort(paths.begin(), paths.end());
  return paths;
}

TEST(LintExamples, ShippedRuleFilesAndSitesAreClean) {
  q816inspect::LintOptions options;
  options.ruleFiles = examples("examples/ini", "", ".ini");
  options.configs = examples("examples", "site-", ".json");
  // Skips only when both kinds are absent. With one of them there, lint runs on that one.
  if (options.ruleFiles.empty() && options.configs.empty()) {
    GTEST_SKIP() << "no examples/ini/*.ini or examples/site-*.json in this tree yet";
  }
  const Outcome run = lint(options);
  // Both streams are shown because status 1 explains itself on stdout and status 2 on stderr.
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(run.out, "");
}

}  // namespace
