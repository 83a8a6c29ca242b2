// The disk tool actions: wipe, copy, clean up, refresh, create and restore an
// image, view a disk, and add an image file, a RAID or a ZFS pool to the
// source disks. Every job that writes a disk is refused before it starts when
// the write would reach the running system's disk, the disk it reads from,
// the image file it restores, or (through a free-space area of one table's
// view) a partition table or other partitions; its target is opened
// exclusively (O_EXCL) by the disk layer, which the kernel refuses while
// anything on it is mounted.
#include <QAction>
#include <QStackedWidget>
#include <QTreeWidget>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "disk/disks.h"
#include "disk/raiddisk.h"
#include "disk/sourcepaths.h"
#include "engine/filesystems.h"
#include "engine/jobparams.h"
#include "engine/recovery.h"
#include "foundation/config.h"
#include "foundation/language.h"
#include "foundation/logger.h"
#include "foundation/paths.h"
#include "foundation/unicodestream.h"
#include "foundation/utils.h"
#include "platform/pathdevices.h"
#include "ui/dialogs/pendingdialogs.h"
#include "ui/main/appforms.h"
#include "ui/raid/raidform.h"
#include "ui/raid/zfsform.h"
#include "ui/main/mainform.h"
#include "ui/wizard/sourcepage.h"
#include "ui/common/pictures.h"
#include "ui/hex/diskviewer.h"
#include "ui/viewers/pendingviewers.h"
#include "ui/wizard/volumetreelist.h"

