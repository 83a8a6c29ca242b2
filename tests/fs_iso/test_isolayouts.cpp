// The ISO 9660 reader on the layouts that writers' options make
// (tests/fixtures/iso_layouts.sh): ISO levels 1, 2 and 3, folders eleven
// deep (-D), Joliet names of up to 103 characters, an entry with the hidden
// flag and one left out of the Joliet tree, an El Torito boot image and its
// catalogue, relaxed ISO names without Joliet and ISO 9660:1999 names (a
// name that holds a ";" of its own), the last of three sessions,
// and a file of 4500 MiB in two extents. Each image is opened as the explore road opens an image file
// (disk manager, automount) and compared path for path with osirrox's
// extraction, bytes and times; a save through the engine writes the same.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "disk/disks.h"
#include "disk/rawfiledisk.h"
#include "engine/recovery.h"
#include "fs/exfat/exfatvolume.h"
#include "tests/common/quietlistener.h"
#include "tests/common/unixkit.h"
#include "tests/fs_iso/isotestutil.h"

using namespace vantrel;
using namespace vantrel::isotest;

namespace {

const auto* const kUtc = ::testing::AddGlobalTestEnvironment(new UtcEnvironment);

const std::string& layoutsDir() { return scriptFixtureDir("iso_layouts.sh", "iso_layouts"); }

// An image file opened as the disk manager opens it, automounted by the engine.
struct Explored {
  explicit Explored(const std::string& image) {
    ClearFileSystemRegistry();
    exfatvolume::registerFS();
    isovolume::registerFS();
    disk = manager.addImageDisk(image, true, false);
    if (!disk) return;
    engine.setListener(&listener);
    engine.setDisk(disk);
    engine.openDiskAsVolume(true, false);
  }
  ~Explored() {
    engine.setDisk(nullptr);
    engine.setListener(nullptr);
    ClearFileSystemRegistry();
  }
  TDiskManager manager;
  TDisk* disk = nullptr;
  vantrel::testing::QuietListener listener;
  TRecovery engine;
};

struct LayoutCase {
  const char* image;
  const char* volumeName;
  bool joliet;
};

class IsoLayouts : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(IsoLayouts, ExploreAndSaveGiveWhatOsirroxExtracts) {
  const LayoutCase& c = GetParam();
  const std::string image = layoutsDir() + "/" + c.image + ".iso";
  unixkit::ImageUnchanged guard(image);
  LogCapture log;
  const Tree oracle = folderTree(layoutsDir() + "/" + c.image + ".x");
  ASSERT_GT(oracle.size(), 10u);
  Explored x(image);
  ASSERT_NE(x.disk, nullptr);
  ASSERT_EQ(x.engine.FVolumeFS, fsISO);
  ASSERT_NE(x.engine.getRootItem(), nullptr);
  EXPECT_EQ(x.engine.getRootItem()->Name, c.volumeName);
  auto* iso = dynamic_cast<TISOVolume*>(x.engine.FVolume.get());
  ASSERT_NE(iso, nullptr);
  EXPECT_EQ(iso->jolietNames, c.joliet);
  expectSameTree(itemTree(x.engine.getRootItem()), oracle, c.image);

  // The same image on a device of 512-byte blocks (a stick it was written to).
  {
    TRawFileDisk disk512(image, 512);
    ASSERT_TRUE(disk512.open(false));
    TISOVolume volume512(&disk512, nullptr, nullptr);
    ASSERT_TRUE(volume512.mount(true, false));
    expectSameTree(itemTree(volume512.RootItem()), oracle, std::string(c.image) + " on 512-byte blocks");
  }

  TempDir out;
  EXPECT_EQ(saveFolder(x.engine.getRootItem(), out.path), 0);
  Tree files;
  for (const auto& [path, e] : folderTree(out.path + "/" + SaveFileName(c.volumeName)))
    if (!e.folder) files[path] = e;
  expectSameTree(files, savedNames(oracle), std::string("saved ") + c.image);
  EXPECT_EQ(log.problems(), "");
}

INSTANTIATE_TEST_SUITE_P(Iso, IsoLayouts,
                         ::testing::Values(LayoutCase{"level1", "LEVEL_ONE", false},
                                           LayoutCase{"level2", "LEVEL_TWO", true},
                                           LayoutCase{"level3", "LEVEL_THREE", true},
                                           LayoutCase{"relaxed", "RELAXED", false},
                                           LayoutCase{"level4", "LEVEL_FOUR", false},
                                           LayoutCase{"sessions", "THIRD", true}),
                         [](const auto& info) { return std::string(info.param.image); });

// The SHA-256 of an item's bytes read in pieces of 1 MiB.
std::string itemSha256(TVolumeItem* item) {
  unixkit::Sha256 hash;
  std::vector<char> buffer(1 << 20);
  for (int64_t at = 0; at < item->getFileSize();) {
    const int32_t n = item->readFileAt(buffer.data(), static_cast<int32_t>(buffer.size()), at);
    if (n <= 0) break;
    hash.add(buffer.data(), static_cast<size_t>(n));
    at += n;
  }
  return hash.hex();
}

// A file of 4500 MiB, in two extents of which the first ends 2048 bytes
// short of 4 GiB: one item of its whole size, its bytes across the seam as
// written, and a save that writes it whole.
TEST(IsoLayoutsHuge, AFileBeyondFourGibibytesReadsAndSavesWhole) {
  const std::string image = layoutsDir() + "/huge.iso";
  LogCapture log;
  const int64_t size = 4500ll << 20;
  const std::string want = readText(layoutsDir() + "/huge.sha256").substr(0, 64);
  Explored x(image);
  ASSERT_EQ(x.engine.FVolumeFS, fsISO);
  TVolumeItem* root = x.engine.getRootItem();
  ASSERT_NE(root, nullptr);
  std::map<std::string, TVolumeItem*> items;
  collect(root, "", items);
  ASSERT_EQ(items.size(), 2u);
  TVolumeItem* huge = items.at("huge.bin");
  ASSERT_EQ(huge->getFileSize(), size);
  EXPECT_EQ(readItem(items.at("after.txt")), "after\n");
  char seam[16] = {};
  ASSERT_EQ(huge->readFileAt(seam, 6, (4096ll << 20) - 3), 6);
  EXPECT_EQ(std::string(seam, 6), "across");
  ASSERT_EQ(huge->readFileAt(seam, 4, size - 4), 4);
  EXPECT_EQ(std::string(seam, 4), "tail");
  EXPECT_EQ(itemSha256(huge), want);

  TempDir out;
  EXPECT_EQ(saveFolder(huge, out.path), 0);
  const std::string saved = out.path + "/huge.bin";
  EXPECT_EQ(static_cast<int64_t>(std::filesystem::file_size(saved)), size);
  EXPECT_EQ(unixkit::fileSha256(saved), want);
  std::filesystem::remove(saved);
  EXPECT_EQ(log.problems(), "");
}

}  // namespace
