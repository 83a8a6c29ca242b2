// The item search over real volumes: an ext4 volume mke2fs filled from a
// folder (names with "*" and "?" in them, which ext4 allows and the search
// takes literally, names beyond ASCII, a folder of 1,500 files), and a FAT
// volume after a deleted-files scan. fls is the oracle: the hits are the
// paths whose last part holds the keyword, ASCII letters folded, path for path.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "disk/disks.h"
#include "engine/recovery.h"
#include "engine/volumes.h"
#include "quietenginetestutil.h"
#include "quietscantestutil.h"
#include "tests/common/logcapture.h"
#include "tests/common/tempdir.h"
#include "tests/common/testtools.h"

namespace enginetest {
namespace {

namespace fs = std::filesystem;
using namespace vantrel;
using vantrel::testing::TempDir;

std::string upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return s;
}

// fls's paths (deleted ones too when asked), without the metafiles and lost+found.
std::set<std::string> flsPaths(const std::string& image, bool deleted) {
  std::string out, err;
  EXPECT_EQ(vantrel::testing::runProgramTo({"fls", "-r", "-p", image}, out, &err), 0) << err;
  std::set<std::string> paths;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    const size_t tab = line.find('\t');
    if (tab == std::string::npos) continue;
    const std::string path = line.substr(tab + 1);
    const bool gone = line.find(" * ") != std::string::npos;
    if ((gone && !deleted) || path[0] == '$' || path.rfind("lost+found", 0) == 0) continue;
    paths.insert(path);
  }
  return paths;
}

// The oracle's paths whose last part holds the keyword.
std::set<std::string> holding(const std::set<std::string>& paths, const std::string& keyword) {
  std::set<std::string> out;
  for (const std::string& path : paths) {
    const size_t slash = path.rfind('/');
    if (upper(path.substr(slash == std::string::npos ? 0 : slash + 1)).find(upper(keyword)) != std::string::npos)
      out.insert(path);
  }
  return out;
}

class ItemSearchOnVolumes : public QuietEngineTest {
 protected:
  // The hits' paths below the volume's root (the parents they stay in).
  std::set<std::string> search(const std::string& keyword) {
    size_t hits = 0;
    const std::set<std::string> paths = searchPaths(keyword, top, &hits);
    EXPECT_NE(engine.getSearchResultsFolder(), nullptr);
    EXPECT_EQ(paths.size(), hits) << "a hit listed twice";
    return paths;
  }

  TempDir dir;
  TVolumeItem* top = nullptr;
};

TEST_F(ItemSearchOnVolumes, Ext4NamesWithWildcardsAndAFolderOf1500) {
  const std::string tree = dir.path + "/tree";
  fs::create_directories(tree + "/big");
  fs::create_directories(tree + "/odd/deeper");
  for (int i = 1; i <= 1500; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "/big/file%04d.dat", i);
    std::ofstream(tree + name) << i;
  }
  for (const char* name : {"odd/a*b?.txt", "odd/Q?.TXT", "odd/star*", "odd/plain.txt", "odd/ab.txt",
                           "odd/deeper/x*y.txt", "odd/Café.txt", "odd/CAFÉ.TXT", "odd/日本語.txt"})
    std::ofstream(tree + "/" + name) << name;
  const std::string image = dir.path + "/ext4.img";
  std::string out;
  ASSERT_EQ(vantrel::testing::runProgram({"mke2fs", "-q", "-F", "-t", "ext4", "-d", tree, image, "16M"}, out), 0)
      << out;
  TDisk* disk = manager.addImageDisk(image, true, false);
  ASSERT_NE(disk, nullptr);
  ASSERT_TRUE(engine.setDisk(disk));
  engine.openDiskAsVolume(true, true);
  top = engine.getRootItem();
  ASSERT_NE(top, nullptr);
  const std::set<std::string> paths = flsPaths(image, false);
  // Nothing has read the root's folder yet, as right after the volume opened.
  ASSERT_EQ(top->children.count(), 0u);
  ASSERT_EQ(paths.size(), 1500u + 3 + 9);
  for (const char* keyword : {"*", "?", "a*b", "b?.", "*b?", "Q?", "?.txt", "a*", "x*y", "file15", "FILE0007",
                              "0001.dat", ".dat", "Café", "café", "CAFÉ", "日本", "odd", "no such"}) {
    SCOPED_TRACE(keyword);
    EXPECT_EQ(search(keyword), holding(paths, keyword));
  }
  EXPECT_EQ(search("é").size(), 1u);  // Café.txt; É is another letter
}

// A FAT volume (mkfs.fat, mtools) after a deleted-files scan: the deleted
// files are found by name as the live ones are.
TEST_F(ItemSearchOnVolumes, FatDeletedFilesAreFoundToo) {
  const std::string image = dir.path + "/fat.img";
  std::string out;
  ASSERT_EQ(vantrel::testing::runProgram({"mkfs.fat", "-C", "-n", "SEARCH", image, "8192"}, out), 0) << out;
  const std::string src = dir.path + "/src";
  fs::create_directories(src);
  ASSERT_EQ(vantrel::testing::runProgram({"mmd", "-i", image, "::docs"}, out), 0) << out;
  for (const char* name : {"report.txt", "Report-old.txt", "gone-report.txt", "photo.jpg", "gone.jpg"}) {
    std::ofstream(src + "/" + name) << std::string(3000, name[0]);
    ASSERT_EQ(vantrel::testing::runProgram({"mcopy", "-i", image, src + "/" + name, std::string("::docs/") + name},
                                           out),
              0)
        << out;
  }
  for (const char* name : {"gone-report.txt", "gone.jpg"})
    ASSERT_EQ(vantrel::testing::runProgram({"mdel", "-i", image, std::string("::docs/") + name}, out), 0) << out;
  TDisk* disk = manager.addImageDisk(image, true, false);
  ASSERT_NE(disk, nullptr);
  ASSERT_TRUE(engine.setDisk(disk));
  engine.FAvailableFileSystems = FileSystemBit(fsFAT);
  engine.FScanType = scanDeletedFiles;
  engine.doScan();
  ASSERT_NE(engine.getRootItem(), nullptr);
  // The scan's one volume folder stands for the volume's root.
  ASSERT_EQ(engine.getRootItem()->children.count(), 1u);
  top = engine.getRootItem()->children.get(0);
  const std::set<std::string> paths = flsPaths(image, true);
  for (const char* keyword : {"report", "REPORT", "gone-", ".txt", "photo", "docs"}) {
    SCOPED_TRACE(keyword);
    EXPECT_EQ(search(keyword), holding(paths, keyword));
  }
  EXPECT_EQ(search("gone-report"), (std::set<std::string>{"docs/gone-report.txt"}));
}

}  // namespace
}  // namespace enginetest
