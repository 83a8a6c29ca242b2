// Inodes that fail their checksum. A volume with metadata checksums (mke2fs's
// default) keeps a CRC-32C in each inode; an inode whose bytes were changed
// (a table block overwritten, one byte flipped) is taken for damaged: listed
// under its entry's name with a WARNING, never read, and refused by the save
// (an ERROR, counted among its errors), while everything else on the volume
// is listed and saved whole. The same change on a volume without checksums
// reads as before. The images are mke2fs -d volumes of a small tree
// (tests/fixtures/ext_checksums.sh); debugfs places the inodes and removes a
// file, The Sleuth Kit's istat tells what the inode still claims.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "extscantestutil.h"
#include "exttestutil.h"
#include "fs/ext/extcrc32c.h"
#include "fs/ext/ext4items.h"
#include "tests/common/logcapture.h"
#include "tests/common/tempdir.h"
#include "tests/common/testtools.h"

using namespace vantrel;
using namespace vantrel::exttest;

namespace {

namespace fs = std::filesystem;

const std::string& checksumDir() {
  static std::string failure;
  static const std::string dir = vantrel::testing::buildFixturesOnce(
      std::string(VANTREL_SOURCE_DIR) + "/tests/fixtures/ext_checksums.sh", "ext_checksums", failure);
  EXPECT_EQ(failure, "");
  return dir;
}

// The byte offset of a path's inode in the image, by debugfs.
int64_t inodeOffset(const std::string& image, const std::string& path) {
  const std::string text = unixkit::toolOutput({"debugfs", "-R", "imap \"" + path + "\"", image});
  std::smatch m;
  if (!std::regex_search(text, m, std::regex(R"(located at block (\d+), offset (0x[0-9a-f]+))"))) {
    ADD_FAILURE() << "debugfs imap " << path << ": " << text;
    return -1;
  }
  return std::stoll(m[1]) * 1024 + std::stoll(m[2], nullptr, 16);
}

int inodeNumber(const std::string& image, const std::string& path) {
  const std::string text = unixkit::toolOutput({"debugfs", "-R", "imap \"" + path + "\"", image});
  std::smatch m;
  return std::regex_search(text, m, std::regex(R"(Inode (\d+) is part)")) ? std::stoi(m[1]) : -1;
}

// istat's "size:" of an inode: what its bytes claim, checksum aside.
std::string istatSize(const std::string& image, int inode) {
  const std::string text = unixkit::toolOutput({"istat", image, std::to_string(inode)});
  std::smatch m;
  return std::regex_search(text, m, std::regex(R"(\nsize: (\d+))")) ? std::string(m[1]) : "";
}

void overwrite(const std::string& image, int64_t offset, const std::string& bytes) {
  std::fstream f(image, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(offset);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The tree a save of the root wrote into folder (the root is saved as a
// folder of its own name).
unixkit::Tree savedRootTree(const std::string& folder) {
  fs::directory_iterator it(folder);
  if (it == fs::directory_iterator()) return {};
  return unixkit::manifestOfFolder(it->path().string());
}

std::string readAt(const std::string& image, int64_t offset, size_t count) {
  std::ifstream f(image, std::ios::binary);
  std::string bytes(count, '\0');
  f.seekg(offset);
  f.read(bytes.data(), static_cast<std::streamsize>(count));
  return bytes;
}

// Flips the bits of one byte at offset within the inode.
void flipByte(const std::string& image, int64_t inodeAt, int at) {
  std::string b = readAt(image, inodeAt + at, 1);
  b[0] = static_cast<char>(~b[0]);
  overwrite(image, inodeAt + at, b);
}

// The inode's first count bytes replaced with seeded noise.
void noise(const std::string& image, int64_t inodeAt, size_t count) {
  std::mt19937 random(1217);
  std::string bytes(count, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  overwrite(image, inodeAt, bytes);
}

TEST(ExtChecksum, Crc32cOfBothFormsAndPieces) {
  // The standard check value of CRC-32C.
  const std::string check = "123456789";
  EXPECT_EQ(~ext::crc32c(~0u, check.data(), check.size()), 0xE3069283u);
  EXPECT_EQ(~ext::crc32cPortable(~0u, check.data(), check.size()), 0xE3069283u);
  // The instruction and the tables agree at every length and alignment, and
  // a checksum of pieces is that of the whole.
  std::mt19937 random(5);
  std::vector<uint8_t> bytes(600);
  for (uint8_t& b : bytes) b = static_cast<uint8_t>(random());
  for (size_t from = 0; from < 9; ++from)
    for (size_t n = 0; from + n <= 300; n += 1 + n / 7) {
      const uint32_t seed = static_cast<uint32_t>(random());
      const uint32_t whole = ext::crc32c(seed, bytes.data() + from, n);
      ASSERT_EQ(whole, ext::crc32cPortable(seed, bytes.data() + from, n)) << from << " " << n;
      const size_t cut = n / 3;
      ASSERT_EQ(whole, ext::crc32c(ext::crc32c(seed, bytes.data() + from, cut), bytes.data() + from + cut, n - cut));
    }
}

// Every image as it was made: the whole tree listed and saved, byte for
// byte, without a WARNING or ERROR line; the deleted-files scan of the
// copies with a file removed lists its inode (the inode debugfs freed keeps
// a valid checksum) as The Sleuth Kit finds it.
TEST(ExtChecksum, HealthyVolumesWholeAndQuiet) {
  const std::string& dir = checksumDir();
  ASSERT_FALSE(dir.empty());
  unixkit::Tree source = unixkit::manifestOfFolder(dir + "/tree");
  for (const char* name : {"csum256", "csum128", "seed", "plain", "ext2", "csum256-del", "plain-del"}) {
    SCOPED_TRACE(name);
    const std::string image = dir + "/" + name + ".img";
    const bool removed = std::string(name).find("-del") != std::string::npos;
    {
      vantrel::testing::LogCapture log;
      Mounted m = mountExt(image);
      ASSERT_NE(m.volume, nullptr);
      EXPECT_EQ(m.ext()->sb.inodeChecksums, std::string(name).rfind("csum", 0) == 0 || std::string(name) == "seed");
      unixkit::Tree ours;
      unixkit::DumpOptions options;
      options.skipNames = {"lost+found"};
      unixkit::dumpTree(m.volume->RootItem(), ours, options);
      unixkit::Tree want = source;
      if (removed) want.erase("docs/gone.txt");
      unixkit::CompareOptions compare;
      compare.ids = false;
      EXPECT_EQ(unixkit::compareTrees(ours, want, compare), "");
      vantrel::testing::TempDir out;
      EXPECT_EQ(unixkit::saveTree(m.volume->RootItem(), out.path), 0);
      unixkit::Tree saved = savedRootTree(out.path);
      saved.erase("lost+found");
      compare.times = false;
      EXPECT_EQ(unixkit::compareTrees(saved, unixkit::savedNames(want), compare), "");
      EXPECT_EQ(log.problems(), "");
    }
    if (!removed) continue;
    auto disk = unixkit::openImage(image);
    ExtScan scan(disk.get(), scanDeletedFiles);
    scan.runQuietly();
    const std::set<std::string> want = deletedInodesWithASize(image);
    ASSERT_EQ(want.size(), 1u);
    std::set<std::string> listed;
    TVolumeItem* root = scan.engine.getRootItem();
    ASSERT_NE(root, nullptr);
    std::function<void(TVolumeItem*)> walk = [&](TVolumeItem* item) {
      for (uint32_t i = 0; i < item->children.count(); ++i) {
        TVolumeItem* child = item->children.get(i);
        if (child->getName().rfind("inode ", 0) == 0) listed.insert(child->getName());
        walk(child);
      }
    };
    walk(root);
    EXPECT_EQ(listed, want);
  }
}

// One inode changed on each kind of volume.
struct Change {
  const char* image;
  const char* path;  // whose inode changes
  const char* how;   // "flip": one byte at offset; "noise": the first count bytes
  int at;
  bool refused;  // the volume's checksums tell
};
void PrintTo(const Change& c, std::ostream* os) { *os << c.image << " " << c.path << " " << c.how << " " << c.at; }

class ExtChangedInode : public ::testing::TestWithParam<Change> {};

TEST_P(ExtChangedInode, RefusedWhereTheChecksumTellsElseUnchanged) {
  const Change& c = GetParam();
  const std::string& dir = checksumDir();
  ASSERT_FALSE(dir.empty());
  vantrel::testing::TempDir tmp;
  const std::string image = tmp / "changed.img";
  fs::copy_file(dir + "/" + c.image + ".img", image);
  const int64_t at = inodeOffset(image, c.path);
  ASSERT_GT(at, 0);
  const int number = inodeNumber(image, c.path);
  const std::string claimed = istatSize(image, number);
  if (std::string(c.how) == "flip")
    flipByte(image, at, c.at);
  else
    noise(image, at, static_cast<size_t>(c.at));
  // A flipped time leaves what The Sleuth Kit reads of the inode as it was:
  // only the checksum tells.
  if (std::string(c.how) == "flip") {
    EXPECT_EQ(istatSize(image, number), claimed);
  }

  unixkit::Tree source = unixkit::manifestOfFolder(dir + "/tree");
  vantrel::testing::LogCapture log;
  Mounted m = mountExt(image);
  ASSERT_NE(m.volume, nullptr);
  TVolumeItem* item = unixkit::itemAt(m.volume->RootItem(), c.path);
  ASSERT_NE(item, nullptr) << "the entry is still listed";
  auto* ext = dynamic_cast<Text4VolumeItem*>(item);
  ASSERT_NE(ext, nullptr);
  EXPECT_EQ(ext->checksumFailed, c.refused);
  unixkit::Tree ours;
  unixkit::DumpOptions options;
  options.skipNames = {"lost+found"};
  options.withData = false;
  unixkit::dumpTree(m.volume->RootItem(), ours, options);
  vantrel::testing::TempDir out;
  const int32_t errors = unixkit::saveTree(m.volume->RootItem(), out.path);
  const unixkit::Tree saved = savedRootTree(out.path);
  const std::string problems = log.problems();
  const std::string savedPath = unixkit::savedName(c.path);
  if (!c.refused) {
    EXPECT_EQ(problems, "");
    EXPECT_EQ(errors, 0);
    ASSERT_EQ(saved.count(savedPath), 1u);
    EXPECT_EQ(saved.at(savedPath).sha256, source.at(c.path).sha256);
    return;
  }
  const std::string name = fs::path(c.path).filename().string();
  EXPECT_NE(problems.find("\"" + name + "\" (inode " + std::to_string(number) + "): the inode fails its checksum"),
            std::string::npos)
      << problems;
  const bool folder = source.at(c.path).folder;
  // A refused file is a save error, and no file of its name is written; a
  // refused folder lists nothing (its files are not presented).
  if (!folder) {
    EXPECT_EQ(errors, 1);
    EXPECT_NE(problems.find("is not saved: its inode " + std::to_string(number) + " fails its checksum"),
              std::string::npos)
        << problems;
    EXPECT_EQ(saved.count(savedPath), 0u);
  }
  // Everything else is saved whole.
  for (const auto& [path, e] : source) {
    if (path == c.path || path.rfind(std::string(c.path) + "/", 0) == 0 || e.folder) continue;
    const std::string s = unixkit::savedName(path);
    if (fs::is_symlink(dir + "/tree/" + path)) continue;
    ASSERT_EQ(saved.count(s), 1u) << path;
    EXPECT_EQ(saved.at(s).sha256, e.sha256) << path;
  }
}

const Change kChanges[] = {
    // The access time (byte 8): the low half of the checksum is wrong.
    {"csum256", "docs/numbers.txt", "flip", 8, true},
    {"csum128", "docs/numbers.txt", "flip", 8, true},
    // The creation time past the first 128 bytes: the high half covers it.
    {"csum256", "docs/numbers.txt", "flip", 0x90, true},
    // The seed kept in the superblock, not the (changed) UUID.
    {"seed", "docs/numbers.txt", "flip", 8, true},
    // The checksum field itself.
    {"csum256", "one.txt", "flip", 124, true},
    // A whole inode of noise, and a folder's.
    {"csum256", "docs/numbers.txt", "noise", 256, true},
    {"csum128", "docs/numbers.txt", "noise", 128, true},
    {"csum256", "deep/a", "noise", 256, true},
    // Without checksums a changed time changes nothing that is read.
    {"plain", "docs/numbers.txt", "flip", 8, false},
    {"ext2", "docs/numbers.txt", "flip", 8, false},
};
INSTANTIATE_TEST_SUITE_P(Images, ExtChangedInode, ::testing::ValuesIn(kChanges));

// An extent tree block changed so that it still looks like one: its first
// extent moved by one block. With checksums the file's read stops there (a
// save error, with a WARNING); without, the volume has nothing to tell it by.
TEST(ExtChecksum, ChangedExtentTreeBlockStopsTheRead) {
  const std::string& dir = checksumDir();
  ASSERT_FALSE(dir.empty());
  const std::string path = "docs/sparse.bin";
  const std::string want = unixkit::readWholeFile(dir + "/tree/" + path);
  for (const char* name : {"csum256", "csum128", "plain"}) {
    SCOPED_TRACE(name);
    const bool checked = std::string(name) != "plain";
    vantrel::testing::TempDir tmp;
    const std::string image = tmp / "changed.img";
    fs::copy_file(dir + "/" + name + ".img", image);
    const std::string stat = unixkit::toolOutput({"debugfs", "-R", "stat " + path, image});
    std::smatch m;
    ASSERT_TRUE(std::regex_search(stat, m, std::regex(R"(\(ETB0\):(\d+))"))) << stat;
    const int64_t block = std::stoll(m[1]);
    flipByte(image, block * 1024, 12 + 8);  // the first leaf's start, low byte
    {
      // Still a tree block to The Sleuth Kit, mapping the file elsewhere.
      const std::string icat = unixkit::toolOutput({"icat", image, std::to_string(inodeNumber(image, path))});
      EXPECT_EQ(icat.size(), want.size());
      EXPECT_NE(icat, want);
    }
    vantrel::testing::LogCapture log;
    Mounted m2 = mountExt(image);
    ASSERT_NE(m2.volume, nullptr);
    TVolumeItem* item = unixkit::itemAt(m2.volume->RootItem(), path);
    ASSERT_NE(item, nullptr);
    bool ok = false;
    const std::string read = unixkit::readItem(item, ok);
    vantrel::testing::TempDir out;
    const int32_t errors = unixkit::saveTree(item, out.path);
    if (checked) {
      EXPECT_FALSE(ok);
      EXPECT_TRUE(read.empty()) << read.size() << " bytes read";
      EXPECT_EQ(errors, 1);
      EXPECT_NE(log.problems().find("extent tree block " + std::to_string(block) + " fails its checksum"),
                std::string::npos)
          << log.problems();
    } else {
      EXPECT_TRUE(ok);
      EXPECT_EQ(errors, 0);
      EXPECT_EQ(log.problems(), "");
    }
  }
}

// The deleted-files scan: a freed inode turned to noise is passed over with
// one WARNING line (it held a deleted file); noise in the part of a table
// the volume never used (whatever the disk held before) is no damage: an
// INFO line.
TEST(ExtChecksum, DeletedScanPassesOverFailingInodes) {
  const std::string& dir = checksumDir();
  ASSERT_FALSE(dir.empty());
  struct Row {
    int inode;  // 0: the removed file's
  };
  for (const Row row : {Row{0}, Row{128}}) {
    SCOPED_TRACE(row.inode);
    vantrel::testing::TempDir tmp;
    const std::string image = tmp / "changed.img";
    fs::copy_file(dir + "/csum256-del.img", image);
    const std::set<std::string> removed = deletedInodesWithASize(image);
    ASSERT_EQ(removed.size(), 1u);
    const int inode = row.inode ? row.inode : std::stoi(removed.begin()->substr(6));
    const std::string text = unixkit::toolOutput({"debugfs", "-R", "imap <" + std::to_string(inode) + ">", image});
    std::smatch m;
    ASSERT_TRUE(std::regex_search(text, m, std::regex(R"(located at block (\d+), offset (0x[0-9a-f]+))"))) << text;
    noise(image, std::stoll(m[1]) * 1024 + std::stoll(m[2], nullptr, 16), 256);
    auto disk = unixkit::openImage(image);
    ExtScan scan(disk.get(), scanDeletedFiles);
    vantrel::testing::LogCapture log;
    scan.run();
    const std::string problems = log.problems();
    std::set<std::string> listed;
    TVolumeItem* root = scan.engine.getRootItem();
    ASSERT_NE(root, nullptr);
    std::function<void(TVolumeItem*)> walk = [&](TVolumeItem* item) {
      for (uint32_t i = 0; i < item->children.count(); ++i) {
        if (item->children.get(i)->getName().rfind("inode ", 0) == 0) listed.insert(item->children.get(i)->getName());
        walk(item->children.get(i));
      }
    };
    walk(root);
    if (row.inode == 0) {
      EXPECT_EQ(listed, std::set<std::string>{});
      EXPECT_EQ(log.count(TLogLevel::WARNING), 1) << problems;
      EXPECT_EQ(log.count(TLogLevel::ERROR), 0) << problems;
      EXPECT_NE(problems.find("1 inodes fail their checksum (damaged inode tables): passed over"), std::string::npos)
          << problems;
    } else {
      EXPECT_EQ(listed, removed);
      EXPECT_EQ(problems, "");
      EXPECT_NE(log.dump().find("1 inodes of the tables' never-used parts fail their checksum"), std::string::npos);
    }
  }
}

}  // namespace
