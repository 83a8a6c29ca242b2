#include "ui/wizard/sourcepage.h"

#include <QFrame>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSplitter>
#include <QTabBar>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <algorithm>

#include "disk/disks.h"
#include "disk/windisk.h"
#include "foundation/config.h"
#include "foundation/language.h"
#include "foundation/logger.h"
#include "foundation/utils.h"
#include "ui/common/pictures.h"
#include "ui/wizard/scenariopage.h"
#include "ui/wizard/volumetreelist.h"

namespace vantrel {

namespace {

// The free bytes of a mounted volume when they are known; -1 otherwise.
int64_t knownFreeSpace(TDisk* d) {
  auto* w = dynamic_cast<TWinDisk*>(d);
  if (!w || w->fDeviceKind != TWinDisk::kDriveLetter) return -1;
  return static_cast<int64_t>(w->getModificationIndicator());
}

}  // namespace

TSourcePage::TSourcePage(QStackedWidget* stack) : TWizardSheet(stack, "TabSheetWizardSelectVolume") {
  QFrame* panel = AddSheetPanel(this, "PanelWizardSelectVolume");
  auto* column = new QVBoxLayout(panel);
  fTabs = new QTabBar(panel);
  fTabs->setObjectName("TabControlSelVol");
  column->addWidget(fTabs);
  fNote = AddSheetLabel(panel, "LabelWizardSelectVolumeImportant");
  fScanOptions = new QPushButton(panel);
  fScanOptions->setObjectName("BitBtnScanOptions");
  column->addWidget(fScanOptions, 0, Qt::AlignLeft);
  column->addStretch();
  connect(fTabs, &QTabBar::currentChanged, this, [this] { emit tabChanged(); });
  // The tab names of the source page, translated in place.
  fTabNames = {"tsv_OS",   "tsv_MBR",    "tsv_GUID", "tsv_LDM",  "tsv_AppleMap",
               "tsv_Unix", "tsv_Images", "tsv_RAID", "tsv_Lost", "tsv_All"};
  for (std::string& t : fTabNames) t = translate(t);
}

void TSourcePage::initTexts() {
  fNote->setText(qs(translate("wiz_volume_important")));
  fScanOptions->setText(qs(translate("wiz_volume_showscanoptions")));
}

void TSourcePage::initControls(TImageList* volumePictures, QMenu* contextMenu) {
  if (fTree) return;
  // The tree with the information list beside it.
  auto* panel = findChild<QFrame*>("PanelWizardSelectVolume");
  auto* splitter = new QSplitter(Qt::Horizontal, panel);
  splitter->setObjectName("PanelWizardSelectVolumeTreeListView");
  fTree = new TVolumeTreeList(splitter, volumePictures);
  fTree->setObjectName("SelVolTree");
  fTree->setHeaderLabels({qs(translate("vol_volumes")), qs(translate("vol_type")), qs(translate("vol_size")),
                          qs(translate("vol_freespace"))});
  fTree->setContextMenuPolicy(Qt::CustomContextMenu);
  connect(fTree, &QWidget::customContextMenuRequested, this,
          [this, contextMenu](const QPoint& p) { contextMenu->popup(fTree->viewport()->mapToGlobal(p)); });
  connect(fTree, &QTreeWidget::itemSelectionChanged, this, [this] { emit rowChosen(fTree->selectedRow()); });
  fInfo = new QTreeWidget(splitter);
  fInfo->setObjectName("DiskInformationList");
  fInfo->setColumnCount(2);
  fInfo->setHeaderHidden(true);
  fInfo->setRootIsDecorated(false);
  fInfo->header()->setStretchLastSection(false);
  splitter->setStretchFactor(0, 3);
  splitter->setStretchFactor(1, 2);
  auto* column = static_cast<QVBoxLayout*>(panel->layout());
  column->insertWidget(1, splitter, 1);
  fRaid = new QPushButton(panel);
  fRaid->setObjectName("WizardSelectVolumeRaidDetails");
  fRaid->setText(qs(translate("wiz_volume_raiddetails")));
  fRaid->hide();
  connect(fRaid, &QPushButton::clicked, this, [this] { emit raidDetailsClicked(); });
  column->insertWidget(3, fRaid, 0, Qt::AlignLeft);
}

void TSourcePage::setTabs(bool expertMode) {
  const int index = fTabs->currentIndex();
  const QSignalBlocker block(fTabs);
  while (fTabs->count() > 0) fTabs->removeTab(0);
  if (expertMode)
    for (const std::string& name : fTabNames) fTabs->addTab(qs(name));
  fTabs->setCurrentIndex(index);
  // A tab bar changed while its page is hidden (expert mode read at start-up)
  // does not tell the layout its new height itself: it stayed 0 pixels high
  // while its first tab filtered the list.
  fTabs->updateGeometry();
}

void TSourcePage::fillList(TDiskManager* disks, bool expertMode, std::string rememberedID) {
  if (!fTree || !disks) return;
  if (TDisk* d = fTree->selectedDisk()) rememberedID = d->getID();
  QTreeWidgetItem* toSelect = nullptr;
  {
    const QSignalBlocker block(fTree);
    fTree->setUpdatesEnabled(false);
    fTree->clear();
    const int tab = expertMode && fTabs->count() > 0 ? fTabs->currentIndex() : -1;
    const bool showFixed = ConfigReadBool("media", "showFixed", true);
    LogFmt(TLogLevel::INFO, "showFixed=%d", showFixed ? 1 : 0);
    const bool showFree = ConfigReadBool("main", "showDiskSelFreeSpaces", true);
    auto freeText = [showFree](TDisk* d) {
      const int64_t free = showFree ? knownFreeSpace(d) : -1;
      return free >= 0 ? FormatSize(free) : std::string();
    };
    for (int32_t i = 0; i < disks->getDiskCount(); ++i) {
      TDisk* disk = disks->getDisk(i);
      if (!disk) continue;
      if (disk->getDiskType() == TDiskType::Fixed && !showFixed) continue;
      if (!SourceDiskListed(disk->getFlags(), tab)) continue;
      std::string type = "vol_disk";
      if (!disk->isWhole()) type = disk->isLost() ? "vol_lostvolume" : "vol_volume";
      QTreeWidgetItem* top = fTree->addRow(nullptr, disk, SourceRowPicture(disk), translate(type),
                                           FormatSize(disk->getSize()), disk->isWhole() ? "" : freeText(disk));
      if (!rememberedID.empty() && disk->getID() == rememberedID) toSelect = top;
      for (int32_t j = 0; j < disk->getPartitionCount(); ++j) {
        TDisk* part = disk->getPartition(j);
        if (!part || !SourcePartitionListed(part->getFlags(), tab)) continue;
        QTreeWidgetItem* child =
            fTree->addRow(top, part, part->isLost() ? TVolumeTreeList::picVolumeLost : TVolumeTreeList::picVolume,
                          translate("vol_volume"), FormatSize(part->getSize()), freeText(part));
        if (!rememberedID.empty() && part->getID() == rememberedID) toSelect = child;
      }
    }
    fTree->expandAll();
    fTree->setUpdatesEnabled(true);
  }
  if (toSelect) {
    fTree->setCurrentItem(toSelect);
    toSelect->setSelected(true);
  }
}

void TSourcePage::showTabListing(TDisk* disk) {
  if (!disk || fTabs->count() == 0) return;
  if (SourceDiskListed(disk->getFlags(), fTabs->currentIndex())) return;
  constexpr int kImagesTab = 6, kRaidTab = 7, kAllTab = 9;
  for (const int tab : {kImagesTab, kRaidTab, kAllTab})
    if (tab < fTabs->count() && SourceDiskListed(disk->getFlags(), tab)) {
      fTabs->setCurrentIndex(tab);
      return;
    }
}

std::string TSourcePage::listNote(TDiskManager* disks) const {
  if (fTree && fTree->topLevelItemCount() > 0) return translate("wiz_volume_important");
  // An empty list says why: the disks the listing could not open, and how to add one.
  std::string reason;
  if (auto* machine = dynamic_cast<TWinDiskManager*>(disks)) reason = machine->getScanMessage();
  return reason.empty() ? translate("wiz_no_disks") : reason + "\n" + translate("wiz_no_disks");
}

void TSourcePage::setNote(const std::string& text) { fNote->setText(qs(text)); }

void TSourcePage::showDiskInformation(TDisk* disk) {
  if (!fInfo) return;
  fInfo->clear();
  if (!disk) return;
  // The disk-information window fills this list once it is built; until then its main fields.
  std::string flags;
  for (size_t bit = 0; bit + 1 < DiskFlagNames.size(); ++bit) {
    if (!(disk->getFlags() & (TDiskFlags{1} << bit))) continue;
    // "dfMBRpart" reads "diskflag_MBRpart".
    flags += (flags.empty() ? "" : ", ") + translate(std::string("diskflag_") + (DiskFlagNames[bit + 1] + 2));
  }
  const std::vector<std::pair<std::string, std::string>> rows = {
      {translate("vol_volumes"), disk->getName()},
      {translate("vol_size"), FormatSize(disk->getSize())},
      {translate("vol_type"), translate(MediaKeyName(mediumOf(disk)))},
      {translate("vol_blocksize"), std::to_string(disk->getBlockSize())},
      {translate("vol_blocks"), std::to_string(disk->getBlockCount())},
      {translate("vol_device"), disk->getDevicePath()},
      {translate("vol_flags"), flags},
      {translate("vol_id"), disk->getID()},
  };
  for (const auto& [k, v] : rows) new QTreeWidgetItem(fInfo, {qs(k), qs(v)});
  fInfo->setColumnWidth(0, std::max(80, fInfo->width() / 2));
  // The values keep their whole text: the value column is as wide as its
  // longest value, at least the rest of the list, and the list scrolls
  // sideways to it. Stretched over the rest only, it cut the identifier of
  // every partition of the sample disk in a window of 950 pixels.
  fInfo->resizeColumnToContents(1);
  const int rest = fInfo->viewport()->width() - fInfo->columnWidth(0);
  if (fInfo->columnWidth(1) < rest) fInfo->setColumnWidth(1, rest);
}

void TSourcePage::showRaidButton(bool show) {
  if (!fRaid) return;
  fRaid->setVisible(show);
  fRaid->setEnabled(fRaid->isVisible());
}

TDiskType TSourcePage::mediumOf(TDisk* disk) {
  if (!disk) return TDiskType::Unknown;
  // A partition found in a table has the medium of the disk it lies on.
  for (int depth = 0; disk->getDiskType() == TDiskType::Unknown && disk->parentDisk && depth < 16; ++depth)
    disk = disk->parentDisk;
  // The disk layer leaves image files of an unknown medium; they are image files here.
  if (disk->getDiskType() == TDiskType::Unknown && (disk->getFlags() & (dfImage | dfVMDK))) return TDiskType::Imagefile;
  const auto t = static_cast<int>(disk->getDiskType());
  return t >= 0 && t <= 6 ? disk->getDiskType() : TDiskType::Unknown;
}

}  // namespace vantrel
