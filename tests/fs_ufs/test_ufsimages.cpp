// The UFS reader on images made by makefs (tests/fixtures/ufs_fixtures.sh):
// UFS1 and UFS2 in both byte orders, block sizes 8192 to 65536, fragment
// sizes 1024 to 8192. Every path, size, time and file's bytes against the
// source tree, every inode and file against The Sleuth Kit (fls, icat) where
// it reads the image, a save through the engine against the source tree, and
// the names ufs_unlink.py removed as the slack of their folders shows them
// (fls -d, and the mutator's own record). No image may change.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "engine/recovery.h"
#include "fs/ufs/ufsitems.h"
#include "tests/common/logcapture.h"
#include "tests/common/tempdir.h"
#include "ufstestutil.h"

using namespace vantrel;
using namespace vantrel::ufstest;
using namespace vantrel::unixkit;

namespace {

class UfsImage : public UfsFixture, public ::testing::WithParamInterface<Image> {
 protected:
  std::string image(const std::string& suffix = "") const { return dir_ + "/" + GetParam().name + suffix + ".img"; }

  // The source tree as the image holds it.
  Tree sourceTree() const {
    Tree tree = manifestOfFolder(dir_ + "/tree");
    if (GetParam().big) {
      TreeEntry& e = tree["big/double.bin"];
      e.size = 20971520;
      e.mtime = 1400000000;
      e.sha256 = fileLines(dir_ + "/double.sha256").at(0);
    }
    return tree;
  }
};

std::string imageName(const ::testing::TestParamInfo<Image>& info) {
  std::string n = info.param.name;
  for (char& c : n)
    if (!isalnum(static_cast<unsigned char>(c))) c = '_';
  return n;
}

TEST_P(UfsImage, MountsWithTheGeometryOfItsNameAndLogsNoWarning) {
  ImageUnchanged guard(image());
  vantrel::testing::LogCapture log;
  Mounted m = mountUfs(image());
  ASSERT_NE(m.ufs(), nullptr);
  const std::string name = GetParam().name;
  EXPECT_EQ(m.ufs()->version, name[3] - '0');
  EXPECT_EQ(m.ufs()->order.big, name.find("-be-") != std::string::npos);
  EXPECT_EQ(m.ufs()->blockSize, std::stoul(name.substr(name.rfind('-') + 1)) * 1024);
  EXPECT_EQ(m.ufs()->blockSize / m.ufs()->fragmentSize, 8u);
  EXPECT_TRUE(m.ufs()->bsd44Entries);
  // The properties' cluster count: the file system's size in its blocks.
  EXPECT_EQ(m.volume->getVolumeSize(), m.ufs()->sizeBytes() / m.ufs()->blockSize);
  Tree tree;
  dumpTree(m.volume->RootItem(), tree, {});
  EXPECT_EQ(log.count(TLogLevel::WARNING) + log.count(TLogLevel::ERROR), 0) << log.dump();
}

TEST_P(UfsImage, EveryPathSizeTimeAndFileAsTheSourceTreeAndTheSleuthKit) {
  ImageUnchanged guard(image());
  Mounted m = mountUfs(image());
  ASSERT_NE(m.ufs(), nullptr);
  Tree ours;
  dumpTree(m.volume->RootItem(), ours, {});
  ASSERT_GT(ours.size(), 1600u);
  // A time before 1970 is none to the views (their times are unsigned), not
  // one in 2106; a save gives it back (SaveThroughTheEngineGivesTheSourceTree).
  EXPECT_EQ(ours.at("old-1969.txt").mtime, 0);
  Tree expected = sourceTree();
  expected["old-1969.txt"].mtime = 0;
  EXPECT_EQ(compareTrees(ours, expected, {true, true, true, false}), "");
  if (*GetParam().tskType) {
    // Every path and inode as fls gives it; the bytes as icat reads them for
    // every file but most of the 1,600 small ones (one icat each would take
    // minutes; their bytes are compared with the source tree above) and the
    // symbolic links (icat reads a target kept in the inode as block
    // numbers; ours read as their targets, compared above).
    Tree fls = flsTree(image(), false, 0, GetParam().tskType);
    EXPECT_EQ(compareTrees(ours, fls, {false, false, false, true}), "");
    for (auto& [path, e] : fls) {
      if (e.folder || e.link || (path.rfind("many/", 0) == 0 && path.back() != '0')) continue;
      const std::string data = toolOutput({"icat", "-f", GetParam().tskType, image(), std::to_string(e.id)});
      EXPECT_TRUE(sha256Of(data) == ours.at(path).sha256) << path;
    }
  }
}

TEST_P(UfsImage, SaveThroughTheEngineGivesTheSourceTree) {
  Mounted m = mountUfs(image());
  ASSERT_NE(m.ufs(), nullptr);
  vantrel::testing::TempDir out;
  EXPECT_EQ(saveTree(m.volume->RootItem(), out.path), 0);
  std::string savedRoot;
  for (const auto& e : std::filesystem::recursive_directory_iterator(out.path))
    if (e.path().filename() == "hello.txt") savedRoot = e.path().parent_path().string();
  ASSERT_FALSE(savedRoot.empty());
  // Saved names are made safe: blanks become "_".
  Tree expected;
  for (const auto& [path, e] : sourceTree()) {
    std::string p = path;
    for (char& c : p)
      if (c == ' ') c = '_';
    expected[p] = e;
  }
  CompareOptions o;
  o.ids = false;
  const Tree saved = manifestOfFolder(savedRoot);
  EXPECT_EQ(compareTrees(saved, expected, o), "");
  // A time before 1970 comes back as it is (a time of 0 is not compared above).
  EXPECT_EQ(saved.at("old-1969.txt").mtime, -100000);
}

// The removed names in the slack of their folders, as fls -d and the
// mutator's record give them; the live listing without them.
TEST_P(UfsImage, RemovedNamesAppearAsTheSlackHoldsThem) {
  const std::string del = image("-del");
  ImageUnchanged guard(del);
  Mounted m = mountUfs(del);
  ASSERT_NE(m.ufs(), nullptr);
  DumpOptions all;
  all.skipDeleted = false;
  all.withData = false;
  Tree everything;
  dumpTree(m.volume->RootItem(), everything, all);

  std::map<std::string, std::pair<int64_t, bool>> deleted;  // path -> inode, folder
  std::function<void(TVolumeItem*, const std::string&)> collect = [&](TVolumeItem* folder, const std::string& prefix) {
    for (int32_t i = 0; i < folder->getChildrenCount(true); ++i) {
      TVolumeItem* c = folder->getChild(i, true);
      if (c->isDeleted()) deleted[prefix + c->getName()] = {c->getID(), c->isContainer()};
      if (c->isContainer() && !c->isDeleted()) collect(c, prefix + c->getName() + "/");
    }
  };
  collect(m.volume->RootItem(), "");

  std::map<std::string, std::pair<int64_t, bool>> recorded;
  for (const std::string& line : fileLines(dir_ + "/" + GetParam().name + "-del.expected")) {
    std::istringstream f(line);
    std::string path, ino, kind;
    std::getline(f, path, '\t');
    std::getline(f, ino, '\t');
    std::getline(f, kind, '\t');
    recorded[path] = {std::stoll(ino), kind == "d"};
  }
  EXPECT_EQ(deleted, recorded);

  if (*GetParam().tskType) {
    std::map<std::string, std::pair<int64_t, bool>> fls;
    std::istringstream lines(toolOutput({"fls", "-f", GetParam().tskType, "-r", "-p", "-d", del}));
    for (std::string line; std::getline(lines, line);) {
      // "r/- * 1612(realloc):\tdocs/report.txt"
      const size_t star = line.find(" * ");
      const size_t tab = line.find('\t');
      if (star == std::string::npos || tab == std::string::npos) continue;
      fls[line.substr(tab + 1)] = {std::stoll(line.substr(star + 3)), line[0] == 'd'};
    }
    EXPECT_EQ(deleted, fls);
  }

  // Live names only in the live listing.
  Tree live;
  dumpTree(m.volume->RootItem(), live, {});
  for (const auto& [path, e] : recorded) EXPECT_EQ(live.count(path), 0u) << path;
  EXPECT_EQ(live.count("docs/keep.txt"), 1u);
  EXPECT_EQ(live.count("many/entry 0102.txt"), 1u);
  EXPECT_EQ(live.count("many/entry 0099.txt"), 1u);

  // The name whose inode was left still reads whole.
  TVolumeItem* notes = itemAt(m.volume->RootItem(), "docs/notes.txt");
  ASSERT_NE(notes, nullptr);
  EXPECT_TRUE(notes->isDeleted());
  bool ok = false;
  EXPECT_TRUE(readItem(notes, ok) == readWholeFile(dir_ + "/tree/docs/notes.txt"));
  EXPECT_TRUE(ok);
}

// A zeroed block pointer is a hole: its block reads as zeros and the data
// after it stays at its offset; a file of holes only reads as zeros.
TEST_P(UfsImage, HoleReadsAsZerosAndKeepsTheRestInPlace) {
  Mounted m = mountUfs(image("-del"));
  ASSERT_NE(m.ufs(), nullptr);
  TVolumeItem* holed = itemAt(m.volume->RootItem(), "holed.bin");
  ASSERT_NE(holed, nullptr);
  bool ok = false;
  const std::string data = readItem(holed, ok);
  EXPECT_TRUE(ok);
  std::string expected = readWholeFile(dir_ + "/tree/holed.bin");
  ASSERT_EQ(data.size(), expected.size());
  const uint32_t bs = m.ufs()->blockSize;
  expected.replace(2 * bs, std::min<size_t>(bs, expected.size() - 2 * bs), std::min<size_t>(bs, expected.size() - 2 * bs), '\0');
  EXPECT_TRUE(data == expected);
  // A file of holes only owns no sectors: it reads as zeros of its size.
  TVolumeItem* sparse = itemAt(m.volume->RootItem(), "big/single.bin");
  ASSERT_NE(sparse, nullptr);
  const std::string zeros = readItem(sparse, ok);
  EXPECT_TRUE(ok);
  EXPECT_TRUE(zeros == std::string(300000, '\0'));
  if (*GetParam().tskType) {
    Tree fls = flsTree(image("-del"), false, 0, GetParam().tskType);
    EXPECT_TRUE(data == toolOutput({"icat", "-f", GetParam().tskType, image("-del"), std::to_string(fls.at("holed.bin").id)}));
    EXPECT_TRUE(zeros ==
                toolOutput({"icat", "-f", GetParam().tskType, image("-del"), std::to_string(fls.at("big/single.bin").id)}));
  }
}

INSTANTIATE_TEST_SUITE_P(Ufs, UfsImage, ::testing::ValuesIn(images()), imageName);

// --- single behaviours

TEST_F(UfsFixture, AutomountOfTheEngineFindsTheVolume) {
  const std::string image = dir_ + "/ufs2-le-32k.img";
  ImageUnchanged guard(image);
  ClearFileSystemRegistry();
  SetReaderRegistration(TReaderModule::UFS, &ufsvolume::registerFS);
  registerFileSystems();
  {
    TRecovery engine;
    TRawFileDisk disk(image, 512);
    engine.setDisk(&disk);
    engine.openDiskAsVolume(true, false);
    ASSERT_NE(engine.FVolume, nullptr);
    EXPECT_EQ(engine.FVolumeFS, fsUFS);
    ASSERT_NE(engine.FVolume->RootItem(), nullptr);
    EXPECT_NE(childNamed(engine.FVolume->RootItem(), "hello.txt"), nullptr);
    engine.setDisk(nullptr);
  }
  SetReaderRegistration(TReaderModule::UFS, {});
}

// A time beyond 32 bits shows as 0 on its own file; the folder lists on.
TEST_F(UfsFixture, TimeBeyondThirtyTwoBitsShowsAsZero) {
  vantrel::testing::TempDir tmp;
  const std::string image = tmp.path + "/time.img";
  std::filesystem::copy_file(dir_ + "/ufs2-le-32k.img", image);
  toolOutput({"python3", std::string(VANTREL_SOURCE_DIR) + "/tests/fixtures/ufs_unlink.py", image, "settime",
              "docs/keep.txt", "8589934592"});
  Mounted m = mountUfs(image);
  ASSERT_NE(m.ufs(), nullptr);
  TVolumeItem* docs = itemAt(m.volume->RootItem(), "docs");
  ASSERT_NE(docs, nullptr);
  TVolumeItem* keep = childNamed(docs, "keep.txt");
  ASSERT_NE(keep, nullptr);
  EXPECT_EQ(keep->getModifiedTime(), 0);
  EXPECT_NE(childNamed(docs, "report.txt"), nullptr);
  EXPECT_NE(childNamed(docs, "notes.txt"), nullptr);
  EXPECT_NE(childNamed(docs, "sub"), nullptr);
  EXPECT_NE(childNamed(docs, "report.txt")->getModifiedTime(), 0);
}

// A sparse file far larger than the memory of the machine (its size reached
// through missing indirect blocks), on a volume that claims room for it, reads
// as its data then zeros at any offset. Its holes took a list entry each:
// 32 MiB of list for every TiB of 32 KiB blocks, so a 16 TiB sparse file or a
// damaged inode claiming that much cost 4 GiB before the first byte read, and
// this one's 256 GiB could not be had and the file read as nothing.
TEST_F(UfsFixture, HugeSparseFileReadsWithoutListingItsHoles) {
  vantrel::testing::TempDir tmp;
  const std::string image = tmp.path + "/huge.img";
  std::filesystem::copy_file(dir_ + "/ufs2-le-32k.img", image);
  constexpr uint64_t kPiB = uint64_t{1} << 50;
  toolOutput({"python3", std::string(VANTREL_SOURCE_DIR) + "/tests/fixtures/ufs_unlink.py", image, "fssize", "-",
              std::to_string(2 * kPiB / 4096), "size", "hello.txt", std::to_string(kPiB)});
  Mounted m = mountUfs(image);
  ASSERT_NE(m.ufs(), nullptr);
  ASSERT_EQ(m.ufs()->blockSize, 32768u);
  TVolumeItem* hello = itemAt(m.volume->RootItem(), "hello.txt");
  ASSERT_NE(hello, nullptr);
  EXPECT_EQ(hello->getFileSize(), static_cast<int64_t>(kPiB));
  // The first block is the file's own fragment (then what the fragments
  // after it hold); the rest are holes.
  const std::string source = readWholeFile(dir_ + "/tree/hello.txt");
  std::string head(source.size(), 'x');
  EXPECT_EQ(hello->readFileAt(head.data(), static_cast<int32_t>(head.size()), 0), static_cast<int32_t>(head.size()));
  EXPECT_EQ(head, source);
  for (const int64_t offset : {int64_t{40000}, int64_t{1} << 40, static_cast<int64_t>(kPiB / 2),
                               static_cast<int64_t>(kPiB) - 70000}) {
    std::string data(70000, 'x');
    EXPECT_EQ(hello->readFileAt(data.data(), static_cast<int32_t>(data.size()), offset), 70000) << offset;
    EXPECT_TRUE(data == std::string(70000, '\0')) << offset;
  }
}

// A relisted root (the engine cleared its children) gives every item once.
TEST_F(UfsFixture, RelistingGivesTheSameChildren) {
  Mounted m = mountUfs(dir_ + "/ufs1-le-8k.img");
  ASSERT_NE(m.ufs(), nullptr);
  TVolumeItem* root = m.volume->RootItem();
  root->addChildren(0);
  const int32_t first = root->getChildrenCount(true);
  root->clearChildren();
  root->addChildren(0);
  EXPECT_EQ(root->getChildrenCount(true), first);
}

}  // namespace
