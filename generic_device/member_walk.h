// The members of the signal object for names asked in byte order.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include <json/value.h>

#include "generic_device/signal_text.h"

namespace unidata {

// The rule file's keys and the signal object's member names are both kept
// in byte order (std::string's compare): one walk along the members finds
// each key's member without a lookup per key, which on an object of n
// members costs log n compares of names.
class MemberWalk {
 public:
  // Anything but an object has no members to walk.
  explicit MemberWalk(const Json::Value& object)
      : walk_(object.isObject()), next_(object.begin()), last_(object.end()) {}

  // The member named `key`, or nullptr. Keys come in increasing order;
  // a member added behind the walk's place is not seen.
  const Json::Value* seek(const std::string& key) {
    for (; walk_ && next_ != last_; ++next_) {
      const char* nameEnd = nullptr;
      const char* name = next_.memberName(&nameEnd);
      const int order =
          compareBytes(name, static_cast<std::size_t>(nameEnd - name), key.data(), key.size());
      if (order == 0) return &*next_;
      if (order > 0) return nullptr;
    }
    return nullptr;
  }

 private:
  bool walk_;
  Json::Value::const_iterator next_;
  Json::Value::const_iterator last_;
};

// A member's name and value, taken from the object once for several walks.
struct NamedMember {
  const char* name;
  std::size_t size;
  const Json::Value* value;
};
using MemberList = std::vector<NamedMember>;

// The members of `object` in its order (none for anything but an object),
// in `members`, whose room is reused.
inline void gatherMembers(const Json::Value& object, MemberList& members) {
  members.clear();
  if (!object.isObject()) return;
  members.reserve(object.size());
  const Json::Value::const_iterator last = object.end();
  for (Json::Value::const_iterator member = object.begin(); member != last; ++member) {
    const char* nameEnd = nullptr;
    const char* name = member.memberName(&nameEnd);
    members.push_back({name, static_cast<std::size_t>(nameEnd - name), &*member});
  }
}

// The same walk as MemberWalk's along gathered members: several tables
// each walk the object without each stepping JsonCpp's iterators.
class ListWalk {
 public:
  explicit ListWalk(const MemberList& members)
      : next_(members.data()), last_(members.data() + members.size()) {}

  const Json::Value* seek(const std::string& key) {
    for (; next_ != last_; ++next_) {
      const int order = compareBytes(next_->name, next_->size, key.data(), key.size());
      if (order == 0) return next_->value;
      if (order > 0) return nullptr;
    }
    return nullptr;
  }

 private:
  const NamedMember* next_;
  const NamedMember* last_;
};

}  // namespace unidata
