// Helpers of the information windows' tests: the fixture images, the
// readers' registration, and The Sleuth Kit's numbers read from its output.
#pragma once

#include <QTableWidget>

#include <cstdint>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "engine/filesystems.h"
#include "fs/exfat/exfatvolume.h"
#include "fs/fat/fat.h"
#include "fs/hfs/hfsvolume.h"
#include "fs/iso/isovolume.h"
#include "fs/ntfs/ntfsvolume.h"
#include "tests/common/fixturecache.h"
#include "tests/ui/uitestsupport.h"

namespace vantrel::infotest {

// The readers the windows meet; each test registers them (another test's
// main window empties the registry when it goes) and empties it at its end.
inline void registerReaders() {
  fat::registerFS();
  exfatvolume::registerFS();
  ntfsvolume::registerFS();
  hfsvolume::registerFS();
  isovolume::registerFS();
}

// The folder of the images tests/fixtures/<script> builds; "" and the reason in failure when it could not.
inline std::string fixtureDir(const std::string& script, std::string& failure) {
  static std::map<std::string, std::pair<std::string, std::string>> built;
  auto it = built.find(script);
  if (it == built.end()) {
    std::string why;
    std::string dir = vantrel::testing::buildFixturesOnce(std::string(VANTREL_SOURCE_DIR) + "/tests/fixtures/" + script,
                                                          script.substr(0, script.rfind('.')), why);
    it = built.emplace(script, std::make_pair(dir, why)).first;
  }
  failure = it->second.second;
  return it->second.first;
}

inline std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The first number after "<label>" in a text (the first of a range "a - b", or with second set, b).
inline int64_t numberAfter(const std::string& text, const std::string& label, bool second = false) {
  const size_t at = text.find(label);
  if (at == std::string::npos) return -1;
  std::smatch m;
  const std::string rest = text.substr(at + label.size());
  if (second) {
    if (!std::regex_search(rest, m, std::regex(R"((\d+)\s*-\s*(\d+))"))) return -1;
    return std::stoll(m[2]);
  }
  if (!std::regex_search(rest, m, std::regex(R"((\d+))"))) return -1;
  return std::stoll(m[1]);
}

// The rows of a grid as (name, value).
inline std::vector<std::pair<std::string, std::string>> gridRows(QTableWidget* grid) {
  std::vector<std::pair<std::string, std::string>> rows;
  for (int r = 0; r < grid->rowCount(); ++r) {
    auto cell = [&](int c) { return grid->item(r, c) ? grid->item(r, c)->text().toStdString() : std::string(); };
    rows.emplace_back(cell(1), cell(2));
  }
  return rows;
}

// The value of the first row with the translated key's name; "<none>" when there is none.
inline std::string valueOf(const std::vector<std::pair<std::string, std::string>>& rows, const std::string& key) {
  const std::string name = translate(key);
  for (const auto& [n, v] : rows)
    if (n == name) return v;
  return "<none>";
}

}  // namespace vantrel::infotest