namespace vantrel {

namespace {

// Pairs of label and pattern separated by bars, as the open dialog callback takes them.
const char* const kImageFilter = "Images (*.img)|*.img|All files (*.*)|*.*";

// True when one disk reads (in part) what the other one is.
bool disksShareMedium(TDisk* a, TDisk* b) {
  // With one disk missing there is nothing to compare. Two partitions of the same disk share its
  // base disk and so count as one medium, even when their areas do not overlap.
  if (!a || !b) return false;
  if (a == b || a->getBaseDisk() == b->getBaseDisk()) return true;
  // Disks with different base disks can still meet below: one may be an image file, or be put
  // together from members, that lies on the other. The paths each disk is read from are collected
  // to find this out.
  std::vector<std::string> pa, pb;
  CollectDiskSourcePaths(a, pa);
  CollectDiskSourcePaths(b, pb);
  const TSaveGuard ga = SourceSaveGuard(pa), gb = SourceSaveGuard(pb);
  // The question is asked in both directions, because either disk may be the one lying on the
  // other; one hit is enough. An empty path or an empty guard cannot show an overlap and is
  // skipped.
  for (const std::string& p : pb)
    if (!p.empty() && !ga.empty() && !PathAvoidsSource(p, ga)) return true;
  for (const std::string& p : pa)
    if (!p.empty() && !gb.empty() && !PathAvoidsSource(p, gb)) return true;
  return false;
}

}  // namespace

// Three independent signs, any of which is enough: the flag, the root folder and the program's
// folder. The flag is also looked up on the base disk, so a data partition is refused when the
// disk around it is marked. Null gives false, so callers have to check for a missing disk
// themselves.
bool TMainForm::diskHoldsRunningSystem(TDisk* disk) {
  if (!disk) return false;
  // dfrunsOS marks the disk (or partition) the running system was found on.
  const bool flagged = (disk->getFlags() & dfrunsOS) != 0 ||
                       (disk->getBaseDisk() && (disk->getBaseDisk()->getFlags() & dfrunsOS) != 0);
  // By devices as well: the root folder or the program's own folder lies on it.
  const TSaveGuard guard = DiskSaveGuard(disk);
  // An empty guard says nothing about devices, so both path checks are then false and the flag
  // alone decides.
  const bool root = !guard.empty() && !PathAvoidsSource("/", guard);
  const bool program = !guard.empty() && !PathAvoidsSource(GetExeDir(), guard);
  // Logged sign by sign, so that a refusal can be traced to the one that caused it.
  LogFmt(TLogLevel::INFO, "diskHoldsRunningSystem %s: flags=%s, root=%d, program=%d", disk->getName(),
         getDiskFlagNames(disk->getFlags()), root ? 1 : 0, program ? 1 : 0);
  return flagged || root || program;
}

// Returns the translation key of the first reason that applies, or an empty string when the write
// may go ahead. A missing target is refused as well. Source and image file are optional: a copy
// passes its source and "", a restore passes nullptr and its path, and the check left out is
// skipped. It must be asked before PerformTestWrite, which already writes to the target.
std::string TMainForm::diskWriteRefusal(TDisk* target, TDisk* source, const std::string& imageFile) {
  if (!target) return "other_writingOnOsDrvNotPossible";
  if (diskHoldsRunningSystem(target)) return "other_writingOnOsDrvNotPossible";
  if (FreeSpaceAreaHoldsData(target)) return "other_writingOnFreeSpaceAreaNotPossible";
  if (source && disksShareMedium(target, source)) return "other_writingOnSourceNotPossible";
  if (!imageFile.empty() && PathOnDisk(imageFile, target)) return "other_imageOnTargetNotPossible";
  return "";
}

bool TMainForm::confirm(const std::string& text) { return ConfirmDlg(translate("other_question"), text); }

// Expects a translation key, not finished text; an empty key falls back to the message about the
// running system's disk.
void TMainForm::writeRefused(const std::string& reason) {
  MessageDlg(translate("gui_Error"), translate(reason.empty() ? "other_writingOnOsDrvNotPossible" : reason),
             TMsgDlgType::mtError, {{mrOk, translate("gui_OK")}});
}

// Common start of the disk jobs: shows the blank sheet and locks the controls before the job
// begins, so that no second action can be chosen meanwhile. Only a job that failed to start
// unlocks them here; after a successful start they are left as they are.
bool TMainForm::runDiskJob(const char* picture, const char* operation, const std::function<TRecoveryThread*()>& start) {
  PageControlWizardNavigation->setCurrentWidget(findChild<QWidget*>("TabSheetWizardBlank"));
  enableControls(false);
  const bool started = runJob(picture, translate(operation), translate("gui_pleasewait"), start);
  if (!started) enableControls(true);
  updateWizardNavControls();
  return started;
}

void TMainForm::ActionWipeDiskExecute() {
  LogFmt(TLogLevel::INFO, "TMainForm.ActionWipeDiskExecute");
  TDisk* disk = fSelectedDisk;
  if (!disk || !fRecovery) return;
  // Taken once, so that both questions and the log lines name the same disk and size.
  const std::string name = disk->getName(), size = FormatSize(disk->getSize());
  LogFmt(TLogLevel::INFO, "Wipe selectedDisk=%s (%s)", name, size);
  if (!confirm(translateFmt("other_wipediskwarning", name, size))) return;
  LogFmt(TLogLevel::INFO, "User has confirmed wipe security question with \"Yes\".");
  if (!confirm(translateFmt("other_closeAllApps", name, size))) return;
  LogFmt(TLogLevel::INFO, "User has confirmed that all apps accessing the disk are closed with \"Yes\".");
  // The running system's disk is refused before anything is written to it,
  // the test write included.
  const bool containsOS = diskHoldsRunningSystem(disk);
  // A free-space area may hold the partition table or other partitions.
  if (!containsOS && FreeSpaceAreaHoldsData(disk)) {
    LogFmt(TLogLevel::WARNING, "Wipe disk - refused: %s holds a partition table or partitions", name);
    writeRefused("other_writingOnFreeSpaceAreaNotPossible");
    return;
  }
  // The short circuit matters: on the running system's disk the test write is not even attempted.
  const bool testWrite = !containsOS && disk->PerformTestWrite();
  // testWrite is already false when containsOS is true, so a logged testWriteResult=0 beside
  // containsOS=1 means "not tried", not "failed".
  if (!testWrite || containsOS) {
    LogFmt(TLogLevel::INFO, "Wipe disk - not possible or allowed: testWriteResult=%d, containsOS=%d", testWrite ? 1 : 0,
           containsOS ? 1 : 0);
    // The reason the user can act on: an image file is listed for reading only.
    const bool imageFile = !containsOS && (TSourcePage::mediumOf(disk) == TDiskType::Imagefile);
    // The image file text is chosen only when the running system was not the reason.
    writeRefused(imageFile ? "other_writingOnImageFileNotPossible" : "other_writingOnOsDrvNotPossible");
    return;
  }
  runDiskJob("tb_wipe", "other_wipingdisk", [this, disk] { return fRecovery->startWipeDiskThread(disk); });
  LogFmt(TLogLevel::INFO, "wipe disk done");
}

void TMainForm::ActionCopyDiskExecute() {
  LogFmt(TLogLevel::INFO, "TMainForm.ActionCopyDiskExecute");
  TDisk* source = fSelectedDisk;
  TDisk* dest = fDestDisk;
  if (!source || !dest || !fRecovery) {
    // Logged as numbers, so a 0 shows which of the two is missing. If both are non-zero, it was
    // fRecovery that was not there.
    LogFmt(TLogLevel::ERROR, "Disk or destdisk=nil: %d -> %d", static_cast<int64_t>(reinterpret_cast<intptr_t>(source)),
           static_cast<int64_t>(reinterpret_cast<intptr_t>(dest)));
    return;
  }
  LogFmt(TLogLevel::INFO, "CopyDisk: %s -> %s", source->getName(), dest->getName());
  if (!confirm(translateFmt("other_copydiskwarning", source->getName(), dest->getName(), FormatSize(source->getSize()))))
    return;
  if (!confirm(translateFmt("other_closeAllApps", dest->getName(), FormatSize(dest->getSize())))) return;
  LogFmt(TLogLevel::INFO, "User has confirmed that all apps accessing the selected dest. disk are closed with \"Yes\".");
  // The target goes first: the destination is checked for the running system, for foreign data in
  // a free-space area and for sharing a medium with the source. This stays ahead of the test
  // write, so a refused disk is not written to at all.
  const std::string refusal = diskWriteRefusal(dest, source, "");
  if (!refusal.empty()) {
    LogFmt(TLogLevel::WARNING, "Copy disk - refused: %s", refusal);
    writeRefused(refusal);
    return;
  }
  if (!dest->PerformTestWrite()) {
    LogFmt(TLogLevel::INFO, "Copy disk - performTestWrite failed");
    writeRefused("other_writingOnOsDrvNotPossible");
    return;
  }
  LogFmt(TLogLevel::INFO, "User has confirmed copydisk security question with \"Yes\".");
  // Both pointers are captured by value, so the job keeps the pair that was confirmed even if the
  // selection changes later.
  runDiskJob("op_diskcopy", "other_copyingdisk", [this, source, dest] { return fRecovery->startCopyDiskThread(source, dest); });
}

void TMainForm::ActionCleanupDiskExecute() {
  LogFmt(TLogLevel::INFO, "TMainForm.ActionCleanupDiskExecute");
  TDisk* disk = fSelectedDisk;
  if (!disk || !fRecovery) return;
  LogFmt(TLogLevel::INFO, "CleanupDisk: %s", disk->getName());
  std::string mount = disk->getMountPoint();
  // Cleanup works through a mounted file system, so a whole disk or a partition without a mount
  // point has nothing to work on. The test for an empty string also makes the back() call below
  // valid.
  if (disk->isWhole() || mount.empty()) {
    writeRefused("other_cleanupErrorDiskphys");
    return;
  }
  // "/mnt/usb" becomes "/mnt/usb/", giving "/mnt/usb/cleanuptest.bin", while a mount point of "/"
  // stays as it is.
  if (mount.back() != '/') mount += '/';
  const std::string testFile = mount + "cleanuptest.bin";
  LogFmt(TLogLevel::INFO, "Testfile: %s", testFile);
  // A new file of our own (never an existing one, never through a link).
  const int fd = ::open(testFile.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  // O_EXCL makes the open fail if the name already exists, so a file of the user's with this name
  // ends the cleanup instead of being overwritten.
  bool ok = fd >= 0;
  if (fd >= 0) ::close(fd);
  // Reached only when the open above created the file, so nothing foreign is deleted. The file
  // must also be gone afterwards, or the cleanup is not offered.
  if (ok) ok = ::unlink(testFile.c_str()) == 0 && !FileExistsUNC(testFile);
  if (!ok) {
    LogFmt(TLogLevel::ERROR, "Testfile creation/deletion eror. Exiting cleanup.");
    writeRefused("other_cleanupErrorNoTestFileCreation");
    return;
  }
  // Asked after the trial file, so the user is not bothered with a question about a file system
  // that cannot be written.
  if (!confirm(translateFmt("other_cleanupdiskwarning", disk->getName(), FormatSize(disk->getSize())))) return;
  LogFmt(TLogLevel::INFO, "User has confirmed CleanupDisk security question with \"Yes\".");
  runDiskJob("op_diskcleanup", "other_cleaningdisk", [this, disk] { return fRecovery->startCleanupDiskThread(disk); });
}

void TMainForm::ActionRefreshDiskExecute() {
  LogFmt(TLogLevel::INFO, "TMainForm.ActionRefreshDiskExecute");
  TDisk* disk = fSelectedDisk;
  if (!disk || !fRecovery) return;
  const std::string name = disk->getName(), size = FormatSize(disk->getSize());
  LogFmt(TLogLevel::INFO, "Refresh selectedDisk=%s (%s)", name, size);
  if (!confirm(translateFmt("other_closeAllApps", name, size))) return;
  LogFmt(TLogLevel::INFO, "User has confirmed that all apps accessing the selected disk are closed with \"Yes\".");
  // Rewritten blocks of a partition in use, or of a table being changed, would be set back.
  if (FreeSpaceAreaHoldsData(disk)) {
    LogFmt(TLogLevel::WARNING, "Refresh disk - refused: %s holds a partition table or partitions", name);
    writeRefused("other_writingOnFreeSpaceAreaNotPossible");
    return;
  }
  // Refresh writes to the disk it reads, so it needs the same proof of write access as a wipe.
  if (!disk->PerformTestWrite()) {
    LogFmt(TLogLevel::INFO, "Refresh disk - performTestWrite failed");
    writeRefused("other_writingOnOsDrvNotPossible");
    return;
  }
  runDiskJob("tb_diskRefresh", "other_refreshingdisk", [this, disk] { return fRecovery->startRefreshDiskThread(disk); });
  LogFmt(TLogLevel::INFO, "Refresh disk done");
}

void TMainForm::ActionCreateImageFileExecute() {
  LogFmt(TLogLevel::INFO, "TMainForm.ActionCreateImageFileExecute");
  TDisk* disk = fSelectedDisk;
  if (!disk || !fRecovery) return;
  // The disk's name becomes the proposed file name, with blanks turned into underscores: "USB
  // Stick" is offered as "USB_Stick.img".
  std::string proposed = MakeSafeFileName(disk->getName(), false);
  for (char& c : proposed)
    if (c == ' ') c = '_';
  proposed += ".img";
  // Without a dialog callback the path stays empty, which is then treated like a cancelled dialog.
  const std::string path =
      saveFileDialog ? saveFileDialog(translate("other_chooseimagefile"), proposed, GetHomeDir(), "") : std::string();
  if (path.empty()) return;
  LogFmt(TLogLevel::INFO, "destination: %s", path);
  // The image must not be written onto what it is made of.
  if (PathOnDisk(path, disk)) {
    LogFmt(TLogLevel::WARNING, "Create image - %s lies on the source disk %s", path, disk->getName());
    writeRefused("other_imageOnSourceNotPossible");
    return;
  }
  // An existing file is replaced only when the user says so.
  struct stat st {};
  // lstat looks at the name itself, not at what a link points to, so a symbolic link is refused
  // below even when it leads to a regular file, as are folders and devices. When lstat fails, no
  // existing file was found and there is nothing to ask about.
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) {
      writeRefused("other_imageFileNotAFile");
      return;
    }
    if (!confirm(translateFmt("other_imageFileExists", path))) return;
  }
  // Has to be set before the job starts, from the same disk the job is going to read.
  fRecovery->FImageParams->sourceSize = disk->getSize();
  runDiskJob("tb_createimage", "other_creatingimagefile",
             [this, disk, path] { return fRecovery->startCreateImageFileThread(disk, path); });
}

