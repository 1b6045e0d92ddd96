// q816-inspect lint on rule files: each bad file with the one finding it
// must give, and files the device reads without trouble left clean. Every
// file is also handed to Boost's INI reader, the one the device runs, so the
// line checks and the device agree on what is rejected, and where.
#include <sstream>
#include <string>
#include <vector>

#include <boost/property_tree/ini_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <gtest/gtest.h>

#include "tests/tools/finding_match.h"

#include "tools/inspect/rule_file_lint.h"
#include "tools/inspect/text_util.h"

namespace {

using q816inspect::Finding;

using inspecttest::describe;
using inspecttest::hasFinding;

// 0 when Boost's reader takes the file, else the line it stops at.
int readerRejectsAt(const std::string& text) {
  std::istringstream in(text);
  boost::property_tree::ptree tree;
  try {
    // The tree is thrown away; what matters is whether parsing gets to the end of the text.
    boost::property_tree::ini_parser::read_ini(in, tree);
  } catch (const boost::property_tree::ini_parser_error& e) {
    return static_cast<int>(e.line());
  }
  return 0;
}

struct BadFile {
  const char* name;
  const char* text;
  int line;             // 0: the file as a whole
  const char* key;
  const char* message;  // contained in the finding's message
  // Above 1 where one fault brings further findings with it, as with the byte-order mark, which
  // gives 4. The row's own message is looked for among them.
  std::size_t count;    // findings for the whole file
  int rejectedAt;       // line at which the device's reader gives up, 0: never
};

// Lines are counted by the "\n" in the text. In DuplicateKeyAfterTrim, [AI] is 1, voltA 2, [ALARM]
// 3, the first alarm 4 and the repeat 5; the repeat matches only once the ASCII blanks around it
// are trimmed, and the reader stops there too. The row with 模块5故障 is one character away from
// several module names at once, and the suggestion must be the earliest of them, 模块1故障.
const BadFile kBadFiles[] = {
    {"MissingAi", "[ALARM]\n门禁告警=100301001\n", 0, "[AI]",
     "missing section [AI]; the device stops with an error before it stores anything", 1, 0},
    {"MissingAlarm", "[AI]\nvoltA=100101001,A相电压\n", 0, "[ALARM]",
     "missing section [ALARM]; the device stores [AI], then stops with an error", 1, 0},
    {"EmptyAiIsDropped", "[AI]\n[ALARM]\n门禁告警=100301001\n", 1, "[AI]",
     "section has no entries; the INI reader drops an empty section, so the device finds no [AI]",
     1, 0},
    {"SectionCase", "[ai]\nvoltA=100101001,x\n[ALARM]\n门禁告警=100301001\n", 0, "[AI]",
     "(there is [ai] at line 1; section names must match exactly)", 1, 0},
    {"SectionWithHiddenBlank",
     "[AI]\nvoltA=100101001,x\n[ALARM\xE3\x80\x80]\n门禁告警=100301001\n", 0, "[ALARM]",
     "missing section [ALARM]; the device stores [AI], then stops with an error; no alarm is "
     "reported (there is [ALARM\\u3000] at line 3; section names must match exactly)",
     1, 0},
    {"AlarmNameIdeographicBlank",
     "[AI]\nvoltA=100101001,x\n[ALARM]\n门禁告警\xE3\x80\x80=100301001\n", 4,
     "[ALARM] \"门禁告警\\u3000\"",
     "not one of the forty alarm names, so the device never reports it; nearest is \"门禁告警\" "
     "(1 character apart)",
     1, 0},
    {"AlarmNameNoBreakSpaceInside",
     "[AI]\nvoltA=100101001,x\n[ALARM]\n门禁\xC2\xA0告警=100301001\n", 4,
     "[ALARM] \"门禁\\u00A0告警\"", "nearest is \"门禁告警\" (1 character apart)", 1, 0},
    {"AlarmNameTypoTiesToEarlierRow", "[AI]\nvoltA=100101001,x\n[ALARM]\n模块5故障=100301001\n", 4,
     "[ALARM] \"模块5故障\"", "nearest is \"模块1故障\" (1 character apart)", 1, 0},
    {"AlarmEmptyId", "[AI]\nvoltA=100101001,x\n[ALARM]\n门禁告警=,door\n", 4,
     "[ALARM] \"门禁告警\"", "empty signal id; the device does not report this alarm", 1, 0},
    {"AiIdOfEight", "[AI]\nvoltA=10010100,A相电压\n[ALARM]\n门禁告警=100301001\n", 2,
     "[AI] \"voltA\"",
     "signal id \"10010100\" has 8 characters; the derived id replaces the 4th and the 9th, so "
     "it needs at least 9",
     1, 0},
    {"AiEmptyId", "[AI]\nvoltA=,A相电压\n[ALARM]\n门禁告警=100301001\n", 2, "[AI] \"voltA\"",
     "signal id \"\" has 0 characters", 1, 0},
    {"AiWithoutComma", "[AI]\nvoltA=100101001\n[ALARM]\n门禁告警=100301001\n", 2, "[AI] \"voltA\"",
     "value \"100101001\" has no \",\"; the device takes it whole as both signal id and signal "
     "name",
     1, 0},
    {"DuplicateKey", "[AI]\nvoltA=100101001,x\nvoltA=100101002,y\n[ALARM]\n门禁告警=100301001\n",
     3, "[AI] \"voltA\"",
     "appears again in its section (first at line 2); the device's INI reader rejects the whole "
     "file",
     1, 3},
    {"DuplicateKeyAfterTrim", "[AI]\nvoltA=100101001,x\n[ALARM]\n门禁告警=1003010011\n 门禁告警 =2\n",
     5, "[ALARM] \"门禁告警\"", "appears again in its section (first at line 4)", 1, 5},
    {"DuplicateSection", "[AI]\nvoltA=100101001,x\n[ALARM]\n门禁告警=100301001\n[AI]\nb=100101002,y\n",
     5, "[AI]", "section appears again (first at line 1); the device's INI reader rejects", 1, 5},
    {"LineWithoutEquals", "[AI]\nvoltA 100101001\n[ALARM]\n门禁告警=100301001\n", 2, "",
     "no \"=\" in a line that is neither a section nor a comment; the device's INI reader "
     "rejects the whole file",
     1, 2},
    {"KeyMissing", "[AI]\nvoltA=100101001,x\n[ALARM]\n=100301001\n", 4, "",
     "no key before \"=\"", 1, 4},
    {"UnclosedSection", "[AI]\nvoltA=100101001,x\n[ALARM]\n门禁告警=100301001\n[notes\n", 5, "",
     "\"[\" without \"]\"; the device's INI reader rejects the whole file", 1, 5},
    {"EntryBeforeFirstSection", "mode=1\n[AI]\nvoltA=100101001,x\n[ALARM]\n门禁告警=100301001\n", 1,
     "\"mode\"", "entry before the first section; the device ignores it", 1, 0},
    {"SectionNamedLikeEarlierEntry", "AI=1\n[AI]\nvoltA=100101001,x\n[ALARM]\n门禁告警=1003010011\n",
     2, "[AI]", "name of an entry before the first section appears again (first at line 1)", 3, 2},
    // The mark glues onto "[AI]", which is then no section header.
    {"ByteOrderMark", "\xEF\xBB\xBF[AI]\nvoltA=100101001,x\n[ALARM]\n门禁告警=100301001\n", 1, "",
     "the file starts with a UTF-8 byte-order mark", 4, 1},
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of BadFile.
// Without it, a failure would show the parameter as raw bytes.
void PrintTo(const BadFile& c, std::ostream* os) { *os << c.name; }

class RuleFileFinding : public ::testing::TestWithParam<BadFile> {};

TEST_P(RuleFileFinding, GivesItsFinding) {
  const BadFile& c = GetParam();
  const std::vector<Finding> findings = q816inspect::lintRuleText("rules.ini", c.text);
  // Looks for the expected finding anywhere in the list, so rows with several findings do not
  // depend on their order.
  EXPECT_TRUE(hasFinding(findings, "rules.ini", c.line, c.key, c.message));
  // Catches extra findings, which the search above would let through.
  EXPECT_EQ(findings.size(), c.count) << describe(findings);
  // Ties the linter's claim to the real reader: if a Boost release accepted or refused something
  // differently, this would fail even with the linter unchanged.
  EXPECT_EQ(readerRejectsAt(c.text), c.rejectedAt);
}

INSTANTIATE_TEST_SUITE_P(BadFiles, RuleFileFinding, ::testing::ValuesIn(kBadFiles),
                         [](const ::testing::TestParamInfo<BadFile>& info) {
                           // Becomes part of the test's name, so each row needs a name of its own
                           // made of letters and digits, with no blanks or dashes.
                           return std::string(info.param.name);
                         });

struct GoodFile {
  const char* name;
  const char* text;
};

// Each row holds something that could be mistaken for a fault. SameKeyInTwoSections shows that
// repeats are counted within a section, and Comments that both ";" and "#" start a comment and
// that text after a second comma is allowed.
const GoodFile kGoodFiles[] = {
    {"Plain", "[AI]\nvoltA=100101001,A相电压\n[ALARM]\n门禁告警=100301001\n"},
    // The reader strips ASCII blanks and CR around keys, values and names.
    {"BlanksAndCrlf", "\r\n  [ AI ] \r\n voltA = 100101001,A相电压 \r\n[ALARM]\r\n门禁告警 = 100301001\r\n"},
    {"Comments", "; rules\n# site 7\n[AI]\nvoltA=100101001,A相电压,phase A\n[ALARM]\n"
                 "门禁告警=100301001,front door\n"},
    {"OtherSectionsIgnored", "[AI]\nvoltA=100101001,x\n[NOTES]\nwho=me\n[ALARM]\n水浸告警=100301002\n"},
    // An empty section is dropped, so naming it again later is no repeat.
    {"EmptySectionNamedAgain", "[AI]\n[AI]\nvoltA=100101001,x\n[ALARM]\n门禁告警=100301001\n"},
    {"SameKeyInTwoSections", "[AI]\nx=100101001,x\n[ALARM]\n门禁告警=100301001\n[OTHER]\nx=1\n"},
};

// Needed in addition to the overload for BadFile, as the two structs are unrelated types.
void PrintTo(const GoodFile& c, std::ostream* os) { *os << c.name; }

class RuleFileClean : public ::testing::TestWithParam<GoodFile> {};

TEST_P(RuleFileClean, GivesNoFinding) {
  const std::vector<Finding> findings = q816inspect::lintRuleText("rules.ini", GetParam().text);
  EXPECT_TRUE(findings.empty()) << describe(findings);
  // Guards the table itself: a row the device's reader refuses would not be a good file, even if
  // the linter were silent about it.
  EXPECT_EQ(readerRejectsAt(GetParam().text), 0);
}

INSTANTIATE_TEST_SUITE_P(GoodFiles, RuleFileClean, ::testing::ValuesIn(kGoodFiles),
                         [](const ::testing::TestParamInfo<GoodFile>& info) {
                           return std::string(info.param.name);
                         });

TEST(RuleFileLint, AllFortyNamesAreKnown) {
  // Written out here instead of taken from the linter, so a name lost or misspelled in the
  // linter's own table shows up as a finding. A surplus name over there would not be noticed by
  // this test.
  const char* const names[] = {
      "A相电压告警", "B相电压告警", "C相电压告警", "频率告警", "熔丝开关1告警", "防雷器告警",
      "主开关告警", "交流停电", "油机告警", "A相电流告警", "B相电流告警", "C相电流告警",
      "模块1故障", "模块1通信", "模块2故障", "模块2通信", "模块3故障", "模块3通信",
      "模块4故障", "模块4通信", "直流电压告警", "电池熔丝1告警", "绝缘告警", "电池下电告警",
      "电池温度1告警", "分路1下电告警", "分路1熔丝告警", "分路2下电告警", "分路2熔丝告警",
      "分路3下电告警", "分路3熔丝告警", "分路4下电告警", "分路4熔丝告警", "光伏模块1故障",
      "光伏模块1通信", "环境温度告警", "相对湿度告警", "门禁告警", "烟雾告警", "水浸告警"};
  std::string text = "[AI]\nvoltA=100101001,A相电压\n[ALARM]\n";
  // Counts up so that every alarm gets its own nine-digit id, from 100301001 to 100301040 for the
  // forty names.
  int id = 100301001;
  for (const char* name : names) text += std::string(name) + "=" + std::to_string(id++) + "\n";
  const std::vector<Finding> findings = q816inspect::lintRuleText("rules.ini", text);
  EXPECT_TRUE(findings.empty()) << describe(findings);
}

TEST(RuleFileLint, ReportsEveryProblemNotOnlyTheFirst) {
  const std::string text =
      "[AI]\n"
      "a=1234,x\n"          // 2: short id
      "a=123456789,y\n"     // 3: repeated key
      "[ALARM]\n"
      "门禁告警 =1\n"       // 5: fine, the blank is trimmed
      "烟雾 告警=2\n";      // 6: unknown
  const std::vector<Finding> findings = q816inspect::lintRuleText("r.ini", text);
  // Has to be an ASSERT: the lines below index up to findings[2].
  ASSERT_EQ(findings.size(), 3u) << describe(findings);
  // Pins the printed form, file:line: key: message, and that findings come in line order.
  EXPECT_EQ(q816inspect::formatFinding(findings[0]),
            "r.ini:2: [AI] \"a\": signal id \"1234\" has 4 characters; the derived id replaces the "
            "4th and the 9th, so it needs at least 9");
  EXPECT_EQ(findings[1].line, 3);
  EXPECT_EQ(findings[2].line, 6);
  // The blank inside the name is shown as it is; only one at the edge, where it cannot be seen, is
  // escaped.
  EXPECT_EQ(findings[2].key, "[ALARM] \"烟雾 告警\"");
}

TEST(TextUtil, DistanceCountsCodePointsNotBytes) {
  using q816inspect::editDistance;
  EXPECT_EQ(editDistance("门禁告警", "门禁告警"), 0u);
  EXPECT_EQ(editDistance("门禁告警", "门禁告警\xE3\x80\x80"), 1u);  // three bytes, one character
  // One character dropped from the middle counts once; the characters behind it are not compared
  // out of step.
  EXPECT_EQ(editDistance("门禁告警", "门告警"), 1u);
  // Five characters each, of which three differ: 1 to 2, 故 to 通 and 障 to 信. Counted in bytes, the
  // result would be larger.
  EXPECT_EQ(editDistance("模块1故障", "模块2通信"), 3u);
  // Against an empty string the distance is the length of the other one, here four insertions.
  EXPECT_EQ(editDistance("", "烟雾告警"), 4u);
  EXPECT_EQ(editDistance("ab\xFF", "ab"), 1u);  // a stray byte is one character
}

TEST(TextUtil, QuotedShowsWhatATerminalHides) {
  using q816inspect::visible;
  EXPECT_EQ(visible("门禁告警"), "\"门禁告警\"");
  // The same blank that stays plain inside a name, as in the next check, is escaped at the end,
  // where it would be lost before the closing quote.
  EXPECT_EQ(visible("门禁告警 "), "\"门禁告警\\u0020\"");
  EXPECT_EQ(visible("烟雾 告警"), "\"烟雾 告警\"");
  // The literal is split before "c" because a hex escape takes in every hex digit that follows,
  // and c is one. The bytes E2 80 8B are U+200B, which has no width and is escaped even between
  // other characters.
  EXPECT_EQ(visible("a\tb\xE2\x80\x8B" "c"), "\"a\\u0009b\\u200Bc\"");
  EXPECT_EQ(visible("\xEF\xBB\xBFx"), "\"\\uFEFFx\"");
  EXPECT_EQ(visible("a\xC3"), "\"a\\xC3\"");
  // Quotes inside are escaped, so the outer pair still marks where the text ends.
  EXPECT_EQ(visible("say \"hi\""), "\"say \\\"hi\\\"\"");
}

}  // namespace
