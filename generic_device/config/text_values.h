// How the configuration step reads the host's JSON members and writes its
// diagnostics. Members are read leniently: a scalar through its text form,
// numbers through the C library, so a malformed number loads as 0.
#pragma once

#include <json/value.h>

#include <ostream>
#include <string>

namespace q816::config {

// Absent members and explicit nulls are one and the same.
inline bool isPresent(const Json::Value& member) { return !member.isNull(); }

// A string as it is, a number as its decimal text, a boolean as true/false.
// An array or an object raises the JSON library's error.
inline std::string textOf(const Json::Value& member) { return member.asString(); }

// strtol, base 10, saturated to int: a 64-bit long would otherwise wrap
// where the 32-bit target already stops at INT_MIN/INT_MAX.
int leadingInt(const std::string& text);

// strtod rounded to the nearest float.
float leadingFloat(const std::string& text);

// One diagnostic line, ended and flushed at once.
void writeLine(std::ostream& log, const std::string& line);

}  // namespace q816::config
