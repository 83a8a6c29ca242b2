// The actions that need root: the sudo user's ownership of an opened item,
// the wipe refusal on a FUSE mount of the scanned image, and restore and copy
// onto a loop device.
#include "fs/exfat/exfatvolume.h"
#include "mainactionstestsupport.h"
#include "ui/wizard/savevolpage.h"

using namespace vantrel;
using namespace vantrel::uitest;

namespace {

// Run for a sudo user, the saved file becomes theirs and the folder lets
// them reach it without listing or changing it.
TEST_F(MainActions, OpenItemUnderSudoGivesTheFileToTheInvokingUser) {
  REQUIRE_ROOT();
  ScopedEnv sudoUid("SUDO_UID", "65534");
  ScopedEnv sudoGid("SUDO_GID", "65534");
  ASSERT_TRUE(openImage(sampleImage())) << log.dump();
  selectFile("Documents", "LETTER.TXT");
  answers = {mrYes};
  window->ActionOpenItemExecute();
  ASSERT_EQ(launched.size(), 1u) << log.dump();
  struct stat st {};
  ASSERT_EQ(::lstat(launched[0].c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  const std::string folder = launched[0].substr(0, launched[0].rfind('/'));
  ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 0777, 0711u);
}

// Run for a sudo user, the folders the save page makes for the save (its
// default "recovered" folder and the dated one in it) are theirs, as those a
// save makes; before, they stayed root's and the user could not change them.
TEST_F(MainActions, SavePageFoldersUnderSudoBelongToTheInvokingUser) {
  REQUIRE_ROOT();
  ScopedEnv sudoUid("SUDO_UID", "65534");
  ScopedEnv sudoGid("SUDO_GID", "65533");
  const std::string above = shm + "/home";
  std::filesystem::create_directories(above);
  auto* edit = window->findChild<QLineEdit*>("EditSaveVolPath");
  ASSERT_NE(edit, nullptr);
  edit->setText(qs(above + "/recovered/ dated"));
  window->savePage()->applyPath(window->recovery(), true);
  EXPECT_EQ(window->recovery()->FSavePath, above + "/recovered/ dated");
  for (const std::string& folder : {above + "/recovered", above + "/recovered/ dated"}) {
    struct stat st {};
    ASSERT_EQ(::lstat(folder.c_str(), &st), 0) << folder;
    EXPECT_EQ(st.st_uid, 65534u) << folder;
    EXPECT_EQ(st.st_gid, 65533u) << folder;
  }
  struct stat st {};
  ASSERT_EQ(::lstat(above.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u) << "a folder that was there is left as it is";
}

// Deleted items on the volume the program runs from: refused with the
// program-volume warning, nothing wiped. The program's folder lies in a FUSE
// mount (exfat-fuse over a loop device) of the very image that is scanned.
class WipeOnProgramVolume : public MainActions {
 protected:
  void beforeWindow() override { SetReaderRegistration(TReaderModule::exFAT, &exfatvolume::registerFS); }
  void TearDown() override {
    std::string out;
    if (!mnt.empty()) fattest::runProgram({"umount", mnt}, out);
    if (!loop.empty()) fattest::runProgram({"losetup", "-d", loop}, out);
    SetReaderRegistration(TReaderModule::exFAT, {});
    MainActions::TearDown();
  }
  std::string mnt, loop;
};

TEST_F(WipeOnProgramVolume, WipingDeletedItemsOnTheProgramsVolumeIsRefused) {
  REQUIRE_ROOT();
  const std::string image = shm + "/program.img";
  std::string out;
  ASSERT_EQ(fattest::runProgram({"truncate", "-s", "64M", image}, out), 0);
  ASSERT_EQ(fattest::runProgram({"mkfs.exfat", image}, out), 0) << out;
  ASSERT_EQ(fattest::runProgram({"losetup", "-f", "--show", image}, loop), 0) << loop;
  loop.erase(loop.find_last_not_of("\n") + 1);
  mnt = shm + "/mnt";
  ::mkdir(mnt.c_str(), 0755);
  // The FUSE daemon keeps running: started without an output pipe, nothing waits for it.
  ASSERT_EQ(std::system(("mount.exfat-fuse '" + loop + "' '" + mnt + "' >/dev/null 2>&1").c_str()), 0);
  ::mkdir((mnt + "/program").c_str(), 0755);
  std::ofstream(mnt + "/program/vantrel") << "the program";
  std::ofstream(mnt + "/notes.txt") << "notes";
  ::sync();
  ASSERT_TRUE(openImage(image)) << log.dump();
  window->programVolume = [&] { return mnt + "/program/"; };
  tree()->selectNode(nodes()->topNode());
  QCoreApplication::processEvents();
  const int row = rowOf("notes.txt");
  ASSERT_GE(row, 0) << log.dump();
  clickRow(row);
  grid()->setFocus();
  // The results of a deleted-files scan hang under a root marked deleted.
  bool found = false;
  TVolumeItemList list;
  list.push(window->currItem());
  TVolumeItem::getFSRootOfList(list, found)->setStatus(TVolumeItemStatus::DELETED, true);
  window->ActionWipeItemExecute();
  ASSERT_FALSE(boxes.empty()) << log.dump();
  EXPECT_EQ(boxes.back().text, translate("other_wipedeletedLostwarningProgramVol"));
  EXPECT_EQ(boxes.back().buttons.size(), 1u);
  EXPECT_TRUE(rec()->wiped.empty());
  // From elsewhere the question names the volume, and No wipes nothing.
  window->programVolume = [&] { return shm + "/"; };
  answers = {mrNo};
  window->ActionWipeItemExecute();
  EXPECT_EQ(boxes.back().buttons.size(), 2u);
  EXPECT_NE(boxes.back().text, translate("other_wipedeletedLostwarningProgramVol"));
  EXPECT_TRUE(rec()->wiped.empty());
}

// Restore and copy onto a loop device: the bytes arrive, and the target is
// opened exclusively, so a mounted target is refused.
TEST_F(DiskTools, RestoreCopyRefreshAndWipeOnALoopDevice) {
  REQUIRE_ROOT();
  const std::string blank = shm + "/blank.img";
  std::string out;
  ASSERT_EQ(fattest::runProgram({"truncate", "-s", std::to_string(std::filesystem::file_size(sampleImage())), blank}, out), 0);
  std::string loop;
  ASSERT_EQ(fattest::runProgram({"losetup", "-f", "--show", blank}, loop), 0);
  loop.erase(loop.find_last_not_of("\n") + 1);
  struct Detach {
    std::string dev;
    ~Detach() {
      std::string o;
      fattest::runProgram({"losetup", "-d", dev}, o);
    }
  } detach{loop};
  // The loop device's disk object; a job that changes a disk re-reads the disk
  // list, so it is looked up again before each action.
  auto loopDisk = [&]() -> TDisk* {
    for (int i = 0; i < window->diskManager()->getDiskCount(); ++i)
      if (window->diskManager()->getDisk(i)->getDevicePath() == loop) return window->diskManager()->getDisk(i);
    return nullptr;
  };
  window->diskManager()->scanForPhysDisks();
  TDisk* target = loopDisk();
  if (!target) GTEST_SKIP() << "the disk list does not show " << loop;
  select(target);
  window->openFileDialog = [&](const std::string&, const std::string&, const std::string&) { return sampleImage(); };
  window->ActionRestoreImageFileExecute();
  EXPECT_EQ(md5Of(loop), md5Of(sampleImage())) << log.dump();
  // Copy from the sample image disk onto the loop device.
  ASSERT_EQ(fattest::runProgram({"dd", "if=/dev/zero", "of=" + loop, "bs=1M", "count=1", "conv=notrunc"}, out), 0);
  TDisk* source = addImage(sampleImage());
  window->selectSourceDisk(source);
  // The restore re-read the list when another device came or went meanwhile:
  // the disk object of before may be gone.
  target = loopDisk();
  ASSERT_NE(target, nullptr);
  window->setCopyDestination(target);
  window->ActionCopyDiskExecute();
  EXPECT_EQ(md5Of(loop), md5Of(sampleImage())) << log.dump();
  // Refresh rewrites what it reads: the content stays.
  target = loopDisk();
  ASSERT_NE(target, nullptr);
  select(target);
  answers = {mrYes};
  window->ActionRefreshDiskExecute();
  EXPECT_TRUE(log.contains("Refresh disk done")) << log.dump();
  EXPECT_EQ(md5Of(loop), md5Of(sampleImage()));
  // Wipe disk after both questions: all zeros.
  target = loopDisk();
  ASSERT_NE(target, nullptr);
  select(target);
  answers = {mrYes, mrYes};
  window->ActionWipeDiskExecute();
  const std::string zeros = shm + "/zeros.img";
  ASSERT_EQ(fattest::runProgram({"truncate", "-s", std::to_string(std::filesystem::file_size(sampleImage())), zeros}, out), 0);
  EXPECT_EQ(md5Of(loop), md5Of(zeros)) << log.dump();
}

// The free-space areas of a loop device's disk list. An area is free in one
// table kind's view: the first one starts at block 0 and holds the table, and
// an area of the mounted volumes' view holds the partitions the system did
// not mount. No tool writes such an area; a gap between partitions is still
// wiped, and only it.
class FreeSpaceAreas : public DiskTools {
 protected:
  void TearDown() override {
    std::string out;
    if (!mnt.empty()) fattest::runProgram({"umount", mnt}, out);
    dev.reset();
    DiskTools::TearDown();
  }
  // A 64 MiB disk of sectorSize-byte sectors with the sfdisk layout, its
  // partitions formatted by the given mkfs commands (the partition device last).
  void makeDisk(uint32_t sectorSize, const std::string& layout, const std::vector<std::vector<std::string>>& mkfs) {
    using vantrel::testing::LoopDevice;
    dev.reset();
    loop.clear();
    image = shm + "/disk.img";
    std::string out;
    ::unlink(image.c_str());
    ASSERT_EQ(fattest::runProgram({"truncate", "-s", "64M", image}, out), 0);
    {
      // sfdisk counts in the device's sectors.
      LoopDevice plain(image, LoopDevice::Kind::Plain, sectorSize);
      ASSERT_FALSE(plain.path().empty());
      std::ofstream(shm + "/layout") << layout;
      ASSERT_EQ(std::system(("sfdisk -q --no-reread '" + plain.path() + "' < '" + shm + "/layout' >/dev/null 2>&1").c_str()),
                0);
    }
    dev = std::make_unique<LoopDevice>(image, LoopDevice::Kind::Partitioned, sectorSize);
    loop = dev->path();
    ASSERT_FALSE(loop.empty());
    for (size_t i = 0; i < mkfs.size(); ++i) {
      std::vector<std::string> cmd = mkfs[i];
      cmd.push_back(loop + "p" + std::to_string(i + 1));
      ASSERT_EQ(fattest::runProgram(cmd, out), 0) << out;
    }
    ::sync();
  }
  // The disk list read again as File > Refresh disk list does.
  void listDisks() { window->ActionRefreshDiskTreeExecute(); }
  TDisk* area(const std::string& name, TDiskFlags kind) {
    for (int i = 0; i < window->diskManager()->getDiskCount(); ++i) {
      TDisk* d = window->diskManager()->getDisk(i);
      if (d->getDevicePath() != loop) continue;
      for (int32_t j = 0; j < d->getPartitionCount(); ++j) {
        TDisk* p = d->getPartition(j);
        if (p && p->getName() == name && (p->getFlags() & dfFreeSpace) && (p->getFlags() & kind)) return p;
      }
    }
    return nullptr;
  }
  // Runs a writing tool on the area; the user answers Yes to every question.
  void runTool(const std::string& tool, TDisk* target) {
    // A file of its own each time: the disk list keeps an image file added before.
    const std::string pattern = shm + "/pattern" + std::to_string(++patterns) + ".img";
    std::string out;
    ASSERT_EQ(fattest::runProgram({"sh", "-c", "head -c 1048576 /dev/zero | tr '\\0' '\\377' > '" + pattern + "'"},
                                  out),
              0);
    window->openFileDialog = [pattern](const std::string&, const std::string&, const std::string&) { return pattern; };
    answers = {mrYes, mrYes, mrYes};
    if (tool == "copy") {
      window->selectSourceDisk(addImage(pattern));
      window->setCopyDestination(target);
      window->ActionCopyDiskExecute();
      return;
    }
    select(target);
    if (tool == "wipe") window->ActionWipeDiskExecute();
    if (tool == "refresh") window->ActionRefreshDiskExecute();
    if (tool == "restore") window->ActionRestoreImageFileExecute();
  }
  std::unique_ptr<vantrel::testing::LoopDevice> dev;
  std::string image, loop, mnt;
  int patterns = 0;
};

// FAT16 at 2048 and NTFS with 2 MiB between them, ext4 to the end.
const char* const kMbrLayout =
    "label: dos\n"
    "start=2048, size=40960, type=6\n"
    "start=47104, size=36864, type=7\n"
    "start=83968, type=83\n";

TEST_F(FreeSpaceAreas, NoToolWritesAnAreaThatHoldsThePartitionTable) {
  REQUIRE_ROOT();
  struct Case {
    uint32_t sectorSize;
    const char* layout;
    std::vector<std::string> mkfs;
    const char* area;
  };
  // The GPT disk of 4 KiB sectors: the first area holds the protective MBR,
  // the header and the entries; the last one the backup header and entries.
  const char* const gptLayout = "label: gpt\nstart=256, size=12288\n";
  // Logical partitions: the extended boot record of the first one lies in
  // the 1 MiB before it, which no partition covers.
  const char* const extendedLayout =
      "label: dos\n"
      "start=2048, size=40960, type=6\n"
      "start=43008, size=40960, type=5\n"
      "start=45056, size=16384, type=83\n";
  const Case cases[] = {
      {512, kMbrLayout, {"mkfs.fat", "-F", "16"}, "Free space 0->2047"},
      {512, extendedLayout, {"mkfs.fat", "-F", "16"}, "Free space 43008->45055"},
      {4096, gptLayout, {"mke2fs", "-q", "-t", "ext4"}, "Free space 0->255"},
      {4096, gptLayout, {"mke2fs", "-q", "-t", "ext4"}, "Free space 12544->16383"},
  };
  for (const Case& c : cases) {
    for (const std::string tool : {"wipe", "refresh", "restore", "copy"}) {
      SCOPED_TRACE(std::string(c.area) + " " + tool);
      ASSERT_NO_FATAL_FAILURE(makeDisk(c.sectorSize, c.layout, {c.mkfs}));
      listDisks();
      TDisk* target = area(c.area, c.sectorSize == 512 ? dfMBRpart : dfGUIDpart);
      ASSERT_NE(target, nullptr) << log.dump();
      const std::string before = md5Of(loop);
      boxes.clear();
      runTool(tool, target);
      EXPECT_EQ(md5Of(loop), before) << log.dump();
      ASSERT_FALSE(boxes.empty()) << log.dump();
      EXPECT_EQ(boxes.back().text, translate("other_writingOnFreeSpaceAreaNotPossible"));
    }
  }
}

// The ext4 partition mounted: the system's view has one area before it, over
// the FAT and NTFS partitions. It is refused whether the volume is still
// mounted or was unmounted since the list was read.
TEST_F(FreeSpaceAreas, TheMountedVolumesViewDoesNotWipeTheOtherPartitions) {
  REQUIRE_ROOT();
  ASSERT_NO_FATAL_FAILURE(
      makeDisk(512, kMbrLayout, {{"mkfs.fat", "-F", "16"}, {"mkntfs", "-Q", "-F"}, {"mke2fs", "-q", "-t", "ext4"}}));
  mnt = shm + "/mnt";
  ::mkdir(mnt.c_str(), 0755);
  std::string out;
  ASSERT_EQ(fattest::runProgram({"mount", loop + "p3", mnt}, out), 0) << out;
  listDisks();
  TDisk* target = area("Free space 0->83967", dfOSpart);
  ASSERT_NE(target, nullptr) << log.dump();
  for (const bool mounted : {true, false}) {
    SCOPED_TRACE(mounted ? "mounted" : "unmounted");
    if (!mounted) {
      ASSERT_EQ(fattest::runProgram({"umount", mnt}, out), 0) << out;
      mnt.clear();
    }
    const std::string before = md5Of(loop);
    boxes.clear();
    runTool("wipe", target);
    EXPECT_EQ(md5Of(loop), before) << log.dump();
  }
  EXPECT_EQ(boxes.back().text, translate("other_writingOnFreeSpaceAreaNotPossible"));
}

// The 2 MiB between FAT and NTFS is free in every view: the wipe zeroes it
// and nothing else.
TEST_F(FreeSpaceAreas, AGapBetweenPartitionsIsWipedAndNothingElse) {
  REQUIRE_ROOT();
  ASSERT_NO_FATAL_FAILURE(
      makeDisk(512, kMbrLayout, {{"mkfs.fat", "-F", "16"}, {"mkntfs", "-Q", "-F"}, {"mke2fs", "-q", "-t", "ext4"}}));
  std::string out;
  // Bytes in the gap, to see them go.
  ASSERT_EQ(fattest::runProgram({"sh", "-c", "head -c 2097152 /dev/urandom | dd of=" + loop +
                                                 " bs=512 seek=43008 conv=notrunc status=none"},
                                out),
            0);
  const std::string expected = shm + "/expected.img";
  ASSERT_EQ(fattest::runProgram({"dd", "if=" + loop, "of=" + expected, "bs=1M", "status=none"}, out), 0);
  ASSERT_EQ(fattest::runProgram({"dd", "if=/dev/zero", "of=" + expected, "bs=512", "seek=43008", "count=4096",
                                 "conv=notrunc", "status=none"},
                                out),
            0);
  listDisks();
  TDisk* target = area("Free space 43008->47103", dfMBRpart);
  ASSERT_NE(target, nullptr) << log.dump();
  runTool("wipe", target);
  EXPECT_EQ(md5Of(loop), md5Of(expected)) << log.dump();
}

}  // namespace

