// Helpers of the NTFS record inspector's tests: the fixture volumes a script
// of tests/fixtures/ builds (once per version of the script), and The Sleuth
// Kit's tools as the oracle.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "tests/common/fixturecache.h"
#include "tests/common/testtools.h"

namespace vantrel::ntfsinfotest {

// The folder the script builds its images into (once per script and run);
// *error says why it failed.
inline const std::string& scriptFixtureDir(const std::string& script, const std::string& name, std::string* error) {
  const auto& built = vantrel::testing::scriptFixturesOnce(script, name);
  *error = built.failure;
  return built.dir;
}

// A tool's standard output; a failure to run it fails the test.
inline std::string tool(const std::vector<std::string>& args) {
  std::string out, err;
  EXPECT_EQ(vantrel::testing::runProgramTo(args, out, &err), 0) << args[0] << ": " << err;
  return out;
}

// An `fls` line ("r/r * 110-128-2:\tsub/gone1.txt"): its MFT number and name.
inline bool flsLine(const std::string& line, int64_t& mftNo, std::string& name) {
  const size_t tab = line.find('\t');
  const size_t colon = line.rfind(':', tab);
  if (tab == std::string::npos || colon == std::string::npos) return false;
  const size_t space = line.rfind(' ', colon);
  mftNo = std::stoll(line.substr(space + 1, colon - space - 1));
  name = line.substr(tab + 1);
  return true;
}

}  // namespace vantrel::ntfsinfotest
