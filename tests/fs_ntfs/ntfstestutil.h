// Helpers of the NTFS image tests: the fixture images (built once per
// version of tests/fixtures/ntfs_fixtures.sh and kept in the build tree), and
// The Sleuth Kit's fls, istat and icat as the independent reader.
#pragma once

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "engine/recoverysave.h"
#include "tests/common/fixturecache.h"
#include "tests/common/testtools.h"

namespace vantrel::ntfstest {

inline std::string readWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The folder with the fixture images; error tells why there is none.
inline std::vector<uint8_t> fileBytes(const std::string& path) {
  const std::string s = readWholeFile(path);
  return std::vector<uint8_t>(s.begin(), s.end());
}

inline const std::string& ntfsFixtureDir(std::string* error = nullptr) {
  static std::string failure;
  static const std::string dir = vantrel::testing::buildFixturesOnce(
      std::string(VANTREL_SOURCE_DIR) + "/tests/fixtures/ntfs_fixtures.sh", "ntfs", failure);
  if (error) *error = failure;
  return dir;
}

// The volumes other writers leave (tests/fixtures/ntfs_writers_fixtures.sh).
inline const std::string& writerFixtureDir(std::string* error = nullptr) {
  static std::string failure;
  static const std::string dir = vantrel::testing::buildFixturesOnce(
      std::string(VANTREL_SOURCE_DIR) + "/tests/fixtures/ntfs_writers_fixtures.sh", "ntfswriters", failure);
  if (error) *error = failure;
  return dir;
}

// A tool's standard output; a failing tool is a test failure.
inline std::string toolOutput(const std::vector<std::string>& args) {
  std::string out;
  std::string err;
  const int rc = vantrel::testing::runProgramTo(args, out, &err);
  EXPECT_EQ(rc, 0) << args[0] << ": " << err;
  return out;
}

// One line of The Sleuth Kit's `fls -l`: the head ("r/r 64-128-2:") and the
// tab-separated fields after it (name, four times, size, uid, gid).
struct FlsLine {
  std::string head;
  std::vector<std::string> fields;
  bool folder() const { return head.size() > 2 && (head[0] == 'd' || head[2] == 'd'); }
  // The metadata address between the last blank and the colon ("64-128-2"), or empty.
  std::string address() const {
    const size_t colon = head.rfind(':');
    const size_t space = head.rfind(' ', colon);
    if (colon == std::string::npos || space == std::string::npos || colon <= space + 1) return {};
    return head.substr(space + 1, colon - space - 1);
  }
  int64_t size() const { return fields.size() > 5 ? std::stoll(fields[5]) : 0; }
};

inline bool splitFlsLine(const std::string& line, FlsLine& out) {
  const size_t tab = line.find('\t');
  if (tab == std::string::npos) return false;
  out.head = line.substr(0, tab);
  out.fields.clear();
  std::string rest = line.substr(tab + 1);
  for (size_t p; (p = rest.find('\t')) != std::string::npos; rest.erase(0, p + 1)) out.fields.push_back(rest.substr(0, p));
  out.fields.push_back(rest);
  return true;
}

// One line of `fls -r -p -l`: the path, the MFT number, attribute type and
// id ("64-128-2"), folder or not, and the size.
struct FlsEntry {
  std::string path;
  int64_t mftNo = 0;
  std::string address;
  bool folder = false;
  int64_t size = 0;
  bool deleted = false;  // fls marks it with "*"
};

inline std::vector<FlsEntry> runFls(const std::string& image) {
  std::vector<FlsEntry> entries;
  std::istringstream lines(toolOutput({"fls", "-r", "-p", "-l", image}));
  std::string line;
  while (std::getline(lines, line)) {
    FlsLine fl;
    if (!splitFlsLine(line, fl) || fl.address().empty()) continue;
    FlsEntry e;
    e.path = fl.fields[0];
    e.folder = fl.folder();
    e.address = fl.address();
    e.mftNo = std::stoll(e.address);
    e.size = fl.size();
    e.deleted = fl.head.find(" * ") != std::string::npos;
    entries.push_back(e);
  }
  return entries;
}

// The name, the parent's MFT number and the unnamed $DATA size of `istat`.
struct IstatInfo {
  std::string name;
  int64_t parent = -1;
  int64_t dataSize = -1;
};

inline IstatInfo runIstat(const std::string& image, int64_t mftNo) {
  IstatInfo info;
  std::istringstream lines(toolOutput({"istat", image, std::to_string(mftNo)}));
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("Name: ", 0) == 0 && info.name.empty()) info.name = line.substr(6);
    if (line.rfind("Parent MFT Entry: ", 0) == 0 && info.parent < 0) info.parent = std::stoll(line.substr(18));
    if (line.rfind("Type: $DATA (128-", 0) == 0 && line.find("Name: N/A") != std::string::npos) {
      const size_t at = line.find("size: ");
      if (at != std::string::npos) info.dataSize = std::stoll(line.substr(at + 6));
    }
  }
  return info;
}

// Saves every item of the root but the metafiles ("$..." and ".") into folder
// through the engine's save, as a user saving the volume's files; errors is
// the save's error count. Answers folder.
inline std::string saveAll(TVolumeItem* root, const std::string& folder, int32_t& errors) {
  std::vector<uint8_t> buffer(1 << 20);
  TSaveParams params(buffer.data(), static_cast<int32_t>(buffer.size()));
  params.destinationFolder = folder;
  TVolumeItemList list;
  for (int32_t i = 0; i < root->getChildrenCount(true); ++i) {
    TVolumeItem* child = root->getChild(i, true);
    if (child->getName()[0] != '$' && child->getName() != ".") list.push(child);
  }
  saveItemList(list, params);
  errors = params.errorCounter;
  return folder;
}

}  // namespace vantrel::ntfstest
