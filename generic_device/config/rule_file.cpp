/*
 * Finds a device's INI rule file and merges its signal and alarm entries into two lookup maps.
 * loadRuleFile drives the rest: the search yields a path, the reader turns both sections into
 * plain lists, and these are merged into ordered copies of the current maps. The mutex is held
 * only while the finished maps are swapped in, so file access and parsing keep nobody waiting.
 */
#include "generic_device/config/rule_file.h"

#include <unistd.h>

#include <map>

#include <boost/property_tree/ini_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "generic_device/config/text_values.h"

namespace q816::config {
namespace {

constexpr const char* kDirectories[] = {"./ini/", "./ini/tessan/"};
constexpr const char* kExtensions[] = {".yaml", ".ini"};
const std::string kYaml = ".yaml";

bool endsWith(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

// For id 7 and type "X" the order is ./ini/7.yaml, ./ini/7.ini, ./ini/X.yaml, ./ini/X.ini, then
// the same four names under ./ini/tessan/.
std::vector<std::string> ruleFileCandidates(std::uint32_t dataId, const std::string& deviceType) {
  const std::string names[] = {std::to_string(dataId), deviceType};
  std::vector<std::string> candidates;
  for (const char* directory : kDirectories) {
    for (const std::string& name : names) {
      for (const char* extension : kExtensions) {
        candidates.push_back(directory + name + extension);
      }
    }
  }
  return candidates;
}

// An existing ".yaml" ends the search even when an ".ini" of the same name lies beside it.
std::string findRuleFile(std::uint32_t dataId, const std::string& deviceType) {
  for (const std::string& candidate : ruleFileCandidates(dataId, deviceType)) {
    if (::access(candidate.c_str(), F_OK) == 0) {
      return candidate;
    }
  }
  return {};
}

// Later commas stay in the name: "0101,a,b" gives "0101" and "a,b", while "0101," gives an empty
// name.
std::pair<std::string, std::string> splitAiValue(const std::string& value) {
  const std::string::size_type comma = value.find(',');
  if (comma == std::string::npos) {
    return {value, value};
  }
  return {value.substr(0, comma), value.substr(comma + 1)};
}

// Without a comma find returns npos, which substr cuts down to the whole value.
std::string alarmSignalId(const std::string& value) { return value.substr(0, value.find(',')); }

RuleFile readRuleFile(const std::string& path) {
  boost::property_tree::ptree tree;
  boost::property_tree::ini_parser::read_ini(path, tree);
  // Both sections are looked up before anything is taken from either.
  const boost::property_tree::ptree& ai = tree.get_child("AI");
  const boost::property_tree::ptree& alarms = tree.get_child("ALARM");
  RuleFile file;
  for (const auto& entry : ai) {
    file.ai.emplace_back(entry.first, splitAiValue(entry.second.data()));
  }
  for (const auto& entry : alarms) {
    file.alarms.emplace_back(entry.first, alarmSignalId(entry.second.data()));
  }
  return file;
}

void loadRuleFile(std::uint32_t dataId, const std::string& deviceType, AiSignalMap& aiSignals,
                  AlarmSignalIdMap& alarmSignalIds, std::mutex& lock, std::ostream& log) {
  const std::string id = std::to_string(dataId);
  const std::string name = findRuleFile(dataId, deviceType);
  if (name.empty()) {
    writeLine(log, "data_id:" + id + " model:" + deviceType + " b ini not found");
  }
  writeLine(log, "parse ini/yaml filename:" + name);
  if (name.empty()) {
    return;
  }
  if (!endsWith(name, kYaml)) {
    const RuleFile file = readRuleFile(name);
    // Merged in ordered maps, then laid out once at their size.
    std::map<std::string, AiSignalMap::mapped_type> ai(aiSignals.begin(), aiSignals.end());
    std::map<std::string, std::string> alarms(alarmSignalIds.begin(), alarmSignalIds.end());
    for (const auto& entry : file.ai) {
      ai[entry.first] = entry.second;
    }
    for (const auto& entry : file.alarms) {
      alarms[entry.first] = entry.second;
      writeLine(log, "alarmSignalIdMap_ " + entry.first + " : " + entry.second);
    }
    // std::map hands over its entries in ascending key order without duplicates, as building from
    // a sorted range needs.
    AiSignalMap aiLaid = AiSignalMap::fromSorted(ai.begin(), ai.end());
    AlarmSignalIdMap alarmsLaid = AlarmSignalIdMap::fromSorted(alarms.begin(), alarms.end());
    // Declared after the new maps, so the lock is released before the old contents they receive in
    // the swap are freed.
    std::lock_guard<std::mutex> guard(lock);
    aiSignals.swap(aiLaid);
    alarmSignalIds.swap(alarmsLaid);
  }
  // Only this step writes the maps, so reading them here needs no lock.
  writeLine(log, "AI " + id);
  // Also reached for a ".yaml" name, and then lists the entries as they already stood.
  for (const auto& entry : aiSignals) {
    writeLine(log, "first:" + entry.first + " second:" + entry.second.first +
                       " name:" + entry.second.second);
  }
}

}  // namespace q816::config
