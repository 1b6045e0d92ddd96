#include "smdhost/runtime/known_members.h"

#include <algorithm>

namespace smd::runtime {

std::size_t nameDistance(const std::string& a, const std::string& b) {
  // Rows of the distance table of prefixes: two rows back are needed for swaps.
  std::vector<std::size_t> before(b.size() + 1), previous(b.size() + 1), row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) previous[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      row[j] = std::min({previous[j] + 1, row[j - 1] + 1, previous[j - 1] + cost});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        row[j] = std::min(row[j], before[j - 2] + 1);
      }
    }
    before.swap(previous);
    previous.swap(row);
  }
  return previous[b.size()];
}

std::string nearestName(const std::string& name, const MemberNames& known) {
  // The distance is at least the difference in length: a name longer than
  // every candidate by more than a third of itself has no nearest one, and
  // a long name would cost the whole table for each candidate.
  std::size_t longest = 0;
  for (const std::string& candidate : known) longest = std::max(longest, candidate.size());
  if (name.size() > longest && name.size() - longest > std::max<std::size_t>(1, name.size() / 3)) {
    return "";
  }
  std::string best;
  std::size_t bestDistance = 0;
  for (const std::string& candidate : known) {
    const std::size_t distance = nameDistance(name, candidate);
    if (best.empty() || distance < bestDistance) {
      best = candidate;
      bestDistance = distance;
    }
  }
  const std::size_t longer = std::max(name.size(), best.size());
  return !best.empty() && bestDistance <= std::max<std::size_t>(1, longer / 3) ? best : "";
}

std::vector<std::string> unknownMembers(const Json::Value& object, const MemberNames& known) {
  std::vector<std::string> unknown;
  if (!object.isObject()) return unknown;
  for (auto it = object.begin(); it != object.end(); ++it) {
    const std::string name = it.name();
    if (std::find(known.begin(), known.end(), name) == known.end()) unknown.push_back(name);
  }
  return unknown;
}

std::string unknownMemberText(const std::string& name, const MemberNames& known) {
  const std::string nearest = nearestName(name, known);
  if (!nearest.empty()) return "unknown member, did you mean \"" + nearest + "\"?";
  std::string list;
  for (const std::string& candidate : known) list += (list.empty() ? "" : ", ") + candidate;
  return "unknown member (known: " + list + ")";
}

}  // namespace smd::runtime
