// The UFS reader on the UFS1 and UFS2 images of dfvfs (made by FreeBSD's
// newfs and kernel on a disk in dangerously-dedicated form: a BSD label in
// sector 1 and the file system 16 sectors in, behind an MBR entry that
// covers the disk from sector 0). Every path, inode, size, time, link target
// and file's bytes against The Sleuth Kit's bodyfile and icat (and the
// inode numbers and sizes dfvfs's own tests state), as the volume a
// lost-volumes scan places, as a save writes it, and as lost-files scans of
// the whole image give it with and without the primary superblock. A mount
// of the whole image must not make up an empty volume from a group's copy of
// the superblock.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "engine/recovery.h"
#include "fs/exfat/exfatvolume.h"
#include "tests/common/logcapture.h"
#include "tests/common/quietlistener.h"
#include "tests/common/tempdir.h"
#include "ufstestutil.h"

using namespace vantrel;
using namespace vantrel::ufstest;
using namespace vantrel::unixkit;

namespace {

constexpr int64_t kVolumeSector = 16;  // the BSD label's partition a

struct DfvfsImage {
  const char* name;     // ufs1, ufs2 (also The Sleuth Kit's type)
  int64_t superblock;   // the primary superblock, from the volume's start
  int64_t folderInode;  // a_directory, as dfvfs's tests give it
};
const DfvfsImage kImages[] = {{"ufs1", 8192, 256}, {"ufs2", 65536, 128}};

// One name of The Sleuth Kit's bodyfile (fls -m).
struct BodyEntry {
  int64_t inode = 0;
  bool folder = false;
  std::string linkTarget;
  int64_t size = 0, atime = 0, mtime = 0, ctime = 0;
};

std::map<std::string, BodyEntry> bodyfile(const std::string& image, const std::string& type) {
  std::map<std::string, BodyEntry> out;
  std::istringstream lines(toolOutput(
      {"fls", "-m", "/", "-r", "-p", "-f", type, "-o", std::to_string(kVolumeSector), image}));
  for (std::string line; std::getline(lines, line);) {
    // 0|/a_link -> target|5|l/lrwxr-xr-x|0|0|24|atime|mtime|ctime|crtime
    std::vector<std::string> f;
    std::istringstream fields(line);
    for (std::string part; std::getline(fields, part, '|');) f.push_back(part);
    if (f.size() < 11 || f[1].rfind("/$OrphanFiles", 0) == 0) continue;
    std::string path = f[1].substr(1);
    BodyEntry e;
    const size_t arrow = path.find(" -> ");
    if (arrow != std::string::npos) {
      e.linkTarget = path.substr(arrow + 4);
      path.resize(arrow);
    }
    e.inode = std::stoll(f[2]);
    e.folder = f[3][0] == 'd';
    e.size = std::stoll(f[6]);
    e.atime = std::stoll(f[7]);
    e.mtime = std::stoll(f[8]);
    e.ctime = std::stoll(f[9]);
    out[path] = e;
  }
  return out;
}

class UfsDfvfs : public ::testing::TestWithParam<DfvfsImage> {
 protected:
  void SetUp() override {
    image_ = tmp_.file(std::string(GetParam().name) + ".raw");
    std::string output;
    ASSERT_EQ(vantrel::testing::runProgram({"sh", "-c",
                                            "xz -d -c '" + std::string(VANTREL_SOURCE_DIR) + "/tests/fs_ufs/data/dfvfs/" +
                                                GetParam().name + ".raw.xz' > '" + image_ + "'"},
                                           output),
              0)
        << output;
    body_ = bodyfile(image_, GetParam().name);
    ASSERT_EQ(body_.size(), 6u);
    // dfvfs's tests: the folder's and its files' inodes, another_file's 22 bytes.
    EXPECT_EQ(body_.at("a_directory").inode, GetParam().folderInode);
    EXPECT_EQ(body_.at("a_directory/a_file").inode, GetParam().folderInode + 1);
    EXPECT_EQ(body_.at("a_directory/another_file").inode, GetParam().folderInode + 2);
    EXPECT_EQ(body_.at("a_directory/another_file").size, 22);
    EXPECT_EQ(body_.at("a_link").inode, 5);
    for (const auto& [path, e] : body_)
      if (!e.folder && e.linkTarget.empty())
        icat_[path] = toolOutput({"icat", "-f", GetParam().name, "-o", std::to_string(kVolumeSector), image_,
                                  std::to_string(e.inode)});
  }
  void TearDown() override { ClearFileSystemRegistry(); }

