/*
 * Offers the mounted volumes that recovered files may be written to and turns the choice into a
 * save folder. initControls completes the page around the path field the constructor made;
 * fillList lists the volumes without the recovery's source; picking a row writes a suggested
 * folder into the field, and the user may type over it or browse. The field is where the chosen
 * folder is kept: checkFreeSpace may empty it, and applyPath creates the folder and hands the path
 * to the engine's FSavePath. An empty field stands for no usable folder.
 */
#include "ui/wizard/savevolpage.h"

#include <QDateTime>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include <algorithm>
#include <vector>

#include "disk/disks.h"
#include "disk/fssimdisk.h"
#include "disk/imagedisk.h"
#include "disk/cacheddisk.h"
#include "engine/recovery.h"
#include "foundation/config.h"
#include "foundation/language.h"
#include "foundation/logger.h"
#include "foundation/paths.h"
#include "foundation/unicodestream.h"
#include "foundation/utils.h"
#include "platform/pathdevices.h"
#include "ui/common/pictures.h"
#include "ui/dialogs/pendingdialogs.h"
#include "ui/wizard/volumetreelist.h"

namespace vantrel {

namespace {

bool isRAIDKind(TDisk* d) {
  const std::string c = d->className();
  return c == "TRAIDDisk" || c == "TRAIDSimulatorDisk";
}

// Disks the save page never offers: images of any kind, RAID and simulated disks.
bool excludedSaveKind(TDisk* d) {
  // Type, class name and flags are each enough to exclude a disk. RAID is matched by the exact
  // className text, so renaming such a class changes what the page offers.
  return dynamic_cast<TImageDisk*>(d) || dynamic_cast<TFileSystemSimDisk*>(d) || isRAIDKind(d) ||
         (d->getFlags() & (dfImage | dfVMDK)) != 0;
}

// "MM-DD-YYYY hh-nn-ss" in the letters of the configuration: Y year, M month,
// D day, h hour, n minute, s second; any other character is kept.
std::string formatDateTime(const std::string& pattern, const QDateTime& t) {
  // The pattern is read in runs of one repeated character. "MM-DD-YYYY hh-nn-ss" on 5 March 2024
  // at 09:07:02 gives "03-05-2024 09-07-02". The letter m is the month in either case; minutes are
  // n.
  std::string out;
  for (size_t i = 0; i < pattern.size();) {
    const char c = pattern[i];
    size_t n = 1;
    while (i + n < pattern.size() && pattern[i + n] == c) ++n;
    auto num = [&](int value, int width) {
      std::string v = std::to_string(value);
      while (static_cast<int>(v.size()) < width) v = "0" + v;
      return v;
    };
    const int w = static_cast<int>(n);
    switch (c) {
      // One or two letters give the last two digits of the year, three or more the full year: YY
      // is 24, YYYY is 2024. In the other fields the run length only pads and never cuts: M is 3
      // in March and 12 in December, MM is 03.
      case 'Y': case 'y': out += n <= 2 ? num(t.date().year() % 100, 2) : num(t.date().year(), 4); break;
      case 'M': case 'm': out += num(t.date().month(), std::min(w, 2)); break;
      case 'D': case 'd': out += num(t.date().day(), std::min(w, 2)); break;
      case 'h': case 'H': out += num(t.time().hour(), std::min(w, 2)); break;
      case 'n': case 'N': out += num(t.time().minute(), std::min(w, 2)); break;
      case 's': case 'S': out += num(t.time().second(), std::min(w, 2)); break;
      default: out.append(n, c); break;
    }
    i += n;
  }
  return out;
}

int savePictureOf(TDisk* d) {
  if (d->getDiskType() == TDiskType::Removable) return TVolumeTreeList::picRemovable;
  if (d->getDiskType() == TDiskType::CD_DVD) return TVolumeTreeList::picCD;
  return TVolumeTreeList::picHardDisk;
}

}  // namespace

TSaveVolPage::TSaveVolPage(QStackedWidget* stack) : TWizardSheet(stack, "TabSheetWizardSelectSaveVol") {
  QFrame* panel = AddSheetPanel(this, "PanelWizardSelectSaveVol");
  auto* column = new QVBoxLayout(panel);
  fEdit = new QLineEdit(panel);
  fEdit->setObjectName("EditSaveVolPath");
  column->addWidget(fEdit);
  column->addStretch();
}

std::string TSaveVolPage::path() const { return ss(fEdit->text()); }

void TSaveVolPage::initControls(TImageList* volumePictures) {
  // The tree doubles as the mark that the controls exist; without this test a second call would
  // insert and connect them all again.
  if (fTree) return;
  auto* panel = findChild<QFrame*>("PanelWizardSelectSaveVol");
  auto* column = static_cast<QVBoxLayout*>(panel->layout());
  auto* top = new QWidget(panel);
  auto* topRow = new QHBoxLayout(top);
  topRow->setContentsMargins(0, 0, 0, 0);
  auto* image = new QLabel(top);
  image->setObjectName("ImageSelectSaveVol");
  LoadPNG4(image, "wiz_SelectSaveVol");
  auto* availLabel = new QLabel(qs(translate("wiz_savevol_availdisk")), top);
  availLabel->setObjectName("LabelWizardSelectSaveVolAvailDisks");
  topRow->addWidget(image);
  topRow->addWidget(availLabel, 1);
  column->insertWidget(0, top);
  fTree = new TVolumeTreeList(panel, volumePictures);
  fTree->setObjectName("SaveVolTree");
  fTree->setHeaderLabels({qs(translate("vol_volumes")), qs(translate("vol_type")), qs(translate("vol_size")),
                          qs(translate("vol_freespace"))});
  connect(fTree, &QTreeWidget::itemSelectionChanged, this, [this] { rowChosen(fTree->selectedRow()); });
  connect(fTree, &QTreeWidget::itemDoubleClicked, this, [this] {
    if (fSaveDisk) emit continueAsked();
  });
  column->insertWidget(1, fTree, 1);
  auto* pathLabel = new QLabel(qs(translate("wiz_savevol_path")), panel);
  pathLabel->setObjectName("LabelWizardSelectSaveVolPath");
  column->insertWidget(2, pathLabel);
  auto* pathRow = new QWidget(panel);
  auto* pathRowLayout = new QHBoxLayout(pathRow);
  pathRowLayout->setContentsMargins(0, 0, 0, 0);
  // The field moves out of the column into a row beside the button. Until here the column holds
  // header, tree, label, field and stretch; with the field gone, index 3 lies between the label
  // and the stretch, where the new row goes.
  column->removeWidget(fEdit);
  fEdit->setParent(pathRow);
  pathRowLayout->addWidget(fEdit, 1);
  auto* choose = new QPushButton(qs(translate("wiz_savevol_btnsavepath")), pathRow);
  choose->setObjectName("ButtonUserDefinedSavePath");
  connect(choose, &QPushButton::clicked, this, [this] { chooseFolder(); });
  pathRowLayout->addWidget(choose);
  column->insertWidget(3, pathRow);
  // Covers typing as well as setText and clear, so emptying the field elsewhere in the page is
  // reported too.
  connect(fEdit, &QLineEdit::textChanged, this, [this] { emit pathChanged(); });
}

void TSaveVolPage::fillList(TDiskManager* disks, TRecovery* recovery) {
  LogFmt(TLogLevel::INFO, "TMainForm.updateDiskTreeSaveVol");
  // The old path goes first, even when there is no tree or manager, as it may lie on a volume the
  // new list no longer offers.
  fEdit->clear();
  if (!fTree || !disks) return;
  // Keeps clear() from firing itemSelectionChanged and running rowChosen while the rows are being
  // replaced.
  const QSignalBlocker block(fTree);
  fTree->clear();
  TDisk* source = recovery && recovery->FDisk ? recovery->FDisk.get() : nullptr;
  const std::string sourceName = source ? source->getName() : std::string();
  if (source) LogFmt(TLogLevel::INFO, "TMainForm.updateDiskTreeSaveVol: selectedDisk=%s", sourceName);
  const bool showFixed = ConfigReadBool("media", "showFixed", true);
  LogFmt(TLogLevel::INFO, "showFixed=%d", showFixed ? 1 : 0);
  // A volume can take files when it is mounted, has a device and writing to
  // it leaves the source's devices alone.
  auto takesFiles = [&](TDisk* d) {
    // The mount point is tested for emptiness before its first character is read. The source is
    // ruled out by name, and pathSafe is asked only when there is a source and a callback is set.
    return !excludedSaveKind(d) && !d->isLost() && !d->getMountPoint().empty() && !d->getDevicePath().empty() &&
           d->getMountPoint()[0] == '/' &&
           (!source || (d->getName() != sourceName && (!pathSafe || pathSafe(d->getMountPoint()))));
  };
  for (int32_t i = 0; i < disks->getDiskCount(); ++i) {
    TDisk* disk = disks->getDisk(i);
    if (!disk || excludedSaveKind(disk) || disk->isLost()) continue;
    if (source && disk->getName() == sourceName) continue;
    if (disk->getDiskType() == TDiskType::Fixed && !showFixed) continue;
    // A volume of its own (not placed on a disk) is a row only when it can take files.
    if (!disk->isWhole() && !takesFiles(disk)) continue;
    QTreeWidgetItem* top = fTree->addRow(nullptr, disk, savePictureOf(disk),
                                         translate(disk->isWhole() ? "vol_disk" : "vol_volume"),
                                         FormatSize(disk->getSize()), "");
    for (int32_t j = 0; j < disk->getPartitionCount(); ++j) {
      TDisk* part = disk->getPartition(j);
      if (!part || !takesFiles(part)) continue;
      fTree->addRow(top, part, part->isLost() ? TVolumeTreeList::picVolumeLost : TVolumeTreeList::picVolume,
                    translate("vol_volume"), FormatSize(part->getSize()), "");
    }
    // A whole disk's row is only a heading for its volumes. With one volume at /mnt/data and
    // another unmounted it stays with one child; with both unmounted it goes. Deleting a
    // QTreeWidgetItem also takes it out of its tree.
    if (disk->isWhole() && top->childCount() == 0) delete top;
  }
  fTree->expandAll();
}

void TSaveVolPage::rowChosen(QTreeWidgetItem* row) {
  LogFmt(TLogLevel::INFO, "TMainForm.SaveVolTreeListViewClick");
  // Cleared before the tests, so a row that cannot be saved to does not leave the previous row's
  // path standing.
  fEdit->clear();
  TDisk* disk = TVolumeTreeList::getTreeItemDisk(row);
  if (!row || !row->isSelected() || !disk) return;
  fSaveDisk = disk;
  LogFmt(TLogLevel::INFO, "TMainForm.SaveVolumeTreeListViewClick selected: %s, mountpoint=%s, devicePath=%s, whole=%d",
         disk->getName(), disk->getMountPoint(), disk->getDevicePath(), disk->isWhole() ? 1 : 0);
  if (excludedSaveKind(disk) || disk->isLost() || disk->isWhole() || disk->getMountPoint().empty() ||
      disk->getDevicePath().empty()) {
    LogFmt(TLogLevel::ERROR, "TMainForm.SaveVolumeTreeListViewClick wrong disktype selected for saving.");
    return;
  }
  std::string base = disk->getMountPoint();
  if (ConfigReadBool("save", "preferUserPathOnSaveVol", true)) {
    // The home folder lies on the volume when both have the same device.
    TDevNumber home, volume;
    const std::string homeDir = GetHomeDir();
    // Both lookups must succeed. If / and /home/u are on one device, the base becomes /home/u and,
    // with the default settings, the suggestion is /home/u/recovered; a home on another device
    // leaves the base at the mount point.
    if (PathDevice(homeDir, home) && PathDevice(base, volume) && home == volume) base = homeDir;
  }
  std::string path = defaultSavePath(base);
  if (path.size() > 1 && path.back() == '/') path.pop_back();
  fEdit->setText(qs(path));
  emit pathChanged();
}

std::string TSaveVolPage::defaultSavePath(const std::string& base) {
  const std::string name = MakeSafeFileName(ConfigReadValue("save", "defaultSavePath", "recovered"), false);
  // Adds a slash only where one is missing: / stays / and /mnt/usb becomes /mnt/usb/. The returned
  // path ends in a slash too, which rowChosen takes off again.
  auto withDelimiter = [](std::string p) {
    if (p.empty() || p.back() != '/') p += '/';
    return p;
  };
  std::string path = withDelimiter(base) + name;
  if (ConfigReadBool("save", "addDateTimeToSavePath", false)) {
    const std::string stamp =
        formatDateTime(ConfigReadValue("save", "dateTimeStringFormat", "MM-DD-YYYY hh-nn-ss"), QDateTime::currentDateTime());
    path = withDelimiter(path) + " " + MakeSafeFileName(stamp, false);
  }
  return withDelimiter(path);
}

void TSaveVolPage::chooseFolder() {
  LogFmt(TLogLevel::INFO, "TMainForm.ButtonUserDefinedSavePathClick");
  std::string initial = path();
  if (!DirectoryExistsUNC(initial)) initial = fSaveDisk ? fSaveDisk->getMountPoint() : std::string();
  // Repeats until a choice is accepted or the chooser returns an empty name. After a refused
  // choice it opens again from the same initial folder, and the field keeps its text meanwhile.
  for (;;) {
    const std::string file = chooseFile ? chooseFile(initial) : std::string();
    if (file.empty()) return;
    if (pathSafe && !pathSafe(file)) {
      MessageDlg(translate("gui_Information"), translate("other_cannotsavetovolume"), TMsgDlgType::mtInformation,
                 {{mrOk, translate("gui_OK")}});
      continue;
    }
    // What follows the last slash is dropped: /mnt/usb/out/ and /mnt/usb/out/a.txt both give
    // /mnt/usb/out, and /a.txt gives /. A folder returned without its closing slash would lose its
    // last part.
    std::string folder = file.substr(0, file.find_last_of('/') + 1);
    if (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    fEdit->setText(qs(folder));
    // Needed besides textChanged, which stays silent when the chosen folder equals the text
    // already in the field.
    emit pathChanged();
    return;
  }
}

void TSaveVolPage::checkFreeSpace() {
  std::string folder = path();
  LogFmt(TLogLevel::INFO, "TMainForm.CheckFreeSpaceForSavingPath: %s", folder);
  if (folder.empty()) return;
  if (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  // The folder may not exist yet: its nearest existing folder is on the same volume.
  TDevNumber dev;
  std::string existing = folder;
  PathDevice(folder, dev, &existing);
  int64_t total = 0, free = 0;
  GetDiskFreeSpaceUNC(existing, total, free);
  const int64_t minimum = ConfigReadInt64("save", "minFreeSpaceInSavingPath", 0);
  if (free < minimum) {
    LogFmt(TLogLevel::INFO, "TMainForm.CheckFreeSpaceForSavingPath: %d bytes free < cfg.minFreeSpaceInSavingPath=%d",
           free, minimum);
    MessageDlg(translate("gui_Error"),
               translateFmt("other_needminimumspace", FormatSize(minimum), ShortenPath(folder, 20), FormatSize(free)),
               TMsgDlgType::mtError, {{mrOk, translate("gui_OK")}});
    // Emptying the field is how the folder is refused: the method returns nothing, so a caller
    // learns the outcome from path() or pathChanged.
    fEdit->clear();
  }
}

void TSaveVolPage::applyPath(TRecovery* recovery, bool pageUsed) {
  std::string userSaveDir = path();
  LogFmt(TLogLevel::INFO, "TMainForm.ForcePathesAndApplyToEngine: SaveVolWizardPageIsUsed=%d, userSaveDir=%s, rec.SavePath=%s",
         pageUsed ? 1 : 0, userSaveDir, recovery ? recovery->FSavePath : std::string());
  if (pageUsed) {
    if (!DirectoryExistsUNC(userSaveDir)) {
      LogFmt(TLogLevel::INFO, "userSaveDir does not exist. Creating %s", userSaveDir);
      // The folders made here belong to the user the program runs for (a
      // sudo or pkexec user), as the folders a save makes do.
      const std::vector<std::string> missing = MissingDirectoriesUNC(userSaveDir);
      try {
        ForceDirectoriesUNC(userSaveDir);
        if (!DirectoryExistsUNC(userSaveDir)) {
          LogFmt(TLogLevel::ERROR, "userSaveDir could not be created.");
          userSaveDir.clear();
        }
        // Creation may have stopped partway, so each folder is checked before it is handed over.
        for (const std::string& made : missing)
          if (DirectoryExistsUNC(made)) GiveToInvokingUser(made);
      } catch (const std::exception& e) {
        LogFmt(TLogLevel::ERROR, "userSaveDir could not be created: %s", std::string(e.what()));
        userSaveDir.clear();
      }
    }
    // After a failure userSaveDir is empty: the field is emptied with it, while FSavePath keeps
    // its former value because of the test below.
    fEdit->setText(qs(userSaveDir));
    if (!userSaveDir.empty() && recovery) recovery->FSavePath = userSaveDir;
  }
  LogFmt(TLogLevel::INFO, "TMainForm.ForcePathesAndApplyToEngine: -- done --");
}

}  // namespace vantrel
