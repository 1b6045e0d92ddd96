/*
 * Rebuilds the INI reader's view of a rule file line by line, so that each problem is reported
 * with its line instead of stopping at the first. parse() collects sections and entries and notes
 * what the reader would reject; crossCheck() then runs Boost's real reader on the same text if
 * nothing was noted; checkSections() judges the contents against what the device expects. These
 * steps share the parsed file and must run in that order. lintRuleText() drives them and sorts the
 * findings by line, and lintRuleFile() adds reading from disk.
 */
#include "tools/inspect/rule_file_lint.h"

#include <algorithm>
#include <sstream>

#include <boost/property_tree/ini_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "device/alarm_table.h"
#include "tools/inspect/read_file.h"
#include "tools/inspect/text_util.h"

namespace q816inspect {
namespace {

// The device derives a second id by overwriting bytes 3 and 8 of the signal
// id, so anything shorter loses a replacement.
constexpr std::size_t kShortestSignalId = 9;

constexpr const char* kRejected = "; the device's INI reader rejects the whole file";

// The blanks the INI reader trims: isspace in the classic locale.
bool isIniSpace(char c) {
  // Spelled out instead of calling isspace, which depends on the locale and is undefined for
  // negative char values. Bytes of multi-byte characters are thus never trimmed, so a full-width
  // blank stays part of a name and makes it differ.
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string trim(const std::string& text) {
  std::size_t first = 0;
  std::size_t end = text.size();
  while (first < end && isIniSpace(text[first])) ++first;
  while (end > first && isIniSpace(text[end - 1])) --end;
  return text.substr(first, end - first);
}

// Changes ASCII letters only; the bytes of UTF-8 characters pass through untouched.
std::string lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

struct Entry {
  std::string key;
  std::string value;
  int line;
};

// One child of the reader's top level: a section, or an entry written
// before the first section (the reader keeps both in one list, so a section
// may not share a name with such an entry either).
struct Item {
  std::string name;
  int line;
  bool isSection;
  bool duplicate;  // rejected by the reader; kept here for the other checks
  std::vector<Entry> entries;
  bool rejectedLines = false;  // it is not empty, only its entries are broken
};

// The reader's view of the file, rebuilt line by line so that every problem
// gets its line, not only the first.
struct ParsedFile {
  std::vector<Item> items;
  std::vector<Item> dropped;  // sections the reader drops for having no entries
  bool syntaxFound = false;
};

// Holds a reference to the caller's list of findings, so that list must outlive the checker. Call
// parse() first: the other two methods read what it collected.
class RuleFileChecker {
 public:
  RuleFileChecker(const std::string& file, std::vector<Finding>& out) : file_(file), out_(out) {}

  void parse(const std::string& text) {
    // Parsing goes on with the mark in place, as the reader would see it. A first line of mark
    // plus "[AI]" does not begin with "[", so it is handled as an entry and reported for having no
    // "=".
    if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) {
      add(1, "", "the file starts with a UTF-8 byte-order mark; the INI reader takes it as "
                 "part of the first line");
    }
    std::istringstream lines(text);
    std::string raw;
    int lineNo = 0;
    while (std::getline(lines, raw)) {
      ++lineNo;
      // Trimming also removes the carriage return that getline leaves at the end of lines in a
      // CRLF file.
      const std::string line = trim(raw);
      if (line.empty() || line[0] == ';' || line[0] == '#') continue;
      if (line[0] == '[') {
        openSection(line, lineNo);
      } else {
        addEntry(line, lineNo);
      }
    }
    // A section is tested for emptiness when the next one opens; the last one has no successor, so
    // it is tested here.
    dropIfEmpty();
  }

  // Boost's reader is what the device runs; should it refuse a file that the
  // line checks above let through, its own message is reported.
  void crossCheck(const std::string& text) {
    // The reader stops at its first error, and that would repeat a finding already made with a
    // better message.
    if (parsed_.syntaxFound) return;
    std::istringstream stream(text);
    boost::property_tree::ptree tree;
    try {
      boost::property_tree::ini_parser::read_ini(stream, tree);
    } catch (const boost::property_tree::ini_parser_error& error) {
      add(static_cast<int>(error.line()), "", "the INI reader says \"" + error.message() + "\"" +
                                                  kRejected);
    }
  }

  void checkSections() {
    const Item* ai = section("AI");
    const Item* alarm = section("ALARM");
    if (ai == nullptr) {
      missing("AI", "the device stops with an error before it stores anything");
    } else {
      // Goes through the whole list instead of using the section found above, so that a repeated
      // [AI] has its entries checked as well.
      for (const Item& item : parsed_.items) {
        if (item.isSection && item.name == "AI") checkAi(item);
      }
    }
    if (alarm == nullptr) {
      missing("ALARM", ai != nullptr ? "the device stores [AI], then stops with an error; no "
                                       "alarm is reported"
                                     : "no alarm is reported");
    }
    for (const Item& item : parsed_.items) {
      if (item.isSection && item.name == "ALARM") checkAlarm(item);
    }
  }

 private:
  void add(int line, std::string key, std::string message) {
    out_.push_back(Finding{file_, line, std::move(key), std::move(message)});
  }

  void syntax(int line, std::string key, std::string message) {
    parsed_.syntaxFound = true;
    // Marks the open section as having content. Without this, a section whose lines are all broken
    // would also be reported as empty.
    if (current_) parsed_.items.back().rejectedLines = true;
    add(line, std::move(key), message + kRejected);
  }

  const Item* find(const std::string& name) const {
    for (const Item& item : parsed_.items) {
      // Skips repeats, so the result is the first occurrence and its line can be quoted. Entries
      // before the first section match too; section() filters them out.
      if (item.name == name && !item.duplicate) return &item;
    }
    return nullptr;
  }

  const Item* section(const std::string& name) const {
    const Item* item = find(name);
    return item != nullptr && item->isSection ? item : nullptr;
  }

  // Closes the open section. One without any lines of its own is moved to the dropped list, from
  // which missing() can still give its line.
  void dropIfEmpty() {
    if (current_ && parsed_.items.back().entries.empty() && !parsed_.items.back().rejectedLines) {
      parsed_.dropped.push_back(parsed_.items.back());
      parsed_.items.pop_back();
    }
    current_ = false;
  }

  void openSection(const std::string& line, int lineNo) {
    // Must come before the lookup below: an empty [AI] followed by a filled [AI] is no repetition,
    // because the reader has dropped the first by then.
    dropIfEmpty();
    const std::size_t end = line.find(']');
    if (end == std::string::npos) {
      syntax(lineNo, "", "\"[\" without \"]\"");
      return;
    }
    // The name ends at the first "]" and the rest of the line is ignored, so "[ AI ] x" opens
    // "AI".
    const std::string name = trim(line.substr(1, end - 1));
    const Item* first = find(name);
    if (first != nullptr) {
      syntax(lineNo, "[" + name + "]",
             std::string(first->isSection ? "section" : "name of an entry before the first section") +
                 " appears again (first at line " + std::to_string(first->line) + ")");
    }
    // A repeated section is stored too, marked as duplicate, so that the entries below it are
    // still collected and checked.
    parsed_.items.push_back(Item{name, lineNo, true, first != nullptr, {}});
    current_ = true;
  }

  void addEntry(const std::string& line, int lineNo) {
    // Only the first "=" separates: "a=b=c" has the key "a" and the value "b=c".
    const std::size_t eq = line.find('=');
    if (eq == std::string::npos) {
      syntax(lineNo, "", "no \"=\" in a line that is neither a section nor a comment");
      return;
    }
    // The line is already trimmed, so position 0 also covers a line with blanks before the "=".
    if (eq == 0) {
      syntax(lineNo, "", "no key before \"=\"");
      return;
    }
    Entry entry{trim(line.substr(0, eq)), trim(line.substr(eq + 1)), lineNo};
    const std::string where = current_ ? "[" + parsed_.items.back().name + "] " : "";
    const std::string key = where + visible(entry.key);
    if (!current_) {
      const Item* first = find(entry.key);
      if (first != nullptr) {
        syntax(lineNo, key, "appears again before the first section (first at line " +
                                std::to_string(first->line) + ")");
      }
      add(lineNo, key, "entry before the first section; the device ignores it");
      // Stored among the sections because names must be unique across both: a later section of
      // this name is then reported as a repetition.
      parsed_.items.push_back(Item{entry.key, lineNo, false, first != nullptr, {}});
      return;
    }
    std::vector<Entry>& entries = parsed_.items.back().entries;
    const auto first = std::find_if(entries.begin(), entries.end(),
                                    [&](const Entry& e) { return e.key == entry.key; });
    if (first != entries.end()) {
      syntax(lineNo, key,
             "appears again in its section (first at line " + std::to_string(first->line) + ")");
    }
    // A repeated key is kept as well, so its value goes through the later checks.
    entries.push_back(std::move(entry));
  }

  // Looks for the best explanation first: a section that was dropped as empty is reported at its
  // own line, and the general message is not given. Otherwise a similar section name is added as a
  // hint.
  void missing(const std::string& name, const std::string& consequence) {
    std::string message = "missing section [" + name + "]; " + consequence;
    for (const Item& item : parsed_.dropped) {
      if (item.name == name) {
        add(item.line, "[" + name + "]",
            "section has no entries; the INI reader drops an empty section, so the device "
            "finds no [" + name + "]");
        return;
      }
    }
    // "[Alarm]" or "[ALARM　]" was most likely meant.
    for (const Item& item : parsed_.items) {
      // Either test is enough: "Alarm" differs from "ALARM" in case alone, and "ALARMS" is one
      // edit away.
      if (item.isSection && (lower(item.name) == lower(name) || editDistance(item.name, name) == 1)) {
        const std::string shown = visible(item.name);
        // Takes off the first and last character of what visible() returns, so the name can stand
        // in brackets instead.
        message += " (there is [" + shown.substr(1, shown.size() - 2) + "] at line " +
                   std::to_string(item.line) + "; section names must match exactly)";
        break;
      }
    }
    add(0, "[" + name + "]", message);
  }

  void checkAi(const Item& item) {
    for (const Entry& entry : item.entries) {
      const std::string key = "[AI] " + visible(entry.key);
      const std::size_t comma = entry.value.find(',');
      // Without a comma, find() gives npos and substr() returns the whole value, which matches how
      // the message below describes the device. The value "abc" thus gets two findings: no comma,
      // and an id of 3 characters.
      const std::string id = entry.value.substr(0, comma);
      if (comma == std::string::npos) {
        add(entry.line, key,
            "value " + visible(entry.value) +
                " has no \",\"; the device takes it whole as both signal id and signal name");
      }
      if (id.size() < kShortestSignalId) {
        add(entry.line, key,
            "signal id " + visible(id) + " has " + std::to_string(id.size()) +
                " characters; the derived id replaces the 4th and the 9th, so it needs at "
                "least 9");
      }
    }
  }

  void checkAlarm(const Item& item) {
    for (const Entry& entry : item.entries) {
      const std::string key = "[ALARM] " + visible(entry.key);
      // An exact comparison, byte by byte; case or a hidden blank makes a name unknown.
      const bool known = std::any_of(q816::kAlarmRows.begin(), q816::kAlarmRows.end(),
                                     [&](const q816::AlarmRow& row) { return entry.key == row.name; });
      if (!known) {
        std::size_t distance = 0;
        const std::string nearest = nearestAlarmName(entry.key, &distance);
        add(entry.line, key,
            "not one of the forty alarm names, so the device never reports it; nearest is " +
                visible(nearest) + " (" + std::to_string(distance) +
                (distance == 1 ? " character" : " characters") + " apart)");
      }
      // True for an empty value and for one that starts with a comma, such as ",x". Unknown names
      // get this check too.
      if (entry.value.substr(0, entry.value.find(',')).empty()) {
        add(entry.line, key, "empty signal id; the device does not report this alarm");
      }
    }
  }

  std::string file_;
  std::vector<Finding>& out_;
  ParsedFile parsed_;
  bool current_ = false;  // a section is open; it is parsed_.items.back()
};

}  // namespace

// Measures the distance to each row and keeps the smallest; the strict comparison leaves an
// earlier row in place on a tie. The search starts from the first row, so the table must not be
// empty.
std::string nearestAlarmName(const std::string& name, std::size_t* distance) {
  const q816::AlarmRow* best = &q816::kAlarmRows.front();
  std::size_t bestDistance = editDistance(name, best->name);
  for (const q816::AlarmRow& row : q816::kAlarmRows) {
    const std::size_t d = editDistance(name, row.name);
    if (d < bestDistance) {
      best = &row;
      bestDistance = d;
    }
  }
  if (distance != nullptr) *distance = bestDistance;
  return best->name;
}

std::vector<Finding> lintRuleText(const std::string& file, const std::string& text) {
  std::vector<Finding> findings;
  RuleFileChecker checker(file, findings);
  checker.parse(text);
  checker.crossCheck(text);
  checker.checkSections();
  // Stable, so findings on the same line stay in the order in which the checks made them.
  std::stable_sort(findings.begin(), findings.end(),
                   [](const Finding& a, const Finding& b) { return a.line < b.line; });
  return findings;
}

void lintRuleFile(const std::string& path, LintReport& report) {
  std::string text;
  std::string why;
  if (!readWhole(path, text, why)) {
    report.cannotRead(path, why);
    return;
  }
  for (Finding& finding : lintRuleText(path, text)) report.add(std::move(finding));
}

}  // namespace q816inspect
