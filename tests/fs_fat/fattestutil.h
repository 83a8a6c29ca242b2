// Helpers of the FAT reader's tests: a log capture, private temporary
// folders, running the fixture script and the oracle tools, and the fixture
// images, built once and kept in the build tree under the hash of the script.
#pragma once

#include <fcntl.h>
#include <ftw.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "disk/disks.h"
#include "engine/recovery.h"
#include "foundation/datetime.h"
#include "foundation/logger.h"
#include "foundation/paths.h"
#include "fs/exfat/exfatvolume.h"
#include "fs/fat/fat.h"
#include "fs/fat/fatitems.h"
#include "tests/common/fixturecache.h"
#include "tests/common/logcapture.h"
#include "tests/common/quietlistener.h"
#include "tests/common/tempdir.h"
#include "tests/common/testtools.h"

extern char** environ;

namespace vantrel::fattest {

using vantrel::testing::LogCapture;
using vantrel::testing::removeTree;
using vantrel::testing::TempDir;

// The fixture times are UTC; the program takes its time-zone bias at start-up.
// A test file registers it with ::testing::AddGlobalTestEnvironment.
class UtcEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    InitTimeZoneBias();
  }
};

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

inline bool copyFile(const std::string& from, const std::string& to) {
  std::ifstream in(from, std::ios::binary);
  std::ofstream out(to, std::ios::binary | std::ios::trunc);
  out << in.rdbuf();
  return in.good() || in.eof();
}

// Runs a program with an argument vector (no shell). Standard output goes to
// out; standard error to err when given, else it is dropped. The exit code,
// or -1 when the program could not run.
inline int runProgram(const std::vector<std::string>& args, std::string& out, std::string* err = nullptr,
                      const std::vector<std::string>& extraEnv = {}) {
  std::string dropped;
  return vantrel::testing::runProgramTo(args, out, err ? err : &dropped, extraEnv);
}

// The folder with the images a fixture script of tests/fixtures/ builds, once
// per script version (see tests/common/fixturecache.h). Tests that change an
// image work on a copy of their own.
inline const std::string& scriptFixtureDir(const std::string& scriptName, std::string* error = nullptr) {
  const std::string stem = scriptName.substr(0, scriptName.rfind('.'));
  const auto& built =
      vantrel::testing::scriptFixturesOnce(scriptName, stem == "fat_fixtures" ? std::string("fat") : stem);
  if (error) *error = built.failure;
  return built.dir;
}

inline const std::string& fatFixtureDir(std::string* error = nullptr) {
  return scriptFixtureDir("fat_fixtures.sh", error);
}

// Every item below a folder of a mounted volume by its path ("a/b/c"),
// folders listed as needed (deleted entries too when the volume shows them).
template <class Item>
inline void collectMounted(TVolumeItem* folder, const std::string& prefix, std::map<std::string, Item*>& out,
                           int depth = 0) {
  if (depth > 16) return;
  if (folder->needsChildren()) folder->addChildren(0);
  for (uint32_t i = 0; i < folder->children.count(); ++i) {
    auto* item = dynamic_cast<Item*>(folder->children.get(i));
    if (!item) continue;
    const std::string path = prefix.empty() ? item->Name : prefix + "/" + item->Name;
    out[path] = item;
    if (item->isContainer()) collectMounted(item, path, out, depth + 1);
  }
}

// One entry of The Sleuth Kit's recursive listing (`fls -r -p -l`).
struct FlsEntry {
  bool folder = false;
  bool deleted = false;
  uint64_t inode = 0;
  int64_t size = 0;
};

// The Sleuth Kit's listing of an image by path: the oracle of names, kinds,
// deletion marks and sizes. Its own entries ("$..."), the volume label and
// empty names are left out. A volume that starts further on the disk is read
// from its first sector (-o).
inline std::map<std::string, FlsEntry> runFls(const std::string& image, int64_t firstSector = 0) {
  std::string out;
  std::string err;
  std::vector<std::string> args = {"fls", "-r", "-p", "-l"};
  if (firstSector > 0) args.insert(args.end(), {"-o", std::to_string(firstSector)});
  args.push_back(image);
  const int rc = runProgram(args, out, &err);
  EXPECT_EQ(rc, 0) << err;
  std::map<std::string, FlsEntry> entries;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    const size_t tab = line.find('\t');
    if (tab == std::string::npos) continue;
    const std::string head = line.substr(0, tab);
    std::vector<std::string> fields;
    std::string rest = line.substr(tab + 1);
    for (size_t p; (p = rest.find('\t')) != std::string::npos; rest.erase(0, p + 1)) fields.push_back(rest.substr(0, p));
    fields.push_back(rest);
    const std::string& name = fields[0];
    if (name.empty() || name[0] == '$' || name.find("(Volume Label Entry)") != std::string::npos) continue;
    FlsEntry e;
    e.folder = head[0] == 'd' || head[2] == 'd';
    e.deleted = head.find('*') != std::string::npos;
    const size_t colon = head.rfind(':');
    const size_t space = head.rfind(' ', colon);
    if (colon != std::string::npos && space != std::string::npos && colon > space + 1)
      e.inode = std::stoull(head.substr(space + 1, colon - space - 1));
    e.size = fields.size() > 5 ? std::stoll(fields[5]) : 0;
    entries[name] = e;
  }
  return entries;
}

