/*
 * Finds the rule file a device would take from its working directory and reports what follows from
 * that choice. The candidates are tried in a fixed order and the first that exists wins, whatever
 * it is. A ".yaml" or something other than a regular file ends in a finding here; an ordinary
 * ".ini" is handed to lintRuleFile() for its contents.
 */
#include "tools/inspect/rule_file_search.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tools/inspect/rule_file_lint.h"

namespace q816inspect {
namespace {

bool endsWith(const std::string& text, const std::string& tail) {
  // The length is compared first, as the subtraction would wrap for a text shorter than the tail.
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// "./ini/7.ini" under "/srv/site" is "/srv/site/ini/7.ini".
std::string under(const std::string& workdir, const std::string& candidate) {
  std::string dir = workdir;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  // Cuts off the leading "./", so each candidate must begin with it.
  return dir + "/" + candidate.substr(2);
}

}  // namespace

// The order is the precedence: ./ini/ before ./ini/tessan/, the data id before the device type,
// and ".yaml" before ".ini". lintWorkdir() relies on it.
std::array<std::string, 8> ruleFileCandidates(std::uint32_t dataId) {
  const std::string d = std::to_string(dataId);
  const std::string t = kDeviceType;
  return {"./ini/" + d + ".yaml",        "./ini/" + d + ".ini",
          "./ini/" + t + ".yaml",        "./ini/" + t + ".ini",
          "./ini/tessan/" + d + ".yaml", "./ini/tessan/" + d + ".ini",
          "./ini/tessan/" + t + ".yaml", "./ini/tessan/" + t + ".ini"};
}

void lintWorkdir(const std::string& workdir, std::uint32_t dataId, LintReport& report) {
  struct stat info {};
  if (::stat(workdir.c_str(), &info) != 0) {
    report.cannotRead(workdir, std::strerror(errno));
    return;
  }
  if (!S_ISDIR(info.st_mode)) {
    report.cannotRead(workdir, "not a directory");
    return;
  }
  const std::array<std::string, 8> candidates = ruleFileCandidates(dataId);
  // Existence only, as the device tests it: a directory of that name counts
  // as found just the same.
  std::size_t taken = candidates.size();
  // The array's size stands for "none found", and the loop stops once that value has been
  // replaced.
  for (std::size_t i = 0; i < candidates.size() && taken == candidates.size(); ++i) {
    if (::access(under(workdir, candidates[i]).c_str(), F_OK) == 0) taken = i;
  }
  const std::string device = "the device with data id " + std::to_string(dataId);
  if (taken == candidates.size()) {
    std::string names;
    for (const std::string& candidate : candidates) names += (names.empty() ? "" : ", ") + candidate;
    report.add(Finding{workdir, 0, "",
                       "no rule file for " + device + ": none of " + names +
                           " exists; the device logs \"b ini not found\" and loads no rules"});
    return;
  }
  const std::string path = under(workdir, candidates[taken]);
  if (endsWith(candidates[taken], ".yaml")) {
    std::string shadowed;
    // Looks further down the list for the first ".ini" that would have been taken. It need not
    // have the same name: ./ini/7.yaml can shadow ./ini/tessan/7.ini.
    for (std::size_t i = taken + 1; i < candidates.size() && shadowed.empty(); ++i) {
      if (endsWith(candidates[i], ".ini") && ::access(under(workdir, candidates[i]).c_str(), F_OK) == 0) {
        shadowed = candidates[i];
      }
    }
    report.add(Finding{path, 0, "",
                       shadowed.empty()
                           ? device + " takes this \".yaml\" as its rule file but never reads "
                                      "it; it loads no rules"
                           : "shadows " + shadowed + ": " + device +
                                 " takes this \".yaml\" first and never reads it, so it "
                                 "loads no rules"});
    return;
  }
  // If stat fails here, the path still goes to lintRuleFile(), which reports it as unreadable with
  // the reason.
  if (::stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) {
    report.add(Finding{path, 0, "",
                       device + " takes this as its rule file, but it is not a regular file; "
                                "its INI reader fails"});
    return;
  }
  lintRuleFile(path, report);
}

}  // namespace q816inspect