void TMainForm::ActionRestoreImageFileExecute() {
  LogFmt(TLogLevel::INFO, "TMainForm.ActionRestoreImageFileExecute");
  TDisk* disk = fSelectedDisk;
  if (!disk || !fRecovery) return;
  const std::string name = disk->getName(), size = FormatSize(disk->getSize());
  LogFmt(TLogLevel::INFO, "Restore to selectedDisk=%s (%s)", name, size);
  // The disk is confirmed before the file is chosen; cancelling either one ends the action with
  // nothing written.
  if (!confirm(translateFmt("other_confirmRestoreImage", name, size))) return;
  const std::string path = openFileDialog ? openFileDialog(translate("other_chooseRestoreImagefile"), kImageFilter,
                                                           MakeSafeFileName(name + ".img", false))
                                          : std::string();
  if (path.empty()) return;
  LogFmt(TLogLevel::INFO, "source: %s", path);
  if (!confirm(translateFmt("other_closeAllApps", name, size))) return;
  LogFmt(TLogLevel::INFO, "User has confirmed that all apps accessing the selected disk are closed with \"Yes\".");
  // No source disk here, as the data comes from a file; the path is passed instead, so that an
  // image lying on the target is refused before the restore overwrites it.
  const std::string refusal = diskWriteRefusal(disk, nullptr, path);
  if (!refusal.empty()) {
    LogFmt(TLogLevel::WARNING, "Restore disk image - refused: %s", refusal);
    writeRefused(refusal);
    return;
  }
  if (!disk->PerformTestWrite()) {
    LogFmt(TLogLevel::INFO, "Restore disk image - performTestWrite failed");
    writeRefused("other_writingOnOsDrvNotPossible");
    return;
  }
  // The path is captured by value, because the local string is gone once this handler returns.
  runDiskJob("tb_restoreimage", "other_restoreimagefile",
             [this, disk, path] { return fRecovery->startRestoreImageFileThread(disk, path); });
}

