/*
 * Gathers the properties of a disk, of the volume mounted from it and of its partitions as name
 * and value rows, and shows, copies or logs them. ShowDiskInfo hands the rows, each with a
 * position, to a sink callback, and the sink decides whether they land in a table or in a list of
 * text lines. The window remembers the disk given to SetDisk and fills its grid from it, while the
 * copy and dump commands read the rows back from the grid. The line form is kept as text in the
 * disk itself, so later requests for it need no new mount.
 */
#include "ui/info/diskinfofrm.h"

#include <QApplication>
#include <QClipboard>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QScreen>
#include <QTableWidget>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <memory>

#include "disk/disks.h"
#include "disk/imagedisk.h"
#include "disk/ldm_format.h"
#include "disk/raiddisk.h"
#include "disk/raidtypes.h"
#include "disk/windisk.h"
#include "engine/filesystems.h"
#include "engine/volumes.h"
#include "foundation/datetime.h"
#include "foundation/language.h"
#include "foundation/logger.h"
#include "foundation/utils.h"
#include "fs/exfat/exfatvolume.h"
#include "fs/fat/fat.h"
#include "fs/hfs/hfsvolume.h"
#include "fs/iso/isoformat.h"
#include "fs/iso/isovolume.h"
#include "fs/ntfs/ntfsvolume.h"
#include "ui/common/pictures.h"
#include "ui/info/inforows.h"

