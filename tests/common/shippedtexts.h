// The keys of the shipped language file (resources/lang/en.lif) that start
// with a prefix and give a text: what tests of the user-visible names check
// the program's own texts against.
#pragma once

#include <fstream>
#include <set>
#include <string>

namespace vantrel::testing {

inline std::set<std::string> shippedTextKeys(const std::string& prefix) {
  std::ifstream in(std::string(VANTREL_SOURCE_DIR) + "/resources/lang/en.lif");
  std::set<std::string> keys;
  for (std::string line; std::getline(in, line);) {
    const auto eq = line.find('=');
    if (line.rfind(prefix, 0) == 0 && eq != std::string::npos && eq + 1 < line.size()) keys.insert(line.substr(0, eq));
  }
  return keys;
}

}  // namespace vantrel::testing