void TMainForm::ActionViewDiskExecute() {
  LogFmt(TLogLevel::INFO, "TMainForm.ActionViewDiskExecute");
  if (!fSelectedDisk) return;
  // The viewer form may not exist, in which case the action does nothing.
  if (TFormDiskViewer* viewer = AppForms().FormDiskViewer.get()) viewer->ShowDisk(fSelectedDisk);
}

// Last step of every action that adds a disk: brings the tree up to date and selects the new row,
// so that the next action applies to the disk just added.
void TMainForm::addedDiskEnd(TDisk* added) {
  // In expert mode the tab shown may not list the new disk; its last row
  // would then be another disk, and the next job would act on that one.
  if (fExpertMode) fSourcePage->showTabListing(added);
  updateDiskTreeSelVol();
  if (!sourceTree() || sourceTree()->topLevelItemCount() == 0) return;
  // The last row is only the starting guess and needs the check for an empty tree above. The loop
  // replaces it with the row that really holds the disk: with three rows and the new disk at index
  // 1, row goes from 2 to 1.
  QTreeWidgetItem* row = sourceTree()->topLevelItem(sourceTree()->topLevelItemCount() - 1);
  for (int i = 0; i < sourceTree()->topLevelItemCount(); ++i)
    if (TVolumeTreeList::getTreeItemDisk(sourceTree()->topLevelItem(i)) == added) row = sourceTree()->topLevelItem(i);
  sourceTree()->setCurrentItem(row);
  row->setSelected(true);
}