namespace vantrel {

namespace {

// Little-endian halves of the both-endian numbers of a volume descriptor.
uint32_t le32(const uint8_t* p) {
  // Each byte is widened to unsigned before its shift, because a byte of 0x80 or more shifted by
  // 24 would not fit a signed int. The bytes 00 08 00 00 give 2048.
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}
uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
// Every byte of a character field, trailing blanks and zeros included.
std::string chars(const uint8_t* p, size_t n) { return std::string(reinterpret_cast<const char*>(p), n); }

// Sends the rows that apply to any disk. The add helper translates the key and passes position -1,
// which both sinks of this form take as "append", so the rows appear in the order of the calls.
void diskRows(TDisk* disk, const TInfoRowSink& row) {
  auto add = [&](const char* key, const std::string& value) { row(translate(key), value, -1); };
  add("diskinfo_name", disk->getName());
  add("diskinfo_id", disk->getID());
  add("diskinfo_guid", GUIDToString(disk->getGUID()));
  add("diskinfo_diskflags", getDiskFlagNames(disk->getFlags()));
  const auto type = static_cast<size_t>(disk->getDiskType());
  // The enum value serves as an index into the name table, so it is checked against the table's
  // size first; a value beyond it shows as "Unknown" instead of reading past the end.
  add("diskinfo_disktype", type < DiskTypeNames.size() ? DiskTypeNames[type] : "Unknown");
  const auto part = static_cast<size_t>(disk->partitionType);
  add("diskinfo_parttype", part < PartitionTypeNames.size() ? PartitionTypeNames[part] : "Unknown");
  add("diskinfo_disksize", FormatSize(disk->getSize()));
  add("diskinfo_diskbytesize", infoDec(disk->getSize()));
  add("diskinfo_blockcount", infoDec(disk->getBlockCount()));
  add("diskinfo_blocksize", infoDec(disk->getBlockSize()));
  add("diskinfo_ParentBaseBlock", infoDec(disk->parentBaseBlock));
  add("diskinfo_physicalblockofs", infoDec(disk->physicalBlockOfs));
  add("diskinfo_physicalblocksize", infoDec(disk->getPhysicalBlockSize()));
  add("diskinfo_devicepath", disk->getDevicePath());
  add("diskinfo_mountpoint", disk->getMountPoint());
  add("diskinfo_interface", disk->interface);
  add("diskinfo_isfilteredDisk", infoFlag(disk->isFilteredDisk));
  // The base disk is asked for only when the disk is marked as filtered.
  if (disk->isFilteredDisk) add("diskinfo_FilteredDiskType", getDiskClassName(disk->getBaseDisk()));
  add("diskinfo_lockcount", infoDec(disk->getLockCount()));
  add("diskinfo_lost", infoFlag(disk->isLost()));
  add("diskinfo_iswholePhysicalDisk", infoFlag(disk->isWhole()));
  add("diskinfo_errorcounter", infoDec(disk->getErrorCounter()));
  add("diskinfo_filesystemoffset", infoDec(disk->getFileSystemOffset()));
  add("diskinfo_AutoAddBadBlocks", infoFlag(disk->AutoAddBadBlocks));
  add("diskinfo_AutoSkipBadBlocks", infoFlag(disk->AutoSkipBadBlocks));
  add("diskinfo_FastBadBlockSkipping", infoFlag(disk->FastBadBlockSkipping));
  add("diskinfo_badblockcount", infoDec(disk->getBadBlockMan().getCount()));
}

// Adds the rows of special disk classes, found by dynamic_cast. The tests are independent of each
// other, and a disk that matches none of them adds nothing.
void kindRows(TDisk* disk, const TInfoRowSink& row) {
  auto add = [&](const char* key, const std::string& value) { row(translate(key), value, -1); };
  if (auto* win = dynamic_cast<TWinDisk*>(disk)) {
    add("diskinfo_UseIOCTLscsi", infoFlag(win->fUseIOCTLscsi));
    add("diskinfo_Authorize", infoFlag(win->fAuthorize));
    add("diskinfo_Locked", infoFlag(win->fLocked));
    add("diskinfo_Mounted", infoFlag(win->fMounted));
    add("diskinfo_ContainsPageFile", infoFlag(win->fContainsPageFile));
  }
  if (auto* image = dynamic_cast<TImageDisk*>(disk)) add("diskinfo_imagefilename", image->getFileName());
  if (auto* raid = dynamic_cast<TRAIDDisk*>(disk)) {
    add("diskinfo_RaidProductID", raid->getProductID());
    const TRAIDParameters& p = raid->getParameters();
    add("diskinfo_RaidType", RAIDTypeName(p.raidType));
    add("diskinfo_RaidNumOfRotDisks", infoDec(p.diskRotationCount));
    std::string order, first;
    // Bounded twice: by the disk count of the set and by kMaxRAIDDisks, so a larger count cannot
    // run the index past that limit. The count row above still shows the number unclamped. Each
    // entry brings its own separator, so the disks 0, 1, 2 read "0, 1, 2, " with a trailing comma.
    for (uint32_t i = 0; i < p.diskRotationCount && i < kMaxRAIDDisks; ++i) {
      order += infoDec(p.diskOrder[i]) + ", ";
      first += infoUDec(static_cast<uint64_t>(p.getFirstSector(i))) + ", ";
    }
    add("diskinfo_RaidRotationTranslation", order);
    add("diskinfo_RaidStripeSectors", infoDec(p.stripeSectors));
    add("diskinfo_RaidParityRotation", ParityRotationName(p.parityRotation));
    add("diskinfo_RaidFirstSectors", first);
    add("diskinfo_ParityCheckCount", infoDec(static_cast<int64_t>(raid->parityChecks)));
    add("diskinfo_ParityCheckFailures", infoDec(static_cast<int64_t>(raid->parityErrors)));
  }
}

// Decodes the raw ISO 9660 volume descriptor by fixed byte offsets. The last field read ends at
// 1034 + 8 = 1042, so the descriptor buffer must hold at least that many bytes.
void isoRows(TISOVolume& iso, const std::function<void(const char*, const std::string&)>& add) {
  const uint8_t* d = iso.volumeDescriptor.data();
  auto date = [&](size_t ofs) {
    return UnixTimeToLocalStr(static_cast<uint32_t>(ISOVolDescDateToUnixTime(d + ofs)));
  };
  add("diskinfo_ISOVD_typ", infoDec(d[0]));
  add("diskinfo_ISOstd_id", chars(d + 1, 5));
  add("diskinfo_ISOvd_vers", infoDec(d[6]));
  add("diskinfo_ISOsys_id", chars(d + 8, 32));
  add("diskinfo_ISOvol_id", chars(d + 40, 32));
  // The standard stores this number twice, little-endian at 80 and big-endian at 84; the first
  // copy is enough. The set size, sequence number, block size and path table size below are read
  // the same way.
  add("diskinfo_ISOvol_spc_size", infoDec(le32(d + 80)));
  add("diskinfo_ISOvol_set_size", infoDec(le16(d + 120)));
  add("diskinfo_ISOvol_seq_nr", infoDec(le16(d + 124)));
  add("diskinfo_ISOlog_blc_size", infoDec(le16(d + 128)));
  add("diskinfo_ISOpth_tb_size", infoDec(le32(d + 132)));
  add("diskinfo_ISOtyp_path_tb", infoDec(le32(d + 140)));
  add("diskinfo_ISOopt_path_tb", infoDec(le32(d + 144)));
  add("diskinfo_ISOvol_set_id", chars(d + 190, 128));
  add("diskinfo_ISOpubl_id", chars(d + 318, 128));
  add("diskinfo_ISOdata_prep_id", chars(d + 446, 128));
  add("diskinfo_ISOappl_id", chars(d + 574, 128));
  add("diskinfo_ISOc_file_id", chars(d + 702, 37));
  add("diskinfo_ISOabstr_file_id", chars(d + 739, 37));
  add("diskinfo_ISObibl_file_id", chars(d + 776, 37));
  // The four date fields are 17 bytes long and follow each other without a gap, hence the offsets
  // 813, 830, 847 and 864; the structure version comes right after them at 881.
  add("diskinfo_ISOvol_creat_datime", date(813));
  add("diskinfo_ISOvol_mod_datime", date(830));
  add("diskinfo_ISOvol_expi_datime", date(847));
  add("diskinfo_ISOvol_eff_datime", date(864));
  add("diskinfo_ISOfile_struct_ver", infoDec(d[881]));
  // These bytes lie in the descriptor's application area, where CD-ROM XA discs keep their
  // signature. They are shown as found, without a check that the signature is present.
  add("diskinfo_ISOxa_sign", chars(d + 1024, 8));
  add("diskinfo_ISOxa_flags", infoDec(le16(d + 1032)));
  add("diskinfo_ISOstartup_dir", chars(d + 1034, 8));
}

// Sends the rows common to all volumes, then those of the one file system class that the chain of
// casts finds first. A volume of another class gets the common rows only.
void volumeRows(TVolume& volume, TFileSystemKind kind, const TInfoRowSink& row, bool fsRowOnTop) {
  auto add = [&](const char* key, const std::string& value) { row(translate(key), value, -1); };
  add("diskinfo_volumename", volume.Name);
  const std::string fsName = FileSystemKindName(kind);
  add("diskinfo_volumefs", fsName);
  // Position 0 puts a second copy of the file system row above everything sent so far, so that it
  // heads the whole list; the copy just appended stays among the volume rows.
  if (fsRowOnTop) row(translate("diskinfo_volumefs"), fsName, 0);
  if (volume.disk) add("diskinfo_volumedisk", volume.disk->getName());
  add("diskinfo_volumeallocblocksize", infoDec(volume.getAllocBlockSize()));
  add("diskinfo_volumeDiskOffset", infoUDec(static_cast<uint64_t>(volume.DiskOffset)));
  add("diskinfo_volumeFirstAllocBlockOfs", infoDec(volume.allocBlockBaseOffset));
  add("diskinfo_volumeUseMarkerBitmap", infoFlag(volume.hasFlag(flag_markReads)));

  if (auto* fat = dynamic_cast<TFATVolume*>(&volume)) {
    add("diskinfo_FATBlockCount", infoUDec(static_cast<uint64_t>(fat->blockCount())));
    add("diskinfo_FATClusterCount", infoDec(fat->clusterCount()));
    add("diskinfo_FATRootDirSize", infoDec(fat->rootDirSize()));
    add("diskinfo_FATRootDirCluster", infoDec(fat->rootDirCluster()));
    add("diskinfo_FATRootDirOfs", infoUDec(static_cast<uint64_t>(fat->rootDirOfs())));
    add("diskinfo_FATDataOfs", infoUDec(static_cast<uint64_t>(fat->volDataOfs())));
    TFAT* table = fat->fat();
    // A volume without a FAT object still gets both rows, with the type name of FATnone and an
    // empty value for the table number.
    add("diskinfo_FATType", FatTypeName(table ? table->fatType : TFatType::FATnone));
    add("diskinfo_FATUseNo", table ? infoDec(table->useFat) : std::string());
    add("diskinfo_FATenableReverseLookupTable", infoFlag(fat->reverseLookupEnabled()));
  } else if (auto* ex = dynamic_cast<TExFATVolume*>(&volume)) {
    // The superblock may be missing. It is tested here and again at the root cluster, so that its
    // two rows keep their places among those that don't need it.
    TExFATSuperBlock* sb = ex->superBlock.get();
    if (sb) {
      // A shift of a 64-bit value by 64 or more is undefined in C++, so a block size exponent that
      // large gives offset 0. With blockbits 9 and a start block of 128 the offset is 128 << 9 =
      // 65536.
      const int64_t fatOfs = sb->blockbits < 64 ? static_cast<int64_t>(static_cast<uint64_t>(sb->fatblockstart)
                                                                        << sb->blockbits)
                                                : 0;
      add("diskInfo_exfat_fatOfs", infoDec(fatOfs));
    }
    add("diskInfo_exfat_BitmapOfs", infoUDec(static_cast<uint64_t>(ex->bitmapOfs)));
    add("diskInfo_exfat_BitmapClus", infoDec(ex->bitmapClus));
    add("diskInfo_exfat_UpcaseOfs", infoUDec(static_cast<uint64_t>(ex->upcaseOfs)));
    add("diskInfo_exfat_UpcaseClus", infoDec(ex->upcaseClus));
    add("diskInfo_exfat_rootOfs", infoUDec(static_cast<uint64_t>(ex->rootOfs)));
    if (sb) add("diskInfo_exfat_rootClus", infoDec(sb->rootdircluster));
    add("diskInfo_exfat_labelOfs", infoUDec(static_cast<uint64_t>(ex->labelOfs)));
  } else if (auto* ntfs = dynamic_cast<TNTFSVolume*>(&volume)) {
    add("diskinfo_NTFSSkipBadMarkedClus", infoFlag(ntfs->fNTFSSkipBadMarkedClus));
    add("diskinfo_NTFSclusbitmapsize", infoDec(ntfs->fClusbitmapsize));
    // Either record pool may be absent; its row is then left out rather than shown as 0.
    if (ntfs->recordPoolPMFTNo)
      add("diskinfo_NTFSRecordPoolPMFTNo", infoUDec(static_cast<uint64_t>(ntfs->recordPoolPMFTNo->count())));
    if (ntfs->recordPoolSMFTNo)
      add("diskinfo_NTFSRecordPoolSMFTNo", infoUDec(static_cast<uint64_t>(ntfs->recordPoolSMFTNo->count())));
    if (TNTFSParams* p = ntfs->ntfsparams.get()) {
      add("diskinfo_NTFSBootSeecValid", infoFlag(p->BootSecValid));
      add("diskinfo_NTFSBytesPerClus", infoDec(p->BytesPerClus));
      add("diskinfo_NTFSBytesPerFileRecord", infoDec(p->BytesPerFileRecord));
      add("diskinfo_NTFSBytesPerIndexBlock", infoDec(p->BytesPerIndexBlock));
      add("diskinfo_NTFSMetaMftStartLcn", infoUDec(static_cast<uint64_t>(p->MetaMftStartLcn)));
      add("diskinfo_NTFSMetaMftMirrorStartLcn", infoUDec(static_cast<uint64_t>(p->MetaMftMirrorStartLcn)));
      add("diskinfo_NTFSCountOfClusters", infoUDec(static_cast<uint64_t>(p->CountOfClusters)));
      // Guards the division below: without a disk, or with a block size of 0, the sector count
      // shows as 0. With 512-byte blocks, 1048576 bytes give 2048 sectors.
      const int64_t blockSize = volume.disk ? volume.disk->getBlockSize() : 0;
      add("diskinfo_NTFSTotalSectors",
          infoUDec(static_cast<uint64_t>(blockSize > 0 ? p->TotalBytes / blockSize : 0)));
    }
  } else if (auto* hfs = dynamic_cast<THFSVolume*>(&volume)) {
    add("diskinfo_HFSVolumeNameFound", infoFlag(hfs->VolumeNameFound));
    add("diskinfo_HFSAllocBlockCount", infoDec(hfs->AllocBlockCount));
    add("diskinfo_HFSRFARecursiveCounter", infoDec(hfs->RFARecursiveCounter));
    add("diskinfo_HFSRecCatFileNodeSize", infoDec(hfs->RecCatFileNodeSize));
    add("diskinfo_HFSAllocFileContentsSize", infoDec(hfs->AllocFileContentsSize));
    add("diskinfo_HFSVolumeHeaderOfs", infoDec(hfs->VolumeHeaderOfs));
  } else if (auto* iso = dynamic_cast<TISOVolume*>(&volume)) {
    // The add helper is wrapped in a std::function here. It refers to the caller's sink by
    // reference, which holds because isoRows calls it only before returning.
    isoRows(*iso, add);
  }
}

// Lists the direct partitions of the disk; a disk without partitions sends no row at all, not even
// the count.
void partitionRows(TDisk* disk, const TInfoRowSink& row) {
  const int32_t count = disk->getPartitionCount();
  if (count <= 0) return;
  auto add = [&](const char* key, const std::string& value) { row(translate(key), value, -1); };
  add("diskinfo_numberofPartitions", infoDec(count));
  for (int32_t i = 0; i < count; ++i) {
    TDisk* p = disk->getPartition(i);
    // An empty slot is skipped but not renumbered: with slot 1 of 3 empty, the count row says 3
    // and the partitions shown are numbers 0 and 2.
    if (!p) continue;
    add("diskinfo_partitionNo", infoDec(i));
    add("diskinfo_name", p->getName());
    add("diskinfo_guid", GUIDToString(p->getGUID()));
    add("diskinfo_id", p->getID());
    add("diskinfo_parentBaseBlock", infoDec(p->parentBaseBlock));
    // Block limits exist only on TPartition, so another kind of disk in the slot goes without
    // these two rows.
    if (auto* part = dynamic_cast<TPartition*>(p)) {
      add("diskinfo_FirstBlock", infoDec(part->firstBlock));
      add("diskinfo_LastBlock", infoDec(part->lastBlock));
    }
    // An empty row closes each partition's group. The grid shows it as a blank line, and the list
    // form stores it as "=".
    row("", "", -1);
  }
}

}  // namespace

// Builds the widgets with English texts and connects the commands, then calls FormCreate, which
// replaces those texts. That call has to stay last, since it uses the label, the grid and the menu
// actions.
TFormDiskInfo::TFormDiskInfo(QWidget* parent) : QWidget(parent, Qt::Window) {
  setObjectName("TFormDiskInfo");
  resize(834, 595);
  auto* layout = new QVBoxLayout(this);
  LabelDiskInfo = new QLabel("Disk information", this);
  LabelDiskInfo->setObjectName("LabelDiskInfo");
  StringGrid1 = new QTableWidget(0, 3, this);
  StringGrid1->setObjectName("StringGrid1");
  StringGrid1->setSelectionBehavior(QAbstractItemView::SelectRows);
  StringGrid1->setSelectionMode(QAbstractItemView::SingleSelection);
  StringGrid1->setEditTriggers(QAbstractItemView::NoEditTriggers);
  StringGrid1->verticalHeader()->setVisible(false);
  StringGrid1->setHorizontalHeaderLabels({"", "Property", "Value"});
  StringGrid1->setColumnWidth(0, 12);
  StringGrid1->setColumnWidth(1, 250);
  StringGrid1->setColumnWidth(2, 485);
  StringGrid1->horizontalHeader()->setStretchLastSection(true);
  StringGrid1->setContextMenuPolicy(Qt::CustomContextMenu);
  layout->addWidget(LabelDiskInfo);
  layout->addWidget(StringGrid1, 1);

  PopupMenu1 = new QMenu(this);
  PopupMenu1->setObjectName("PopupMenu1");
  MenuItemCopyRow = PopupMenu1->addAction("Copy row");
  MenuItemCopyRow->setObjectName("MenuItemCopyRow");
  MenuItemCopy = PopupMenu1->addAction("Copy to clipboard");
  MenuItemCopy->setObjectName("MenuItemCopy");
  MenuItemDumpToLog = PopupMenu1->addAction("Dump to log");
  MenuItemDumpToLog->setObjectName("MenuItemDumpToLog");
  // "Copy row" and "Copy to clipboard" shared Ctrl+C, which no key press can
  // tell apart: the row takes it, the whole list Ctrl+Shift+C.
  MenuItemCopyRow->setShortcut(QKeySequence("Ctrl+C"));
  MenuItemCopy->setShortcut(QKeySequence("Ctrl+Shift+C"));
  MenuItemDumpToLog->setShortcut(QKeySequence("Ctrl+L"));
  for (QAction* a : {MenuItemCopyRow, MenuItemCopy, MenuItemDumpToLog}) {
    // The actions are added to the form as well as to the popup menu, so that their shortcuts work
    // anywhere in this window while the menu is closed.
    a->setShortcutContext(Qt::WindowShortcut);
    addAction(a);
  }
  connect(MenuItemCopyRow, &QAction::triggered, this, [this] { MenuItemCopyRowClick(); });
  connect(MenuItemCopy, &QAction::triggered, this, [this] { MenuItemCopyClick(); });
  connect(MenuItemDumpToLog, &QAction::triggered, this, [this] { MenuItemDumpToLogClick(); });
  // A table reports the click position in the coordinates of its viewport, without the headers, so
  // the viewport has to do the mapping to the screen.
  connect(StringGrid1, &QWidget::customContextMenuRequested, this,
          [this](const QPoint& at) { PopupMenu1->popup(StringGrid1->viewport()->mapToGlobal(at)); });
  FormCreate();
}

void TFormDiskInfo::FormCreate() {
  LogFmt(TLogLevel::INFO, "TFormDiskInfo.FormCreate");
  setWindowTitle(qs(translate("diskinfo_caption")));
  LabelDiskInfo->setText(qs(translate("diskinfo_label")));
  StringGrid1->setHorizontalHeaderLabels(
      {"", qs(translate("diskinfo_columnproperty")), qs(translate("diskinfo_columnvalue"))});
  MenuItemDumpToLog->setText(qs(translate("diskinfo_popup_dumptolog")));
  MenuItemCopy->setText(qs(translate("diskinfo_popup_copy")));
  MenuItemCopyRow->setText(qs(translate("diskinfo_popup_copyrow")));
}

// A null disk is ignored and the former one stays on show; ClearDisk is the way to drop it. Only
// the pointer is kept, so ClearDisk must run before the disk is destroyed, or a later update or
// dump would use a dead object.
void TFormDiskInfo::SetDisk(TDisk* disk) {
  if (!disk) return;
  LogFmt(TLogLevel::INFO, "TFormDiskInfo.SetDisk: %s", disk->getName());
  fDisk = disk;
  UpdateDiskInfo();
}

// Once the pointer is null, UpdateDiskInfo does nothing and GetDumpText returns an empty string.
void TFormDiskInfo::ClearDisk() {
  fDisk = nullptr;
  StringGrid1->setRowCount(0);
}

void TFormDiskInfo::UpdateDiskInfo() {
  if (fDisk) ShowDiskInfoInGrid(fDisk, StringGrid1, true);
}

// Writes one row at the given position, or at the end when the position is negative or not below
// the row count. In a grid of 5 rows, position 0 moves all of them down, while -1 and 5 both fill
// the new row 5. The grid takes ownership of the items.
void TFormDiskInfo::AddGridRow(QTableWidget* grid, const std::string& name, const std::string& value,
                               int32_t position) {
  int row = grid->rowCount();
  if (position < 0 || position >= row)
    grid->setRowCount(row + 1);
  else
    grid->insertRow(row = position);
  grid->setItem(row, 0, new QTableWidgetItem());
  grid->setItem(row, 1, new QTableWidgetItem(qs(name)));
  grid->setItem(row, 2, new QTableWidgetItem(qs(value)));
}

// Keeps the position rule of AddGridRow for text lines, so that both forms come out in the same
// order.
void TFormDiskInfo::AddListRow(std::vector<std::string>& lines, const std::string& name, const std::string& value,
                               int32_t position) {
  std::string line = name + "=" + value;
  if (position < 0 || static_cast<size_t>(position) >= lines.size())
    lines.push_back(std::move(line));
  else
    lines.insert(lines.begin() + position, std::move(line));
}

void TFormDiskInfo::ShowDiskInfoInGrid(TDisk* disk, QTableWidget* grid, bool withVolume) {
  grid->setUpdatesEnabled(false);
  // The destructor turns repainting on again on every way out, also when a row throws; otherwise
  // the grid would stay frozen.
  struct TUpdates {
    QTableWidget* g;
    ~TUpdates() { g->setUpdatesEnabled(true); }
  } bracket{grid};
  grid->setRowCount(0);
  ShowDiskInfo(
      disk, [grid](const std::string& n, const std::string& v, int32_t p) { AddGridRow(grid, n, v, p); }, withVolume);
}

// Returns the rows as "name=value" lines. The first call collects them, which may mount the
// volume, and stores the joined text in the disk; later calls only split that text again.
std::vector<std::string> TFormDiskInfo::DiskInfoLines(TDisk* disk, bool withVolume) {
  std::vector<std::string> lines;
  if (!disk) return lines;
  if (!disk->diskInformation.empty()) {
    size_t start = 0;
    const std::string& text = disk->diskInformation;
    // The comparison is <= so that text ending in a newline yields its last, empty line: "a\nb\n"
    // gives "a", "b" and "". The search for a newline that fails ends the loop.
    while (start <= text.size()) {
      const size_t end = text.find('\n', start);
      lines.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
      if (end == std::string::npos) break;
      start = end + 1;
    }
    return lines;
  }
  ShowDiskInfo(
      disk, [&lines](const std::string& n, const std::string& v, int32_t p) { AddListRow(lines, n, v, p); },
      withVolume);
  std::string text;
  // The newline goes between lines and not after the last one, so that splitting the text gives
  // back the same number of lines.
  for (size_t i = 0; i < lines.size(); ++i) text += (i ? "\n" : "") + lines[i];
  disk->diskInformation = text;
  return lines;
}

void TFormDiskInfo::ShowDiskInfoInList(TDisk* disk, QTreeWidget* list, bool withVolume) {
  list->setUpdatesEnabled(false);
  struct TUpdates {
    QTreeWidget* l;
    ~TUpdates() { l->setUpdatesEnabled(true); }
  } bracket{list};
  list->clear();
  for (const std::string& line : DiskInfoLines(disk, withVolume)) {
    // Only the first "=" separates name from value, so a value may contain more of them: "a=b=c"
    // becomes "a" and "b=c". A line without one goes whole into the first column. The item adds
    // itself to the list, which then owns it.
    const size_t eq = line.find('=');
    new QTreeWidgetItem(list, {qs(line.substr(0, eq)), qs(eq == std::string::npos ? "" : line.substr(eq + 1))});
  }
}

// Calls the sink for the disk, its class, the volume and the partitions, in that order and before
// returning, so a sink may capture locals by reference. The blank row after the volume part is
// sent even when no volume could be mounted.
void TFormDiskInfo::ShowDiskInfo(TDisk* disk, const TInfoRowSink& sink, bool withVolume) {
  LogFmt(TLogLevel::INFO, "TFormDiskInfo.ShowDiskInfo");
  if (!disk) return;
  diskRows(disk, sink);
  kindRows(disk, sink);
  if (withVolume) {
    ShowVolumeInfo(disk, sink, true);
    sink("", "", -1);
  }
  partitionRows(disk, sink);
}

// Mounts the volume just long enough to read its properties. When no file system is recognised, no
// row is sent and the list goes on without the volume part.
void TFormDiskInfo::ShowVolumeInfo(TDisk* disk, const TInfoRowSink& sink, bool fsRowOnTop) {
  if (!disk) return;
  TRecoveryMounter mounter(nullptr);
  TFileSystemKind kind = fsNone;
  std::unique_ptr<TVolume> volume;
  LogFmt(TLogLevel::INFO, "TFormDiskInfo.aDisk: %s", disk->getName());
  if (!mounter.automount(disk, false, kind, volume, false) || !volume) return;
  LogFmt(TLogLevel::INFO, "TFormDiskInfo.aDisk: %s successfully mounted", disk->getName());
  // automount left the disk open for the volume, which goes when this ends.
  struct TRelease {
    TDisk* d;
    std::unique_ptr<TVolume>& v;
    ~TRelease() {
      // The volume goes first because it still refers to the disk, which is closed only
      // afterwards. The guard is declared after the volume pointer and so is destroyed before it,
      // also when sending a row throws.
      v.reset();
      d->close();
    }
  } release{disk, volume};
  volumeRows(*volume, kind, sink, fsRowOnTop);
}

// Builds the dump from the grid's cells, so it matches what is on screen. A row becomes "name:
// value" with a CR LF ending, an empty cell adds nothing, and a blank row gives an empty line. Any
// exception turns the result into an empty string.
std::string TFormDiskInfo::GetDumpText() {
  if (!fDisk) return {};
  try {
    std::string text = translateFmt("diskinfo_dumpheader", fDisk->getName()) + "\r\n\r\n";
    // The title row holds no text: an empty line.
    text += "\r\n";
    for (int r = 0; r < StringGrid1->rowCount(); ++r) {
      const QTableWidgetItem* name = StringGrid1->item(r, 1);
      const QTableWidgetItem* value = StringGrid1->item(r, 2);
      if (name && !name->text().isEmpty()) text += ss(name->text()) + ": ";
      if (value && !value->text().isEmpty()) text += ss(value->text());
      text += "\r\n";
    }
    return text;
  } catch (...) {
    return {};
  }
}

void TFormDiskInfo::MenuItemCopyRowClick() {
  const int row = StringGrid1->currentRow();
  // The current row is -1 when no cell is current; the clipboard then keeps its contents.
  if (row < 0 || row >= StringGrid1->rowCount()) return;
  const QTableWidgetItem* name = StringGrid1->item(row, 1);
  const QTableWidgetItem* value = StringGrid1->item(row, 2);
  QClipboard* clip = QApplication::clipboard();
  clip->clear();
  clip->setText((name ? name->text() : QString()) + ": " + (value ? value->text() : QString()));
}

void TFormDiskInfo::MenuItemCopyClick() {
  LogFmt(TLogLevel::INFO, "TFormDiskInfo.MenuItemCopyClick");
  QClipboard* clip = QApplication::clipboard();
  clip->clear();
  // Without a disk the dump is empty, so the clipboard ends up holding no text.
  clip->setText(qs(GetDumpText()));
}

void TFormDiskInfo::MenuItemDumpToLogClick() {
  LogFmt(TLogLevel::INFO, "TFormDiskInfo.MenuItemDumpToLogClick");
  // The dump is passed as an argument and not as the format, so a percent sign in a disk or volume
  // name is not taken for a placeholder.
  LogFmt(TLogLevel::INFO, "%s", GetDumpText());
}

}  // namespace vantrel
