// q816-inspect's lint of a configuration text: a device configuration or a
// site file, as `lint --config` reads it.
//
// Input:  selector  JSON text…
//   selector bit 0: also read the text as smd-host's site configuration
//
// Lint never throws, and each finding is one line that names the file,
// says something, and points at a line the text has (or at the file as a
// whole). A site that smd-host's loader takes is, to lint, valid JSON
// without a member twice and without a member the loader does not know.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "tools/inspect/config_lint.h"
#include "tools/inspect/finding.h"
#include "tools/smd_host/site_config.h"

namespace {

using q816fuzz::check;

constexpr const char* kName = "/site/fuzz.json";

// Which of lint's findings a site that the loader takes can never have.
// By how lint's own words begin: a message may go on to quote the site's
// text, which can say anything.
bool loaderWouldRefuse(const q816inspect::Finding& finding) {
  return finding.message.rfind("not valid JSON", 0) == 0 ||
         finding.message.rfind("member appears twice", 0) == 0 ||
         finding.message.rfind("unknown member", 0) == 0;
}

// How often `c` is in `text`: the library searches the bytes, no loop of
// this target traced byte by byte.
int countOf(const std::string& text, char c) {
  int count = 0;
  for (std::size_t at = text.find(c); at != std::string::npos; at = text.find(c, at + 1)) ++count;
  return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  q816fuzz::ByteReader in(data, size);
  const std::uint8_t selector = in.u8();
  const std::string text = in.rest();

  std::vector<q816inspect::Finding> findings;
  std::vector<q816inspect::RuleFileLookup> lookups;
  try {
    findings = q816inspect::lintConfigText(kName, text, &lookups);
  } catch (const std::exception& e) {
    q816fuzz::fail(std::string("lint threw: ") + e.what());
  }
  // The JSON reader counts a lone carriage return as a line break too.
  const int lines = countOf(text, '\n') + countOf(text, '\r') + 1;
  for (const q816inspect::Finding& finding : findings) {
    const std::string line = q816inspect::formatFinding(finding);
    check(finding.file == kName && line.rfind(kName, 0) == 0,
          "a finding that does not name the file");
    check(line.find('\n') == std::string::npos && line.find('\r') == std::string::npos,
          "a finding of more than one line");
    check(!finding.message.empty(), "a finding without a message");
    check(finding.line >= 0 && finding.line <= lines, "a finding on a line the text does not have");
  }
  for (const q816inspect::RuleFileLookup& lookup : lookups) {
    check(!lookup.workdir.empty(), "a rule-file lookup without a working directory");
  }

  if ((selector & 1) == 0) return 0;
  smdhost::SiteConfig site;
  std::string error;
  bool accepted = false;
  try {
    accepted = smdhost::parseSiteConfig(text, kName, "/site", site, error);
  } catch (const std::exception& e) {
    q816fuzz::fail(std::string("the site configuration reader threw: ") + e.what());
  }
  if (!accepted) return 0;
  for (const q816inspect::Finding& finding : findings) {
    if (loaderWouldRefuse(finding)) {
      q816fuzz::fail("lint finds what the loader refuses in a site it took: " +
                     q816inspect::formatFinding(finding));
    }
  }
  return 0;
}