void TMainForm::ActionLoadImageFileExecute() {
  LogFmt(TLogLevel::INFO, "TMainForm.ActionLoadImageFileExecute");
  if (!fDiskManager) return;
  const std::string path =
      openFileDialog ? openFileDialog(translate("other_chooseinputimagefile"),
                                      "All files (*.*)|*.*|Images (*.img)|*.img|VMWare disk images|*.vmdk", "")
                     : std::string();
  if (path.empty()) return;
  LogFmt(TLogLevel::INFO, "selected: %s", path);
  const bool vmdk = ConfigReadBool("main", "enableVMDKsupport", false);
  // Five characters is the length of ".vmdk". A shorter path gives an empty extension instead of a
  // substr position that wraps around; "/images/DISK.VMDK" gives ".VMDK" and then ".vmdk".
  std::string ext = path.size() >= 5 ? path.substr(path.size() - 5) : "";
  // The cast to unsigned char is required: tolower is undefined for negative values, which bytes
  // of a UTF-8 name can be where char is signed.
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // This only writes to the log. A .vmdk file is not turned away when support is off; the vmdk
  // flag is handed to addImageDisk together with the path.
  if (ext == ".vmdk") {
    if (vmdk)
      LogFmt(TLogLevel::INFO, "VMDK found, trying to open as VMWare image");
    else
      LogFmt(TLogLevel::ERROR, "VMDK found, but VMWare support is disabled in cfg!");
  }
  // Stays null when addImageDisk throws, so an exception and a null result end in the same
  // message.
  TDisk* disk = nullptr;
  try {
    disk = fDiskManager->addImageDisk(path, true, vmdk);
  } catch (const std::exception& e) {
    LogFmt(TLogLevel::ERROR, "TMainForm.ActionLoadImageFileExecute: %s", std::string(e.what()));
  }
  if (!disk) {
    MessageDlg(translate("gui_Error"), translateFmt("other_imageNotLoaded", path), TMsgDlgType::mtError,
               {{mrOk, translate("gui_OK")}});
    return;
  }
  // Runs before addedDiskEnd, which refreshes the tree and selects the row, so that the refresh
  // comes after the mounting.
  automountImageDisk(disk);
  addedDiskEnd(disk);
}

