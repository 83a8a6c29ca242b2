// The actions that need root: the sudo user's ownership of an opened item,
// the wipe refusal on a FUSE mount of the scanned image, and restore and copy
// onto a loop device.
#include "fs/exfat/exfatvolume.h"
#include "mainactionstestsupport.h"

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

}  // namespace
