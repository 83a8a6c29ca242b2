// FAT12, FAT16, FAT32 and exFAT volumes whose files the Linux kernel's vfat
// and exfat drivers wrote in pieces and then deleted (tests/fixtures/
// fat_kernel_frag.sh, a job of its own in the shared kernel-fixtures guest;
// skipped where the tools are absent), each type at two cluster sizes or
// more: those of small volumes, and those of camera cards and sticks (32
// and 128 KiB; FAT32's 128 KiB on 4 KiB logical sectors), each with a
// folder of 1,600 long names. The guest's listings before and after
// the deletions are the oracle of the bytes, The Sleuth Kit's fls and icat
// the oracle of what the volume still shows of the deleted files.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>

#include "disk/rawfiledisk.h"
#include "engine/filesystems.h"
#include "engine/recovery.h"
#include "engine/scantype.h"
#include "fattestutil.h"
#include "foundation/stream.h"
#include "fs/exfat/exfatvolume.h"
#include "fs/fat/fat.h"
#include "tests/common/guestlist.h"
#include "tests/common/unixkit.h"

using namespace vantrel;
using namespace vantrel::fattest;
using vantrel::testing::GuestEntry;
using vantrel::testing::GuestList;

namespace {

const auto* const kUtc = ::testing::AddGlobalTestEnvironment(new UtcEnvironment);

struct FragCase {
  const char* image;
  bool fat;  // vfat (else exfat)
  TFatType type;
  const char* label;
  int64_t clusterBytes;
};
void PrintTo(const FragCase& c, std::ostream* os) { *os << c.image; }

std::string dataOf(TVolumeItem& item) {
  TMemoryStream out;
  EXPECT_TRUE(item.SaveFileToStream(out)) << item.Name;
  return out.text();
}

class KernelFragImages : public FatFamilyImages<FragCase> {
 protected:
  void SetUp() override {
    FatFamilyImages<FragCase>::SetUp();
    if (!kernelImageMakerPresent()) GTEST_SKIP() << "the kernel-fixtures image maker is absent";
    std::string error;
    dir_ = scriptFixtureDir("fat_kernel_frag.sh", &error);
    if (error.find("failed (77)") != std::string::npos) GTEST_SKIP() << error;
    ASSERT_TRUE(error.empty()) << error;
    const std::string name = GetParam().image;
    list_ = vantrel::testing::readGuestList(dir_ + "/" + name.substr(0, name.find('.')) + ".list");
    ASSERT_GT(list_.before.size(), 1600u);
    fls_ = runFls(image());
    // fls's path of each file the kernel deleted, and the path it had: a
    // deleted 8.3 name without a long one lost its first letter.
    for (const auto& [path, e] : fls_) {
      if (!e.deleted || e.folder) continue;
      std::string source = path;
      if (!list_.before.count(source)) {
        const size_t slash = source.rfind('/') + 1;
        for (const auto& [p, b] : list_.before)
          if (!list_.after.count(p) && p.size() == source.size() && p.compare(0, slash, source, 0, slash) == 0 &&
              p.compare(slash + 1, std::string::npos, source, slash + 1, std::string::npos) == 0)
            source = p;
      }
      gone_[path] = source;
    }
  }
  std::string image() const { return dir_ + "/" + GetParam().image; }
  // Whether a deleted file reads whole. A FAT table keeps no chain of a
  // deleted file: its clusters are read one after the other from its first,
  // stepping over the runs of live files created before it only. The kernel
  // gave frag/b.bin's clusters in turns with c.bin, created in the same
  // instant, so past its first cluster b.bin reads c.bin's bytes (fls and
  // icat step over every allocated cluster instead). exFAT's table keeps the
  // chain.
  bool readWhole(const std::string& path) const { return !(GetParam().fat && path == "frag/b.bin"); }
  TFileSystemKind kind() const { return GetParam().fat ? fsFAT : fsExFAT; }