void TMainForm::ActionReconstructRAIDExecute() {
  LogFmt(TLogLevel::INFO, "TMainForm.ActionReconstructRAIDExecute");
  TRAIDForm* raid = AppForms().RAIDForm.get();
  if (!raid || !fDiskManager) return;
  auto disk = std::make_unique<TRAIDDisk>("hwraid0");
  // A starting proposal of two members for the form. The loop below fills slots 0 and 1 with the
  // disks "RAIDSIM00_00" and "RAIDSIM00_01" if the manager knows them; a member not found leaves
  // its slot unset.
  disk->setParameters(TRAIDParameters(TRAIDType::RAID0, 2, 63, 128, TParityRotation::none));
  // The members of the first simulated RAID set, when the developer disks are listed.
  for (uint8_t i = 0; i < 2; ++i)
    if (TDisk* member = fDiskManager->getDiskByID(Format("RAIDSIM%.2d_%.2d", 0, static_cast<int>(i))))
      disk->setDisk(i, member);
  // The form gets a plain pointer while the unique_ptr here stays the owner. If the form is
  // cancelled, the return below destroys the disk and the manager has never heard of it.
  raid->SetRaidDisk(disk.get(), true);
  if (!raid->execute(true)) return;
  LogFmt(TLogLevel::INFO, "adding raiddisk \"%s\" (%d partitions, rotationCount=%d) to treeListView", disk->getName(),
         static_cast<int64_t>(disk->getPartitionCount()), static_cast<int>(disk->getParameters().diskRotationCount));
  // The pointer must be taken before the move, which leaves disk empty; from the next line on the
  // manager is the owner.
  TDisk* added = disk.get();
  fDiskManager->addRAIDDisk(std::move(disk), true);
  addedDiskEnd(added);
}

void TMainForm::ActionReconstructZFSExecute() {
  LogFmt(TLogLevel::INFO, "TMainForm.ActionReconstructZFSExecute");
  if (!fDiskManager) return;
  // Unlike the RAID action, the pool is entered in the manager before the form is shown, so
  // cancelling has to take it out again.
  TDisk* pool = fDiskManager->addSpannedImageDisk({}, false);
  if (!pool) return;
  pool->setName(Format("zfs_pool_%d", fZfsPoolCount));
  // Counted up even if the form is then cancelled: with the count at 3 the pool is "zfs_pool_3"
  // and the next attempt gets "zfs_pool_4", so a name is not handed out twice.
  ++fZfsPoolCount;
  TZFSForm* zfs = AppForms().ZFSForm.get();
  if (zfs) {
    zfs->SetDiskManager(fDiskManager.get());
    zfs->SetSpannedDisk(pool, true);
  }
  // A missing form is treated like a cancelled one. removeLastDisk goes by position, so the pool
  // must still be the manager's last disk here; nothing may add another while the form is open.
  // The pool pointer must not be used after this.
  if (!zfs || !zfs->execute(true)) {
    fDiskManager->removeLastDisk();
    return;
  }
  LogFmt(TLogLevel::INFO, "adding raiddisk \"%s\" (%d partitions) to treeListView", pool->getName(),
         static_cast<int64_t>(pool->getPartitionCount()));
  addedDiskEnd(pool);
}

}  // namespace vantrel
