#include "tools/inspect/finding.h"

#include "tools/escape_controls.h"

namespace q816inspect {

std::string formatFinding(const Finding& finding) {
  std::string out = finding.file;
  if (finding.line > 0) out += ":" + std::to_string(finding.line);
  out += ": ";
  if (!finding.key.empty()) out += finding.key + ": ";
  out += finding.message;
  // Keys and messages quote the file's member names, which may hold a line
  // feed: the finding stays one line.
  return q816tools::escapeControls(out);
}

void LintReport::cannotRead(const std::string& input, const std::string& why) {
  unreadable.push_back(input + ": cannot read: " + why);
}

int LintReport::exitStatus() const {
  if (!unreadable.empty()) return 2;
  return findings.empty() ? 0 : 1;
}

void LintReport::print(std::ostream& out, std::ostream& err) const {
  for (const Finding& finding : findings) out << formatFinding(finding) << '\n';
  for (const std::string& line : unreadable) err << "q816-inspect: " << line << '\n';
}

}  // namespace q816inspect