  // The rows of a tree that differ from the oracles: a live file's size and
  // bytes as the guest listed them after the deletions, a deleted one's as
  // it listed them before; every path, folder or file, deleted or not, as
  // fls lists it (sizes included).
  std::string differences(TVolumeItem* root) {
    std::map<std::string, TVolumeItem*> items;
    collectMounted(root, "", items);
    PathTable ours;
    std::ostringstream diff;
    int shown = 0;
    auto note = [&](const std::string& text) {
      if (shown++ < 30) diff << text << "\n";
    };
    for (const auto& [path, item] : items) {
      ours[path] = {item->isContainer(), item->isDeleted(), item->isContainer() ? 0 : item->getFileSize()};
      if (item->isContainer()) continue;
      const std::string md5 = vantrel::testing::md5Hex(dataOf(*item));
      if (!item->isDeleted()) {
        auto it = list_.after.find(path);
        if (it == list_.after.end() || it->second.md5 != md5) note("live file differs: " + path);
        continue;
      }
      auto source = gone_.find(path);
      if (source == gone_.end()) continue;  // fls's own word below
      const GuestEntry& was = list_.before.at(source->second);
      const std::string& icat = icatOf(path);
      if (!readWhole(path)) {
        const auto first = static_cast<size_t>(GetParam().clusterBytes);
        if (dataOf(*item).substr(0, first) != icat.substr(0, first))
          note("deleted file's first cluster differs from icat's: " + path);
        continue;
      }
      if (md5 != was.md5) note("deleted file differs from what it held: " + path);
      if (dataOf(*item) != icat) note("deleted file differs from icat: " + path);
    }
    for (const auto& [path, e] : list_.after)
      if (!items.count(path) || items.at(path)->isDeleted()) note("live path missing: " + path);
    const std::string paths = pathDifferences(ours, pathTable(fls_));
    return diff.str() + paths;
  }

  // icat's bytes of the entry fls lists at a path, read once.
  const std::string& icatOf(const std::string& path) {
    auto it = icat_.find(path);
    if (it == icat_.end()) {
      std::string err;
      it = icat_.emplace(path, std::string()).first;
      runProgram({"icat", image(), std::to_string(fls_.at(path).inode)}, it->second, &err);
    }
    return it->second;
  }

  std::string dir_;
  std::map<std::string, std::string> icat_;
  GuestList list_;
  std::map<std::string, FlsEntry> fls_;
  std::map<std::string, std::string> gone_;  // fls's path of a deleted file -> its path before
};

}  // namespace

// The fixture has what it is for: the volume's cluster size, files in
// pieces (fls's sectors for frag/a.bin and for the deleted frag/b.bin are
// not one run), deletions in the big folder, a deleted folder tree.
TEST_P(KernelFragImages, TheKernelLeftFilesInPiecesAndDeletions) {
  for (const char* path : {"frag/a.bin", "frag/b.bin"}) {
    SCOPED_TRACE(path);
    ASSERT_EQ(fls_.count(path), 1u);
    std::string out;
    runProgram({"istat", image(), std::to_string(fls_.at(path).inode)}, out);
    std::istringstream words(out.substr(out.find("Sectors:")));
    int64_t last = -1;
    int runs = 0;
    for (std::string w; words >> w;) {
      if (w.find_first_not_of("0123456789") != std::string::npos) continue;
      const int64_t s = std::stoll(w);
      if (s != last + 1) ++runs;
      last = s;
    }
    EXPECT_GT(runs, 3);
  }
  EXPECT_TRUE(fls_.at("frag/b.bin").deleted);
  EXPECT_EQ(gone_.size(), 160u + 6u);
  EXPECT_EQ(gone_.count("gone/inner/three.bin"), 1u);
}