// What a path holds: a folder or a file, deleted or not, and a file's size.
struct PathEntry {
  bool folder = false;
  bool deleted = false;
  int64_t size = 0;
  bool operator==(const PathEntry& o) const { return folder == o.folder && deleted == o.deleted && size == o.size; }
};
using PathTable = std::map<std::string, PathEntry>;

inline PathTable pathTable(const std::map<std::string, FlsEntry>& fls) {
  PathTable out;
  for (const auto& [p, e] : fls) out[p] = {e.folder, e.deleted, e.folder ? 0 : e.size};
  return out;
}

// Every path below the root of a mounted FAT volume, held as fls's table
// holds it (folders of size 0).
inline PathTable mountedPathTable(TVolumeItem* root) {
  std::map<std::string, TFATVolumeItem*> items;
  collectMounted(root, "", items);
  PathTable out;
  for (const auto& [p, item] : items)
    out[p] = {item->isContainer(), item->isDeleted(), item->isContainer() ? 0 : item->getSize()};
  return out;
}

// The paths on one side only, or held differently, a few of each.
inline std::string pathDifferences(const PathTable& ours, const PathTable& theirs) {
  std::ostringstream s;
  int shown = 0;
  for (const auto& [p, e] : ours) {
    auto it = theirs.find(p);
    if (it == theirs.end() && shown++ < 15) s << "only in the scan: " << p << "\n";
    if (it != theirs.end() && !(it->second == e) && shown++ < 15)
      s << "differs: " << p << " folder " << e.folder << "/" << it->second.folder << " deleted " << e.deleted << "/"
        << it->second.deleted << " size " << e.size << "/" << it->second.size << "\n";
  }
  for (const auto& [p, e] : theirs)
    if (!ours.count(p) && shown++ < 30) s << "only in fls: " << p << "\n";
  return s.str();
}

// While it lives, the program's resources are found as the program finds
// them, beside it in the build tree (the signature file among them).
class ProgramResources {
 public:
  ProgramResources() { SetExePath(std::string(VANTREL_BINARY_DIR) + "/app/vantrel"); }
  ~ProgramResources() { SetExePath(""); }
  ProgramResources(const ProgramResources&) = delete;
  ProgramResources& operator=(const ProgramResources&) = delete;
};

// The engine holding a disk opened as the program opens one: every
// registered reader tries it. Detached again at the end of the scope.
struct ProgramSession {
  explicit ProgramSession(TDisk* disk) {
    engine.setListener(&listener);
    opened = engine.setDisk(disk);
    if (opened) engine.openDiskAsVolume(true, true);
  }
  ~ProgramSession() {
    engine.setDisk(nullptr);
    engine.setListener(nullptr);
  }
  ProgramSession(const ProgramSession&) = delete;
  ProgramSession& operator=(const ProgramSession&) = delete;
  vantrel::testing::QuietListener listener;
  TRecovery engine;
  bool opened = false;
};

// An image file opened through the disk manager as the program opens one: a
// boot sector that lists its volume as the one partition opens that
// partition, else the disk itself. volume is the FAT volume automount made.
struct ImageSession {
  explicit ImageSession(const std::string& image) {
    disk = manager.addImageDisk(image, true, false);
    if (!disk || disk->getPartitionCount() > 1) return;
    session = std::make_unique<ProgramSession>(disk->getPartitionCount() == 1 ? disk->getPartition(0) : disk);
    if (session->opened) volume = dynamic_cast<TFATVolume*>(session->engine.FVolume.get());
  }
  ImageSession(const ImageSession&) = delete;
  ImageSession& operator=(const ImageSession&) = delete;
  TRecovery& engine() { return session->engine; }
  TDiskManager manager;
  TDisk* disk = nullptr;
  std::unique_ptr<ProgramSession> session;
  TFATVolume* volume = nullptr;
};

// A test over images that may hold FAT or exFAT: both readers registered, as
// the program registers them, with the item status names; cleared after.
template <class Param>
class FatFamilyImages : public ::testing::TestWithParam<Param> {
 protected:
  void SetUp() override {
    ClearFileSystemRegistry();
    InitItemStatusNames();
    exfatvolume::registerFS();
    fat::registerFS();
  }
  void TearDown() override {
    ClearFileSystemRegistry();
    ReleaseItemStatusNames();
  }
};

// The lines at ERROR or WARNING, one a line.
inline std::string problemLines(const LogCapture& log) {
  std::string out;
  for (const auto& [level, line] : log.lines())
    if (level == TLogLevel::ERROR || level == TLogLevel::WARNING) out += line + "\n";
  return out;
}

// The kernel-fixtures image maker (which writes images through the kernel's
// own drivers): $VANTREL_KERNEL_FIXTURES, else beside the checkout.
inline std::string kernelImageMaker() {
  if (const char* env = std::getenv("VANTREL_KERNEL_FIXTURES"); env && *env) return env;
  return std::string(VANTREL_SOURCE_DIR) + "/../shared/tools/kernel-fixtures/make-image";
}
inline bool kernelImageMakerPresent() { return ::access(kernelImageMaker().c_str(), X_OK) == 0; }

}  // namespace vantrel::fattest
