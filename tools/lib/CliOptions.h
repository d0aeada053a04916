// Options of one tool command: --flag, --name VALUE or --name=VALUE, short
// aliases, "--" ends the options. A word starting with '-' and a digit is a
// positional (a negative number), not an option.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

namespace vstool {

struct OptSpec {
  std::set<std::string> Flags;   // --name
  std::set<std::string> Valued;  // --name VALUE or --name=VALUE
  std::map<std::string, std::string> Short;  // "-g" -> "--guid"
};

struct Parsed {
  std::map<std::string, std::string> Values;
  std::set<std::string> Flags;
  std::vector<std::string> Positional;
  bool Has(const std::string& K) const { return Flags.count(K) != 0 || Values.count(K) != 0; }
  const std::string* Value(const std::string& K) const {
    auto It = Values.find(K);
    return It == Values.end() ? nullptr : &It->second;
  }
};

// False with *Error naming the option on an unknown option, a value given
// to a flag or a missing value.
bool ParseOptions(const std::vector<std::string>& Args, const OptSpec& Spec, Parsed* Out, std::string* Error);

}  // namespace vstool
