// FAT volumes nobody in this project made. First the test images of util-linux's
// blkid (tests/fs_fat/data/util-linux), written by mtools, by Windows XP, by
// mkdosfs with a CP850 label and by a camera that leaves no real dates. Each
// is opened as the program opens an image file (the disk manager, then the
// engine's automount of the disk or of its one partition): the volume shows
// the label the writer gave it, its tree equals The Sleuth Kit's path for
// path, and the log holds no ERROR or WARNING line. Then names mtools gives
// a first byte 0xE5 (CP850 "Õ"), which a directory entry keeps as 0x05.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "disk/disks.h"
#include "fattestutil.h"
#include "fs/exfat/exfatvolume.h"
#include "fs/fat/fat.h"
#include "disk/rawfiledisk.h"
#include "foundation/stream.h"

using namespace vantrel;
using namespace vantrel::fattest;

namespace {

struct UtilLinuxImage {
  const char* image;
  TFatType type;
  const char* label;
  int32_t folders;  // what fls lists below the root
};
void PrintTo(const UtilLinuxImage& c, std::ostream* os) { *os << c.image; }

// The image unpacked into dir, as a file of its own.
std::string unpacked(const std::string& image, const vantrel::testing::TempDir& dir) {
  const std::string packed = std::string(VANTREL_SOURCE_DIR) + "/tests/fs_fat/data/util-linux/" + image + ".xz";
  const std::string out = dir.file(image);
  std::string output;
  EXPECT_EQ(vantrel::testing::runProgram({"sh", "-c", "xz -d -c '" + packed + "' > '" + out + "'"}, output), 0)
      << output;
  return out;
}

using FatUtilLinuxImages = FatFamilyImages<UtilLinuxImage>;

}  // namespace

// fat.img: mtools' FAT12 floppy (its boot sector carries a one-entry table);
// fat16_noheads.img: a camera's FAT16 whose entries all hold a date of month
// and day 0, the root's label among them (the image stops halfway through the
// volume, after its folders); fat32_xp_label1.img: FAT32 formatted by Windows
// XP, the label in the root only, the boot code running over the place of a
// partition table; fat32_cp850_O_tilde.img: the label "ÕÕÕ" in CP850, its
// first byte kept as 0x05 in the root entry.
TEST_P(FatUtilLinuxImages, LabelTreeAndQuietLogAsTheWriterLeftThem) {
  const UtilLinuxImage& c = GetParam();
  vantrel::testing::TempDir dir;
  const std::string image = unpacked(c.image, dir);
  const PathTable want = [&] {
    PathTable t = pathTable(runFls(image));
    // A label entry mlabel or Windows removed is no file.
    for (auto it = t.begin(); it != t.end();) it = it->second.deleted ? t.erase(it) : std::next(it);
    return t;
  }();
  EXPECT_EQ(static_cast<int32_t>(want.size()), c.folders);

  ProgramResources resources;
  LogCapture log;
  {
    // mtools' boot sector lists the volume as a partition from block 0.
    ImageSession session(image);
    ASSERT_NE(session.disk, nullptr);
    ASSERT_LE(session.disk->getPartitionCount(), 1);
    TFATVolume* volume = session.volume;
    ASSERT_NE(volume, nullptr);
    ASSERT_NE(volume->fat(), nullptr);
    EXPECT_EQ(volume->fat()->fatType, c.type);
    EXPECT_EQ(volume->DiskOffset, 0);
    EXPECT_EQ(volume->Name, c.label);
    ASSERT_NE(session.engine().getRootItem(), nullptr);
    EXPECT_EQ(session.engine().getRootItem()->Name, c.label);
    const PathTable ours = mountedPathTable(session.engine().getRootItem());
    EXPECT_EQ(ours, want) << pathDifferences(ours, want);
  }
  EXPECT_EQ(problemLines(log), "");
}

INSTANTIATE_TEST_SUITE_P(Writers, FatUtilLinuxImages,
                         ::testing::Values(UtilLinuxImage{"fat.img", TFatType::FAT12, "TEST-FAT", 0},
                                           UtilLinuxImage{"fat16_noheads.img", TFatType::FAT16, "VTech 1070", 5},
                                           UtilLinuxImage{"fat32_xp_label1.img", TFatType::FAT32, "LABEL1", 0},
                                           UtilLinuxImage{"fat32_cp850_O_tilde.img", TFatType::FAT32,
                                                          "\xC3\x95\xC3\x95\xC3\x95", 0}),
                         [](const auto& info) {
                           std::string name = info.param.image;
                           for (char& ch : name)
                             if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return name;
                         });

// A short name that starts with 0xE5 is kept with 0x05 in its place, since
// 0xE5 there marks a deleted entry: such files are live, listed as The Sleuth
// Kit lists them (it shows the short name's non-ASCII bytes as "^"), named
// with their "Õ" and read whole.
TEST(FatNamesStartingWithE5, AreLiveFilesWithTheirOwnName) {
  vantrel::testing::TempDir dir;
  const std::string image = dir.file("e5.img");
  std::string output;
  const std::string script = "cd '" + dir.path + "' && mkfs.fat -C e5.img 2048 >/dev/null && "
                             "printf 'long name\\n' > '\xC3\x95test.txt' && printf 'short\\n' > '\xC3\x95\xC3\x95.TXT' && "
                             "LC_ALL=C.UTF-8 MTOOLS_SKIP_CHECK=1 mcopy -i e5.img '\xC3\x95test.txt' "
                             "'\xC3\x95\xC3\x95.TXT' ::/";
  ASSERT_EQ(vantrel::testing::runProgram({"sh", "-c", script}, output), 0) << output;
  // mtools wrote both short entries with 0x05 first.
  const std::string bytes = readFile(image);
  ASSERT_NE(bytes.find("\x05TEST   TXT"), std::string::npos);
  ASSERT_NE(bytes.find("\x05\xE5      TXT"), std::string::npos);
  PathTable want = pathTable(runFls(image));
  ASSERT_EQ(want.size(), 2u);
  EXPECT_EQ(want.count("\xC3\x95test.txt"), 1u);
  EXPECT_EQ(want.count("^^.TXT"), 1u);
  want["\xC3\x95\xC3\x95.TXT"] = want["^^.TXT"];
  want.erase("^^.TXT");

  ClearFileSystemRegistry();
  InitItemStatusNames();
  fat::registerFS();
  ProgramResources resources;
  LogCapture log;
  {
    TRawFileDisk disk(image);
    ASSERT_TRUE(disk.open(false));
    ProgramSession session(&disk);
    ASSERT_TRUE(session.opened);
    TVolumeItem* root = session.engine.getRootItem();
    ASSERT_NE(root, nullptr);
    const PathTable ours = mountedPathTable(root);
    EXPECT_EQ(ours, want) << pathDifferences(ours, want);
    for (const auto& [name, text] : {std::pair<std::string, std::string>{"\xC3\x95test.txt", "long name\n"},
                                     {"\xC3\x95\xC3\x95.TXT", "short\n"}}) {
      TVolumeItem* item = root->findChild(name);
      ASSERT_NE(item, nullptr) << name;
      EXPECT_FALSE(item->isDeleted()) << name;
      TMemoryStream data;
      EXPECT_TRUE(item->SaveFileToStream(data)) << name;
      EXPECT_EQ(data.text(), text) << name;
    }
  }
  EXPECT_EQ(problemLines(log), "");
  ClearFileSystemRegistry();
  ReleaseItemStatusNames();
}
