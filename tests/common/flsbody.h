// The rows of The Sleuth Kit's body file (fls -m), for the tests that take
// its times and sizes as the oracle.
#pragma once

#include <sstream>
#include <string>
#include <vector>

namespace vantrel::testing {

// Each row split at "|" into its eleven fields:
// MD5|name|inode|mode|uid|gid|size|atime|mtime|ctime|crtime. A line with
// fewer fields is no row.
inline std::vector<std::vector<std::string>> bodyFileRows(const std::string& body) {
  std::vector<std::vector<std::string>> rows;
  std::istringstream lines(body);
  for (std::string line; std::getline(lines, line);) {
    std::vector<std::string> f;
    std::istringstream fields(line);
    for (std::string part; std::getline(fields, part, '|');) f.push_back(part);
    if (f.size() >= 11) rows.push_back(std::move(f));
  }
  return rows;
}

}  // namespace vantrel::testing
