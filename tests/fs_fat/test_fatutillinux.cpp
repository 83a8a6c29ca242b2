// FAT volumes nobody in this project made. First the test images of util-linux's
// blkid (tests/fs_fat/data/util-linux), written by mtools, by Windows XP, by
// mkdosfs with a CP850 label and by a camera that leaves no real dates. Each
// is opened as the program opens an image file (the disk manager, then the
// engine's automount of the disk or of its one partition): the volume shows
// the label the writer gave it, its tree equals The Sleuth Kit's path for
// path, and the log holds no ERROR or WARNING line. Then names mtools gives
// a first byte 0xE5 (CP850 "Õ"), which a directory entry keeps as 0x05, and
// lower-case names beyond ASCII that it keeps as 8.3 names with case flags.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "disk/disks.h"
#include "fattestutil.h"
#include "fs/exfat/exfatvolume.h"
#include "fs/fat/fat.h"
#include "disk/rawfiledisk.h"
#include "foundation/stream.h"
#include "tests/common/unixkit.h"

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

// Opens the image as the program opens a disk, with the FAT reader alone
// registered, and hands its root to check; nothing of it may log a problem.
template <typename Check>
void withMountedFat(const std::string& image, Check check) {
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
    check(root);
  }
  EXPECT_EQ(problemLines(log), "");
  ClearFileSystemRegistry();
  ReleaseItemStatusNames();
}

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

  withMountedFat(image, [&](TVolumeItem* root) {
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
  });
}

// mcopy keeps a name whose base or extension is all lower case, letters
// beyond ASCII among them, as an upper-case CP850 short name with the case
// flags of byte 12 and no long name ("ünïcode.txt" as "ÜNÏCODE TXT", flags
// 0x18). Each is listed, read and saved under the name it was copied with,
// every letter the flags cover in lower case, not A-Z alone ("ÜnÏcode.txt").
// A deleted one keeps the "_" of its deletion mark.
TEST(FatLowerCaseShortNames, BeyondAsciiAreListedAndSavedAsCopied) {
  vantrel::testing::TempDir dir;
  const std::string image = dir.file("lc.img");
  struct Name {
    std::string copied;    // the source file's name (UTF-8)
    std::string entry;     // the 11 bytes of the short entry mcopy writes
    uint8_t flags;         // its byte 12
  };
  const std::vector<Name> names = {
      {"\xC3\xBCn\xC3\xAF" "code.txt", "\x9AN\xD8" "CODE TXT", 0x18},  // ünïcode.txt
      {"\xC3\xBC" "bung.TXT", "\x9A" "BUNG   TXT", 0x08},                // übung.TXT
      {"\xC3\x87" "A.\xC3\xA7\xC3\xA0", "\x80" "A      \x80\xB7 ", 0x10},  // ÇA.çà
      {"\xC3\xB5x.txt", "\x05X      TXT", 0x18},                         // õx.txt: 0x05 stands for 0xE5
  };
  std::string script = "cd '" + dir.path + "' && mkfs.fat -C lc.img 2048 >/dev/null";
  std::string copies;
  for (size_t i = 0; i < names.size(); ++i) {
    script += " && printf 'file " + std::to_string(i) + "\\n' > '" + names[i].copied + "'";
    copies += " '" + names[i].copied + "'";
  }
  script += " && printf 'gone\\n' > '\xC3\xA9te.txt' && export LC_ALL=C.UTF-8 MTOOLS_SKIP_CHECK=1 && mcopy -i lc.img" +
            copies + " '\xC3\xA9te.txt' ::/ && mdel -i lc.img '::/\xC3\xA9te.txt'";
  std::string output;
  ASSERT_EQ(vantrel::testing::runProgram({"sh", "-c", script}, output), 0) << output;
  // mcopy wrote 8.3 entries with the case flags and no long names.
  const std::string bytes = readFile(image);
  for (const Name& n : names) {
    const size_t at = bytes.find(n.entry);
    ASSERT_NE(at, std::string::npos) << n.copied;
    ASSERT_EQ(at % 32, 0u) << n.copied;
    EXPECT_EQ(static_cast<uint8_t>(bytes[at + 12]), n.flags) << n.copied;
  }
  ASSERT_NE(bytes.find("\xE5TE     TXT\x20\x18"), std::string::npos);
  // No long-name entry in the root folder (after the reserved sectors and the tables).
  const auto u16 = [&](size_t at) { return static_cast<size_t>(static_cast<uint8_t>(bytes[at])) |
                                           static_cast<size_t>(static_cast<uint8_t>(bytes[at + 1])) << 8; };
  const size_t rootStart = (u16(14) + static_cast<uint8_t>(bytes[16]) * u16(22)) * u16(11);
  for (size_t at = rootStart; at < rootStart + 32 * u16(17); at += 32)
    EXPECT_NE(bytes[at + 11] & 0x3F, 0x0F) << "a long-name entry at " << at;

  withMountedFat(image, [&](TVolumeItem* root) {
    PathTable want;
    for (const Name& n : names) want[n.copied] = {false, false, 7};
    want["_te.txt"] = {false, true, 5};
    const PathTable ours = mountedPathTable(root);
    EXPECT_EQ(ours, want) << pathDifferences(ours, want);
    const std::string saved = dir.file("saved");
    ASSERT_EQ(::mkdir(saved.c_str(), 0755), 0);
    for (size_t i = 0; i < names.size(); ++i) {
      TVolumeItem* item = root->findChild(names[i].copied);
      ASSERT_NE(item, nullptr) << names[i].copied;
      EXPECT_EQ(unixkit::saveTree(item, saved), 0) << names[i].copied;
      EXPECT_EQ(readFile(saved + "/" + names[i].copied), "file " + std::to_string(i) + "\n") << names[i].copied;
    }
  });
}
