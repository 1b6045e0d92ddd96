// Members of a JSON object checked against the names a reader knows, so that
// a misspelt member is refused with the name that was probably meant instead
// of being ignored in favour of a default.
#pragma once

#include <string>
#include <vector>

#include <json/value.h>

namespace smd::runtime {

using MemberNames = std::vector<std::string>;

// Edit distance of two names: insertions, deletions, substitutions and
// swaps of two neighbouring characters each count one.
std::size_t nameDistance(const std::string& a, const std::string& b);

// The same distance when it is below `limit`, else `limit`: only the entries
// of the table that can stay below `limit` are worked out.
std::size_t nameDistanceUpTo(const std::string& a, const std::string& b, std::size_t limit);

// The known name nearest to `name`, or "" when none is near enough to be a
// likely misspelling of it (at most a third of the longer name differs,
// at least one character may always differ).
std::string nearestName(const std::string& name, const MemberNames& known);

// The members of `object` that are not in `known`, in name order.
std::vector<std::string> unknownMembers(const Json::Value& object, const MemberNames& known);

// What to say about the unknown member `name`: "unknown member, did you mean
// \"pollInterval\"?", or the list of known names when none is near.
std::string unknownMemberText(const std::string& name, const MemberNames& known);

}  // namespace smd::runtime
