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

std::size_t nameDistanceUpTo(const std::string& a, const std::string& b, std::size_t limit) {
  const std::size_t n = a.size(), m = b.size();
  // No distance is above the longer length: a higher cap changes nothing.
  limit = std::min(limit, std::max(n, m) + 1);
  // The distance is at least the difference in length.
  if ((n > m ? n - m : m - n) >= limit) return limit;
  // The same table as nameDistance, every entry capped at `limit`: the
  // minimum of capped entries plus one is the capped minimum, so the capped
  // table follows the same rule. An entry (i, j) is at least |i - j|: only
  // the band within limit - 1 of the diagonal is worked out, and the entry
  // just outside it on either side is set to `limit` for the next row.
  std::vector<std::size_t> rows(3 * (m + 1), limit);
  std::size_t* before = rows.data();
  std::size_t* previous = before + m + 1;
  std::size_t* row = previous + m + 1;
  const char* x = a.data();
  const char* y = b.data();
  for (std::size_t j = 0; j <= m; ++j) previous[j] = j < limit ? j : limit;
  std::size_t previousLeast = 0;
  for (std::size_t i = 1; i <= n; ++i) {
    const std::size_t low = i >= limit ? i - limit + 1 : 1;
    const std::size_t high = i + limit - 1 < m ? i + limit - 1 : m;
    row[0] = i < limit ? i : limit;
    row[low - 1] = low > 1 ? limit : row[0];
    std::size_t least = row[0];
    for (std::size_t j = low; j <= high; ++j) {
      std::size_t cell = previous[j - 1] + (x[i - 1] == y[j - 1] ? 0 : 1);
      if (previous[j] + 1 < cell) cell = previous[j] + 1;
      if (row[j - 1] + 1 < cell) cell = row[j - 1] + 1;
      if (i > 1 && j > 1 && x[i - 1] == y[j - 2] && x[i - 2] == y[j - 1] &&
          before[j - 2] + 1 < cell) {
        cell = before[j - 2] + 1;
      }
      if (cell > limit) cell = limit;
      row[j] = cell;
      if (cell < least) least = cell;
    }
    if (high < m) row[high + 1] = limit;
    // Every later entry comes from this row or the one before it (a swap
    // skips a row): when both are at the cap, so is the distance.
    if (least >= limit && previousLeast >= limit) return limit;
    previousLeast = least;
    std::size_t* oldest = before;
    before = previous;
    previous = row;
    row = oldest;
  }
  return previous[m];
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
  // No answer is further than a third of the longer name: a distance past
  // that is worked out only as far as `beyond`, and a candidate only as far
  // as it could still come nearer than the best one so far. The first of
  // the nearest wins; an empty name never stays the best.
  const std::size_t beyond = std::max<std::size_t>(1, std::max(name.size(), longest) / 3) + 1;
  const std::string* best = nullptr;
  std::size_t bestDistance = 0;
  for (const std::string& candidate : known) {
    if (best == nullptr || best->empty()) {
      best = &candidate;
      bestDistance = nameDistanceUpTo(name, candidate, beyond);
      continue;
    }
    const std::size_t distance = nameDistanceUpTo(name, candidate, bestDistance);
    if (distance < bestDistance) {
      best = &candidate;
      bestDistance = distance;
    }
  }
  if (best == nullptr || best->empty()) return "";
  const std::size_t longer = std::max(name.size(), best->size());
  return bestDistance <= std::max<std::size_t>(1, longer / 3) ? *best : "";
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