  // The tree below root as the bodyfile and icat give it: names, inodes,
  // sizes, times, link targets and bytes; "" when equal.
  std::string differences(TVolumeItem* root) {
    std::ostringstream diff;
    std::set<std::string> seen;
    std::function<void(TVolumeItem*, const std::string&, int)> walk = [&](TVolumeItem* folder,
                                                                           const std::string& prefix, int depth) {
      if (depth > 8) return;
      folder->addChildren(0);
      for (int32_t i = 0; i < folder->getChildrenCount(true); ++i) {
        TVolumeItem* c = folder->getChild(i, true);
        if (c->isDeleted()) continue;
        const std::string path = prefix + c->getName();
        if (!seen.insert(path).second) diff << "listed twice: " << path << "\n";
        auto it = body_.find(path);
        if (it == body_.end()) {
          diff << "extra: " << path << "\n";
          continue;
        }
        const BodyEntry& e = it->second;
        if (c->getID() != e.inode) diff << "inode of " << path << ": " << c->getID() << "\n";
        if (c->isContainer() != e.folder) diff << "folder flag of " << path << "\n";
        if (c->getModifiedTime() != e.mtime) diff << "mtime of " << path << ": " << c->getModifiedTime() << "\n";
        if (c->getAccessTime() != e.atime) diff << "atime of " << path << ": " << c->getAccessTime() << "\n";
        // UFS1 shows its change time as the creation time; UFS2 its birth
        // time (the bodyfile has none; newfs and the copy made them in the
        // same second as the change).
        if (c->getCreationTime() != e.ctime) diff << "creation time of " << path << ": " << c->getCreationTime() << "\n";
        if (e.folder) {
          walk(c, path + "/", depth + 1);
          continue;
        }
        if (c->getFileSize() != e.size) diff << "size of " << path << ": " << c->getFileSize() << "\n";
        bool ok = false;
        const std::string data = readItem(c, ok);
        const std::string& want = e.linkTarget.empty() ? icat_.at(path) : e.linkTarget;
        if (!ok || data != want) diff << "bytes of " << path << "\n";
      }
    };
    walk(root, "", 0);
    for (const auto& [path, e] : body_)
      if (!seen.count(path)) diff << "missing: " << path << "\n";
    return diff.str();
  }

  // The image with the primary superblock zeroed.
  std::string withoutPrimary() {
    const std::string copy = tmp_.file(std::string(GetParam().name) + "-nosb.raw");
    std::filesystem::copy_file(image_, copy);
    std::fstream f(copy, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(kVolumeSector * 512 + GetParam().superblock);
    const std::string zeros(8192, '\0');
    f.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
    return copy;
  }

  vantrel::testing::TempDir tmp_;
  std::string image_;
  std::map<std::string, BodyEntry> body_;
  std::map<std::string, std::string> icat_;
};

std::string imageName(const ::testing::TestParamInfo<DfvfsImage>& info) { return info.param.name; }

// Mounted where a lost-volumes scan places it (with or without its primary
// superblock), the volume lists and reads as The Sleuth Kit does; a save
// writes the same bytes and times. A mount of the whole image finds no
// volume rather than one read from the wrong start.
TEST_P(UfsDfvfs, PlacedVolumeReadsAndSavesAsTheSleuthKitAndLogsNothing) {
  for (const std::string& image : {image_, withoutPrimary()}) {
    SCOPED_TRACE(image);
    ImageUnchanged guard(image);
    vantrel::testing::LogCapture log;
    auto disk = openImage(image);
    ASSERT_NE(disk, nullptr);
    ClearFileSystemRegistry();
    ufsvolume::registerFS();
    std::unique_ptr<TVolume> whole = mountAs(disk.get(), fsUFS);
    if (whole) {
      EXPECT_EQ(differences(whole->RootItem()), "") << "a volume of the whole image";
    }
    whole.reset();
    {
      UfsScan s(disk.get(), scanLostVolumes);
      s.engine.doScan();
    }
    ASSERT_EQ(disk->getPartitionCount(), 1);
    auto* part = dynamic_cast<TPartition*>(disk->getPartition(0));
    ASSERT_NE(part, nullptr);
    EXPECT_EQ(part->firstBlock, kVolumeSector);
    EXPECT_EQ(part->lastBlock, 8191);
    ClearFileSystemRegistry();
    ufsvolume::registerFS();
    std::unique_ptr<TVolume> volume = mountAs(part, fsUFS);
    ASSERT_NE(volume, nullptr);
    EXPECT_EQ(differences(volume->RootItem()), "");

    vantrel::testing::TempDir out;
    EXPECT_EQ(saveTree(volume->RootItem(), out.path), 0);
    for (const auto& [path, e] : body_) {
      const std::string saved = out.path + "/Root/" + path;
      struct stat st {};
      ASSERT_EQ(::lstat(saved.c_str(), &st), 0) << path;
      EXPECT_EQ(S_ISDIR(st.st_mode), e.folder) << path;
      if (e.folder) continue;
      EXPECT_TRUE(readWholeFile(saved) == (e.linkTarget.empty() ? icat_.at(path) : e.linkTarget)) << path;
      EXPECT_EQ(st.st_mtime, e.mtime) << path;
      EXPECT_EQ(st.st_atime, e.atime) << path;
    }
    volume.reset();
    EXPECT_EQ(log.problems(), "");
  }
}

// A lost-files scan of the whole image follows the volume its superblocks
// place and lists its tree once, with or without the primary superblock.
TEST_P(UfsDfvfs, LostFilesScanListsTheTreeOnce) {
  for (const std::string& image : {image_, withoutPrimary()}) {
    SCOPED_TRACE(image);
    ImageUnchanged guard(image);
    vantrel::testing::LogCapture log;
    auto disk = openImage(image);
    ASSERT_NE(disk, nullptr);
    UfsScan s(disk.get(), scanLostFiles);
    s.engine.doScan();
    TVolumeItem* root = s.engine.getRootItem();
    ASSERT_NE(root, nullptr);
    ASSERT_EQ(root->children.count(), 1u);
    TVolumeItem* found = root->children.get(0);
    EXPECT_EQ(found->getName(), "UFS Volume #1");
    EXPECT_EQ(differences(found), "");
    EXPECT_EQ(log.problems(), "");
  }
}

INSTANTIATE_TEST_SUITE_P(Dfvfs, UfsDfvfs, ::testing::ValuesIn(kImages), imageName);

}  // namespace