// Opened as the program opens a disk: the label and the cluster size are
// the volume's; every path, live or deleted, is fls's with its kind and
// size; each live file reads as the kernel wrote it, each deleted one as it
// was before the deletion and as icat reads it (on exFAT the one in pieces
// among them; on FAT its first cluster, see readWhole). The live tree saved through the engine gives every live file its
// bytes, and a deleted file the save takes along its old bytes. The log
// holds no ERROR or WARNING line.
TEST_P(KernelFragImages, BrowsedAndSavedAsTheKernelWroteThem) {
  TRawFileDisk disk(image());
  ASSERT_TRUE(disk.open(false));
  ProgramResources resources;
  LogCapture log;
  unixkit::ImageUnchanged unchanged(image());
  {
    ProgramSession session(&disk);
    ASSERT_TRUE(session.opened);
    TRecovery& engine = session.engine;
    ASSERT_NE(engine.FVolume, nullptr);
    EXPECT_EQ(engine.FVolume->Name, GetParam().label);
    EXPECT_EQ(engine.FVolume->getAllocBlockSize(), GetParam().clusterBytes);
    if (GetParam().fat) {
      auto* volume = dynamic_cast<TFATVolume*>(engine.FVolume.get());
      ASSERT_NE(volume, nullptr);
      ASSERT_NE(volume->fat(), nullptr);
      EXPECT_EQ(volume->fat()->fatType, GetParam().type);
    } else {
      EXPECT_NE(dynamic_cast<TExFATVolume*>(engine.FVolume.get()), nullptr);
    }
    TVolumeItem* root = engine.FVolume->RootItem();
    EXPECT_EQ(differences(root), "");

    std::map<std::string, TVolumeItem*> items;
    collectMounted(root, "", items);
    TempDir out;
    for (uint32_t i = 0; i < root->children.count(); ++i) {
      TVolumeItem* child = root->children.get(i);
      if (!child->isDeleted()) {
        EXPECT_EQ(unixkit::saveTree(child, out.path), 0) << child->Name;
      }
    }
    std::map<std::string, std::string> saved;  // the save's path -> MD5
    for (const auto& e : std::filesystem::recursive_directory_iterator(out.path))
      if (e.is_regular_file())
        saved[std::filesystem::relative(e.path(), out.path).string()] =
            vantrel::testing::md5Hex(readFile(e.path().string()));
    std::ostringstream wrong;
    for (const auto& [path, e] : list_.after) {
      if (e.type != 'f') continue;
      auto it = saved.find(unixkit::savedName(path));
      if (it == saved.end() || it->second != e.md5) wrong << "live: " << path << "\n";
      if (it != saved.end()) saved.erase(it);
    }
    for (const auto& [flsPath, source] : gone_) {
      auto it = saved.find(unixkit::savedName(flsPath));
      if (it == saved.end()) continue;  // in a deleted folder: not saved with the live tree
      // One that does not read whole is saved as it reads.
      const std::string want = readWhole(flsPath) ? list_.before.at(source).md5
                                                  : vantrel::testing::md5Hex(dataOf(*items.at(flsPath)));
      if (it->second != want) wrong << "deleted: " << flsPath << "\n";
      saved.erase(it);
    }
    for (const auto& [path, md5] : saved) wrong << "extra: " << path << "\n";
    EXPECT_EQ(wrong.str().substr(0, 3000), "");
  }
  const std::string problems = problemLines(log);
  EXPECT_TRUE(problems.empty()) << problems;
}

// The deleted-files and the lost-files scans of the image each rebuild the
// one volume with every path fls lists, live or deleted, and the bytes as
// the kernel wrote them (a deleted file's as they were before the
// deletion, and as icat reads them). The log holds no ERROR or WARNING line.
TEST_P(KernelFragImages, DeletedAndLostFilesScansRebuildTheVolume) {
  ProgramResources resources;
  for (const TScanType type : {scanDeletedFiles, scanLostFiles}) {
    SCOPED_TRACE(type == scanDeletedFiles ? "deleted-files scan" : "lost-files scan");
    TRawFileDisk disk(image());
    ASSERT_TRUE(disk.open(false));
    LogCapture log;
    {
      vantrel::testing::QuietListener listener;
      TRecovery engine;
      engine.setListener(&listener);
      ASSERT_TRUE(engine.setDisk(&disk));
      engine.FAvailableFileSystems = FileSystemBit(kind());
      engine.FScanType = type;
      engine.doScan();
      TVolumeItem* root = engine.getRootItem();
      ASSERT_NE(root, nullptr);
      ASSERT_EQ(root->children.count(), 1u);
      EXPECT_EQ(differences(root->children.get(0)), "");
      engine.setDisk(nullptr);
      engine.setListener(nullptr);
    }
    const std::string problems = problemLines(log);
    EXPECT_TRUE(problems.empty()) << problems;
  }
}

INSTANTIATE_TEST_SUITE_P(Kernel, KernelFragImages,
                         ::testing::Values(FragCase{"kf32.img", true, TFatType::FAT32, "KF32", 512},
                                           FragCase{"kf16.img", true, TFatType::FAT16, "KF16", 4096},
                                           FragCase{"kx4k.img", false, TFatType::FAT32, "KX4K", 4096},
                                           FragCase{"kx32k.img", false, TFatType::FAT32, "KX32K", 32768},
                                           FragCase{"kf32k.img", true, TFatType::FAT32, "KF32K", 32768},
                                           FragCase{"kf128k.img", true, TFatType::FAT32, "KF128K", 131072},
                                           FragCase{"kx128k.img", false, TFatType::FAT32, "KX128K", 131072},
                                           FragCase{"kf12c512.img", true, TFatType::FAT12, "KF12C512", 512},
                                           FragCase{"kf12c4k.img", true, TFatType::FAT12, "KF12C4K", 4096},
                                           FragCase{"kf16c32k.img", true, TFatType::FAT16, "KF16C32K", 32768}),
                         [](const auto& info) {
                           const std::string name = info.param.image;
                           return name.substr(0, name.find('.'));
                         });
