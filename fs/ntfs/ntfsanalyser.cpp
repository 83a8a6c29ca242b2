#include "fs/ntfs/ntfsanalyser.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <limits>
#include <utility>
#include <vector>

#include "disk/cacheddisk.h"
#include "disk/datablock.h"
#include "disk/disks.h"
#include "foundation/bytes.h"
#include "engine/lostpartitions.h"
#include "engine/containerstreams.h"
#include "engine/recovery.h"
#include "engine/scandatamanager.h"
#include "engine/volumes.h"
#include "foundation/format.h"
#include "foundation/logger.h"
#include "foundation/streamforms.h"
#include "disk/ranges.h"
#include "fs/ntfs/ntfshelpers.h"
#include "fs/ntfs/ntfsindex.h"
#include "fs/ntfs/ntfsitems.h"
#include "fs/ntfs/ntfsrecords.h"
#include "fs/ntfs/ntfsvolume.h"

namespace vantrel {

namespace {

// The parse mode of a deleted item's record: the folder index for folders,
// every attribute for the data condition and the item's columns.
constexpr int32_t kDeletedItemMode = pmIndexRoot | pmIndexAlloc | pmAttributes;
// Records 0 to 15 are the system's own: never deleted items, never parents but the root.
constexpr int64_t kFirstUserRecord = 16;
constexpr int64_t kMinMFTEntries = 17;
constexpr int64_t kThrottleSeconds = 10;

constexpr uint64_t kDeletedRootStatus = TVolumeItemStatus::DELETED | TVolumeItemStatus::ADDEDTOGUI |
                                        TVolumeItemStatus::PROCESSED | TVolumeItemStatus::NOADDCHILDREN |
                                        TVolumeItemStatus::IS_FS_ROOT;
// The folder of deleted records without a name; its key lies outside the MFT numbers.
constexpr const char* kNamelessFolderName = "$Orphaned";
constexpr int64_t kNamelessFolderKey = -2;
constexpr uint64_t kPlaceholderStatus = TVolumeItemStatus::DELETED | TVolumeItemStatus::ADDEDTOGUI |
                                        TVolumeItemStatus::PROCESSED | TVolumeItemStatus::NOADDCHILDREN;

std::string storeName(const char* name) { return std::string(name).substr(0, 16); }

uint64_t encodeBoolean(bool b) { return b ? 1 : 0; }
bool decodeBoolean(uint64_t v) { return v == 1; }

}  // namespace

TNTFSAnalyser::TNTFSAnalyser(TRecovery* engine) : TAbstractAnalyser("TNTFSAnalyser", engine) {
  log(TLogLevel::DEBUG, "Create");
  fileSystemKind = fsNTFS;
  DeletedItemsTable = std::make_unique<THashTable64>(4);
  log(TLogLevel::DEBUG, "Create: done");
}

TNTFSAnalyser::~TNTFSAnalyser() {
  try {
    freeDeletedItems();
    releaseLostFileState();
  } catch (...) {
    // Freeing never stops the engine's teardown.
  }
  log(TLogLevel::DEBUG, "Destroy: done");
}

TNTFSVolume* TNTFSAnalyser::analysedVolume() const {
  return engine ? dynamic_cast<TNTFSVolume*>(engine->FVolume.get()) : nullptr;
}

int32_t TNTFSAnalyser::GetPreferredAnalyseSize() {
  TVolume* v = engine ? engine->FVolume.get() : nullptr;
  const int32_t size = v ? v->getAllocBlockSize() : 0;
  return 2 * std::max<int32_t>(size, 4096);
}

bool TNTFSAnalyser::CheckAllocationBlockUsed(bool used) {
  if (FSkipAllAllocBlocks) return true;
  if (InternSkipUsedAllocBlocksAllowed && analysedVolume()) return used;
  return false;
}

// ---------------------------------------------------------------------------
// Dispatch

void TNTFSAnalyser::ScanBegin() {
  log(TLogLevel::DEBUG, "ScanBegin");
  scanInternCanceled = false;
  try {
    switch (engine->FScanType) {
      case scanDeletedFiles:
        if (analysedVolume()) {
          FindDeletedBegin();
        } else {
          // Another file system's volume (a scan of a whole disk runs every
          // reader): nothing for this reader to do, and nothing wrong.
          log(TLogLevel::INFO,
              "ScanBegin: Analysevolume must be TNTFSVolume.; NTFS deleted scan internally canceled.");
          scanInternCanceled = true;
        }
        break;
      case scanLostVolumes:
        InternSkipUsedAllocBlocksAllowed = false;
        foundBackupBootSectors_.clear();
        break;
      case scanLostFiles:
        FindLostFilesBegin();
        break;
      default:
        break;
    }
  } catch (const std::exception& e) {
    logFmt(TLogLevel::ERROR, "ScanBegin: EXCEPTION occured: %s at address: %p; NTFS internal canceling of the scan",
           std::string(e.what()), addressOf(this));
    scanInternCanceled = true;
  }
  AnalyserHasFinished = scanInternCanceled;
  logFmt(TLogLevel::DEBUG, "ScanBegin: done, scanInternCanceled=%d", scanInternCanceled ? 1 : 0);
}

void TNTFSAnalyser::scan() {
  if (scanInternCanceled) return;
  const TDataBlock* block = engine->FDataBlock.get();
  const int64_t size = block && block->data() ? block->getSize() : 0;
  // The searches for lost volumes and files walk 512-byte sectors: the last,
  // shorter blocks of a disk hold the backup boot sector and are read too.
  const int32_t preferred = engine->FScanType == scanDeletedFiles ? GetPreferredAnalyseSize() : 512;
  if (size < preferred) {
    logFmt(TLogLevel::DEBUG, "scan: blocksize must be at least %d; current blockSize=%d.", preferred, size);
    return;
  }
  if (engine->FScanType == scanDeletedFiles)
    FindDeletedScan();
  else if (engine->FScanType == scanLostVolumes)
    FindLostVolumesScan();
  else if (engine->FScanType == scanLostFiles)
    FindLostFilesScan();
}

// A deleted-files scan walks the MFT a few records per call, whatever the
// block holds: blocks are passed only when it has no volume to walk. The
// searches for lost volumes and files look only for structures that begin in
// the block: "INDX" or "FILE" at a 512-byte step, a boot sector ending in
// 55 AA. None begins in zeros, and what they keep between blocks (the run of
// system records since "$MFT", the backup boot sectors of volumes added)
// changes only where one is found: a block of zeros finds nothing and
// changes nothing.
bool TNTFSAnalyser::ignoresZeroBlock() {
  if (scanInternCanceled) return true;
  switch (engine->FScanType) {
    case scanDeletedFiles:
      return !analysedVolume() || !NTFSRootDeleted;
    case scanLostVolumes:
    case scanLostFiles:
      return true;
    default:
      return false;
  }
}

void TNTFSAnalyser::ScanEnd() {
  if (scanInternCanceled) return;
  log(TLogLevel::DEBUG, "ScanEnd");
  if (engine->FScanType == scanDeletedFiles)
    FindDeletedEnd();
  else if (engine->FScanType == scanLostFiles)
    FindLostFilesEnd();
  log(TLogLevel::DEBUG, "ScanEnd: done");
}

// ---------------------------------------------------------------------------
// Deleted-file search

std::unique_ptr<TNTFSVolume> TNTFSAnalyser::CreateDeletedVolume(TNTFSVolume& v) {
  auto d = std::make_unique<TNTFSVolume>(v.disk, engine ? engine->FScanParams.get() : nullptr);
  d->setDiskOffset(v.DiskOffset);
  d->Name = "NTFS deleted volume of \"" + v.Name + "\"";
  d->setFlag(flag_addedToGUI, true);
  return d;
}

void TNTFSAnalyser::FindDeletedBegin() {
  try {
    freeDeletedItems();
    TNTFSVolume* vol = analysedVolume();
    if (!vol) return;
    if (!vol->LoadMFTBitmap()) {
      log(TLogLevel::ERROR, "FindDeletedBegin: Error loading MFT bitmap. NTFS scan internally canceled.");
      scanInternCanceled = true;
      return;
    }
    if (vol->fMFTEntriesCount <= kMinMFTEntries) {
      logFmt(TLogLevel::ERROR, "FindDeletedBegin: $MFT data attr. has less than 17 entries. MFTEntriesCount=%d",
             vol->fMFTEntriesCount);
      return;
    }
    const int64_t unused = vol->fMFTEntriesCount - vol->usedMFTRecordCount();
    logFmt(TLogLevel::INFO, "FindDeletedBegin: MFT entries not used (=deleted files entries): %d", unused);

    std::unique_ptr<TNTFSVolume> deleted = CreateDeletedVolume(*vol);
    // The folder is the deleted volume's root, so it is that volume's item
    // (the engine frees a root through its volume); the items under it read
    // through the analysed volume.
    std::unique_ptr<TNTFSVolumeItem> root =
        TNTFSVolumeItem::CreateFromValues(deleted.get(), "NTFS deleted", true, 0, kRootMftNo);
    root->setStatus(kDeletedRootStatus, true);
    root->fCreateKind = ckDeletedRoot;
    NTFSRootDeleted = root.get();
    namelessFolder_ = nullptr;
    DeletedItemsTable->add(NTFSRootDeleted, kRootMftNo);
    deleted->setRootItem(std::move(root));
    delVol = static_cast<TNTFSVolume*>(engine->addVolume(fsNTFS, std::move(deleted)));
    if (!delVol) {
      // The engine refused the volume (and freed it with its root).
      DeletedItemsTable->clear();
      NTFSRootDeleted = nullptr;
      scanInternCanceled = true;
      return;
    }
    engine->fireItemChangedEvent(engine->getRootItem());

    InternSkipUsedAllocBlocksAllowed = false;
    fCurrMFTNo = 0;
    int64_t n = engine->FScanEngineBlockCount / 1000;
    if (n <= 1) n = 1;
    fRecsToScanPerCall = static_cast<int32_t>(std::clamp<int64_t>(vol->fMFTEntriesCount / n, 1, INT32_MAX));
  } catch (const std::exception& e) {
    logFmt(TLogLevel::ERROR, "FindDeletedBegin: EXCEPTION occured: %s at address: %p", std::string(e.what()),
           addressOf(this));
  }
}

void TNTFSAnalyser::FindDeletedScan() {
  if (scanInternCanceled) return;
  TNTFSVolume* vol = analysedVolume();
  if (!vol || !NTFSRootDeleted) return;
  for (int32_t round = 0; round < fRecsToScanPerCall; ++round) {
    try {
      ++fCurrMFTNo;
      if (fCurrMFTNo >= vol->fMFTEntriesCount) {
        AnalyserHasFinished = true;
        FSkipAllAllocBlocks = true;
        logFmt(TLogLevel::INFO,
               "FindDeletedScan: Analyzer has completed the MFT scan. %d items are valid. AnalyserHasFinished flag set.",
               DeletedItemsTable->count());
        return;
      }
      if (fCurrMFTNo < kFirstUserRecord) continue;
      if (vol->isMFTRecordUsed(fCurrMFTNo)) continue;
      // Records the MFT's runs do not place on the disk read as zeros.
      if (const int64_t next = vol->nextMftRecordOnDisk(fCurrMFTNo); next != fCurrMFTNo) {
        fCurrMFTNo = next - 1;
        continue;
      }
      if (DeletedItemsTable->find(fCurrMFTNo)) continue;
      examineRecord(*vol, fCurrMFTNo);
    } catch (const std::exception& e) {
      logFmt(TLogLevel::ERROR, "FindDeletedScan: EXCEPTION occured: %s at address: %p", std::string(e.what()),
             addressOf(this));
    }
  }
}

void TNTFSAnalyser::examineRecord(TNTFSVolume& v, int64_t mftNo) {
  std::unique_ptr<TNTFSVolumeItem> item =
      TNTFSVolumeItem::CreateFromMFTNo(&v, mftNo, kDeletedItemMode, std::move(spareRecord_));
  // Most unused records give no item: the next is loaded into the record of
  // one that gave none.
  auto drop = [&] { spareRecord_ = item->releaseOwnRecord(); };
  TFileRecord* rec = item->GetFileRecord();
  if (!rec || !rec->GetValid() || rec->IsExtension()) return drop();
  const bool named = rec->fileName && rec->fileName->IsValid();
  // A writer may take the file name out of a record it frees (the Linux
  // ntfs3 driver does) and leave its times and data: such a file is listed
  // by its record number in a folder of nameless records.
  const bool nameless = !named && !rec->indexRoot && rec->data && rec->data->GetDataSize() > 0 &&
                        rec->FindAttribute(atStandardInformation) != nullptr;
  if (!named && !nameless) return drop();
  item->setStatus(TVolumeItemStatus::DELETED | TVolumeItemStatus::NOADDCHILDREN, true);
  rec->CheckDataCondition();
  TNTFSVolumeItem* raw = item.release();
  DeletedItemsTable->add(raw, mftNo);
  if (nameless) {
    raw->Name = Format("MFT %d", mftNo);
    if (TNTFSVolumeItem* folder = namelessFolder(v); folder && folder->addChild(raw))
      raw->setStatus(TVolumeItemStatus::ADDEDTOGUI | TVolumeItemStatus::PROCESSED, true);
  }
  if (onItemFound) onItemFound(this, raw);
}

TNTFSVolumeItem* TNTFSAnalyser::namelessFolder(TNTFSVolume& v) {
  if (namelessFolder_ || !NTFSRootDeleted) return namelessFolder_;
  std::unique_ptr<TNTFSVolumeItem> folder =
      TNTFSVolumeItem::CreateFromValues(&v, kNamelessFolderName, true, kRootMftNo, kNamelessFolderKey);
  folder->setStatus(kPlaceholderStatus, true);
  namelessFolder_ = folder.release();
  DeletedItemsTable->add(namelessFolder_, kNamelessFolderKey);
  NTFSRootDeleted->addChild(static_cast<TVolumeItem*>(namelessFolder_));
  if (onItemFound) onItemFound(this, namelessFolder_);
  return namelessFolder_;
}

TNTFSVolumeItem* TNTFSAnalyser::FindExistingParent(int64_t mftNo) {
  if (mftNo < kFirstUserRecord && mftNo != kRootMftNo) return nullptr;
  try {
    for (void* value = DeletedItemsTable->findFirst(mftNo); value; value = DeletedItemsTable->findNext(mftNo)) {
      auto* item = dynamic_cast<TNTFSVolumeItem*>(static_cast<TVolumeItem*>(value));
      if (!item || !item->isContainer() || item->getID() != mftNo) continue;
      TMinFileRecord* rec = item->getMinRecord();
      if (!rec || rec->GetValid() || item == NTFSRootDeleted || item->fCreateKind == ckFromValuesFolder) return item;
    }
  } catch (const std::exception&) {
  }
  return nullptr;
}

TNTFSVolumeItem* TNTFSAnalyser::CreateNewParent(int32_t depth, bool lookUp, int64_t mftNo) {
  TNTFSVolumeItem* result = nullptr;
  try {
    if (mftNo < kFirstUserRecord && mftNo != kRootMftNo) return nullptr;
    if (depth >= kMaxParentDepth) return nullptr;
    if (mftNo == kRootMftNo) return NTFSRootDeleted;
    TNTFSVolume* vol = analysedVolume();
    TNTFSVolumeItem* p = lookUp ? FindExistingParent(mftNo) : nullptr;
    if (!p && vol) {
      std::unique_ptr<TNTFSVolumeItem> made = TNTFSVolumeItem::CreateFromMFTNo(vol, mftNo, kDeletedItemMode);
      TFileRecord* rec = made->GetFileRecord();
      // Its bitmap bit is not asked: the parent of a deleted file may be a folder in use.
      if (rec && rec->GetValid() && made->isContainer() && !rec->IsExtension()) {
        made->setStatus(TVolumeItemStatus::NOADDCHILDREN, true);
        if (!vol->isMFTRecordUsed(mftNo)) made->setStatus(TVolumeItemStatus::DELETED, true);
        p = made.release();
        DeletedItemsTable->add(p, mftNo);
      }
    }
    int64_t q = p ? p->getParentID() : 0;
    if (p && q > 0) {
      result = p;
      if (!p->parent) {
        TNTFSVolumeItem* pp = FindExistingParent(q);
        if (!pp) pp = CreateNewParent(depth + 1, true, q);
        if (pp && pp->addChild(static_cast<TVolumeItem*>(p))) {
          p->setStatus(TVolumeItemStatus::ADDEDTOGUI | TVolumeItemStatus::PROCESSED, true);
          pp->setStatus(TVolumeItemStatus::ADDEDTOGUI, true);
        }
      }
      return result;
    }
    std::unique_ptr<TNTFSVolumeItem> holder =
        TNTFSVolumeItem::CreateFromValues(vol, Format("MFT %d", mftNo), true, kRootMftNo, mftNo);
    holder->setStatus(kPlaceholderStatus, true);
    TNTFSVolumeItem* raw = holder.release();
    DeletedItemsTable->add(raw, mftNo);
    NTFSRootDeleted->addChild(static_cast<TVolumeItem*>(raw));
    if (onItemFound) onItemFound(this, raw);
    result = raw;
  } catch (const std::exception& e) {
    logFmt(TLogLevel::ERROR, "FindDeletedEnd - CreateNewParent: EXCEPTION occured: %s at address: %p",
           std::string(e.what()), addressOf(this));
  }
  return result;
}

void TNTFSAnalyser::FindDeletedEnd() {
  spareRecord_.reset();
  try {
    if (!scanInternCanceled) {
      const int64_t total = DeletedItemsTable->count();
      logFmt(TLogLevel::INFO, "FindDeletedEnd: Connecting %d deleted items.", total);
      // The walk adds parents to the table, which may grow and reorder it:
      // it runs over the items as they stood when it began.
      std::vector<TNTFSVolumeItem*> items;
      items.reserve(static_cast<size_t>(total));
      int64_t key = 0;
      for (void* value = DeletedItemsTable->first(key); value; value = DeletedItemsTable->next(key))
        items.push_back(static_cast<TNTFSVolumeItem*>(static_cast<TVolumeItem*>(value)));
      auto lock = engine->lockTree();
      int64_t i = 0;
      for (TNTFSVolumeItem* item : items) {
        if (TLogger* l = GetLogger())
          l->logThrottled(TLogLevel::INFO, kThrottleSeconds,
                          "TNTFSVolume.FindDeletedEnd: DeletedItemsTable: processing item %d/%d", i, total);
        ++i;
        if (item->hasStatus(TVolumeItemStatus::PROCESSED) || item->parent) continue;
        item->setStatus(TVolumeItemStatus::PROCESSED, true);
        const int64_t parentNo = item->getParentID();
        if (parentNo == 0) continue;
        TNTFSVolumeItem* parent = FindExistingParent(parentNo);
        if (!parent) parent = CreateNewParent(0, false, parentNo);
        if (parent && parent->addChild(static_cast<TVolumeItem*>(item))) {
          item->setStatus(TVolumeItemStatus::ADDEDTOGUI, true);
          parent->setStatus(TVolumeItemStatus::ADDEDTOGUI, true);
        }
      }
      // The bitmap lives until the parents are made: a parent in use is no deleted item.
      if (TNTFSVolume* vol = analysedVolume()) vol->FreeMFTBitmap();
      log(TLogLevel::INFO, "FindDeletedEnd: fireItemChangedEvent executed for NTFSRootDeleted.");
      if (NTFSRootDeleted) {
        lock.unlock();
        engine->fireItemChangedEvent(NTFSRootDeleted);
      }
    }
    log(TLogLevel::INFO, "FindDeletedEnd: Freeing unused items. ");
    freeDeletedItems();
    log(TLogLevel::INFO, "FindDeletedEnd: done. ");
  } catch (const std::exception& e) {
    logFmt(TLogLevel::ERROR, "FindDeletedEnd: EXCEPTION occured: %s at address: %p", std::string(e.what()),
           addressOf(this));
  }
  log(TLogLevel::DEBUG, "FindDeletedEnd: done.");
}

void TNTFSAnalyser::freeDeletedItems() {
  namelessFolder_ = nullptr;
  if (!DeletedItemsTable) return;
  // The items without a parent head subtrees of their own (none lies inside
  // another's), so they are gathered first and freed after the walk.
  std::vector<TVolumeItem*> loose;
  int64_t key = 0;
  for (void* value = DeletedItemsTable->first(key); value; value = DeletedItemsTable->next(key)) {
    auto* item = static_cast<TVolumeItem*>(value);
    // The deleted folder may be gone with its volume: it is never looked into.
    if (item != NTFSRootDeleted && !item->parent && !item->isVolumeRoot()) loose.push_back(item);
  }
  DeletedItemsTable->clear();
  std::sort(loose.begin(), loose.end());
  loose.erase(std::unique(loose.begin(), loose.end()), loose.end());
  for (TVolumeItem* item : loose) delete item;
}

// ---------------------------------------------------------------------------
// Scan state

uint64_t TNTFSAnalyser::scalarValue(uint16_t tag) const {
  switch (tag) {
    case tagInternSkipUABA: return encodeBoolean(InternSkipUsedAllocBlocksAllowed);
    case tagScanICanceled: return encodeBoolean(scanInternCanceled);
    case tagFSkipAllAllocB: return encodeBoolean(FSkipAllAllocBlocks);
    case tagFStopMarking: return encodeBoolean(fStopMarking);
    case tagDelVol: return static_cast<uint64_t>(delVolPosition());
    case tagFCurrMFTNo: return static_cast<uint64_t>(fCurrMFTNo);
    case tagFRecsToScanPerC: return static_cast<uint32_t>(fRecsToScanPerCall);
    case tagResetSysFileC: return resetSysFileCounter ? 1 : 0;
    case tagSysfileCount: return sysfileCount;
    case tagMFTofs: return static_cast<uint64_t>(MFTofs);
    case tagMFTClus: return static_cast<uint64_t>(MFTClus);
    case tagMFTMirrOfs: return static_cast<uint64_t>(MFTMirrOfs);
    case tagMFTMirrClus: return static_cast<uint64_t>(MFTMirrClus);
    case tagMFTRootOfs: return static_cast<uint64_t>(MFTRootOfs);
    case tagSectorBitmapSize: return static_cast<uint64_t>(sectorBitmapSize);
    default: return 0;
  }
}

bool TNTFSAnalyser::setScalar(uint16_t tag, uint64_t value) {
  switch (tag) {
    case tagInternSkipUABA: InternSkipUsedAllocBlocksAllowed = decodeBoolean(value); return true;
    case tagScanICanceled: scanInternCanceled = decodeBoolean(value); return true;
    case tagFSkipAllAllocB: FSkipAllAllocBlocks = decodeBoolean(value); return true;
    case tagFStopMarking: fStopMarking = decodeBoolean(value); return true;
    case tagFRecsToScanPerC: fRecsToScanPerCall = static_cast<int32_t>(static_cast<uint32_t>(value)); return true;
    case tagResetSysFileC: resetSysFileCounter = (value & 0xFF) != 0; return true;
    case tagSysfileCount: sysfileCount = static_cast<uint32_t>(value); return true;
    case tagMFTofs: MFTofs = static_cast<int64_t>(value); return true;
    case tagMFTClus: MFTClus = static_cast<int64_t>(value); return true;
    case tagMFTMirrOfs: MFTMirrOfs = static_cast<int64_t>(value); return true;
    case tagMFTMirrClus: MFTMirrClus = static_cast<int64_t>(value); return true;
    case tagMFTRootOfs: MFTRootOfs = static_cast<int64_t>(value); return true;
    case tagSectorBitmapSize: sectorBitmapSize = static_cast<int64_t>(value); return true;
    default: return false;
  }
}

int64_t TNTFSAnalyser::delVolPosition() const {
  if (!delVol || !delVol->RootItem()) return -1;
  int64_t position = 0;
  int64_t key = 0;
  for (void* value = DeletedItemsTable->first(key); value; value = DeletedItemsTable->next(key), ++position)
    if (static_cast<TVolumeItem*>(value) == delVol->RootItem()) return position;
  return -1;
}

void TNTFSAnalyser::writeDeletedTable(TCustomScanDataManager& store, uint32_t index) {
  saveValueHashTableToDataManager(
      DeletedItemsTable.get(), store, 0, index,
      [](void* value, TStream& s) {
        if (value) static_cast<TNTFSVolumeItem*>(static_cast<TVolumeItem*>(value))->WriteCompact(s);
      },
      [](void* value) -> int64_t {
        return value ? static_cast<TNTFSVolumeItem*>(static_cast<TVolumeItem*>(value))->GetCompactSize() : 0;
      });
}

void TNTFSAnalyser::readDeletedTable(TCustomScanDataManager& store, uint32_t index) {
  TNTFSVolume* vol = analysedVolume();
  freeDeletedItems();
  NTFSRootDeleted = delVol ? dynamic_cast<TNTFSVolumeItem*>(delVol->RootItem()) : nullptr;
  namelessFolder_ = nullptr;
  loadValueHashTableFromDataManager(*DeletedItemsTable, store, 0, index, [&](TStream& s) -> void* {
    const auto started = std::chrono::steady_clock::now();
    std::unique_ptr<TNTFSVolumeItem> item = TNTFSVolumeItem::CreateFromCompact(s, vol);
    if (delVol)
      delVol->CreateFromStream_Short_Time_1 += static_cast<int32_t>(
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
    // The "NTFS deleted" folder is the deleted volume's root, not a copy of it.
    if (item->fCreateKind == ckDeletedRoot && NTFSRootDeleted) return static_cast<TVolumeItem*>(NTFSRootDeleted);
    return static_cast<TVolumeItem*>(item.release());
  });
}

uint32_t TNTFSAnalyser::SaveScanState(TCustomScanDataManager& store) {
  const std::pair<uint16_t, const char*> flags[] = {
      {tagInternSkipUABA, "InternSkipUABA"},
      {tagScanICanceled, "scanICanceled"},
      {tagFSkipAllAllocB, "FSkipAllAllocB"},
      {tagFStopMarking, "fStopMarking"},
  };
  for (const auto& [tag, name] : flags) store.AddInlineItem(0, tag, 16, storeName(name), scalarValue(tag));
  const uint32_t index = store.NewList(0, tagDeletedITable, false, 0, storeName("deletedITable"));
  writeDeletedTable(store, index);
  if (delVol) store.AddInlineItem(0, tagDelVol, 16, storeName("delVol"), scalarValue(tagDelVol));
  store.AddInlineItem(0, tagFCurrMFTNo, 16, storeName("fCurrMFTNo"), scalarValue(tagFCurrMFTNo));
  store.AddInlineItem(0, tagFRecsToScanPerC, 16, storeName("fRecsToScanPerC"), scalarValue(tagFRecsToScanPerC));
  // The system-record run of the lost-file search lives across scan calls.
  const std::pair<uint16_t, const char*> run[] = {
      {tagResetSysFileC, "resetSysFileC"}, {tagSysfileCount, "sysfileCount"}, {tagMFTofs, "MFTofs"},
      {tagMFTClus, "MFTClus"},           {tagMFTMirrOfs, "MFTMirrOfs"},     {tagMFTMirrClus, "MFTMirrClus"},
      {tagMFTRootOfs, "MFTRootOfs"},     {tagSectorBitmapSize, "sectorBitmapSize"},
  };
  for (const auto& [tag, name] : run) store.AddInlineItem(0, tag, 16, storeName(name), scalarValue(tag));
  // The lost-file search's volumes, pools and mounted MFT ranges.
  uint32_t lostIndex = store.CreateList(0, tagRecVolumes, 0, storeName("recVolumes"));
  writeLostFileContainers(store, tagRecVolumes, lostIndex);
  const std::pair<uint16_t, const char*> containers[] = {
      {tagVolsAddedToFRec, "VolsAddedToFRec"},   {tagIndexPoolMFTNo, "indexPoolMFTNo"},
      {tagRecordPoolPMFTNo, "recordPoolPMFTNo"}, {tagRecordPoolSMFTNo, "recordPoolSMFTNo"},
      {tagRecordPoolAMFTNo, "recordPoolAMFTNo"}, {tagValidMFTRecBlks, "validMFTRecBlks"},
  };
  for (const auto& [tag, name] : containers) {
    lostIndex = store.NewList(0, tag, false, 0, storeName(name));
    writeLostFileContainers(store, tag, lostIndex);
  }
  store.CreateList(0, tagVolChild, 4096, storeName("VolChild"));
  return 0;
}

void TNTFSAnalyser::UpdateScanState(TCustomScanDataManager& store, bool) {
  const uint32_t count = store.GetItemCount(0);
  bool copiesListed = false;
  for (uint32_t i = 0; i < count; ++i) {
    TScanStoreEntry entry;
    store.GetListEntry(0, i, entry);
    if (entry.SubKind == tagDeletedITable) {
      writeDeletedTable(store, i);
    } else if (entry.SubKind == tagMftCopies && !copiesListed) {
      writeMftCopies(store, i);
      copiesListed = true;
    } else if (entry.SubKind >= tagRecVolumes && entry.SubKind <= tagValidMFTRecBlks) {
      writeLostFileContainers(store, entry.SubKind, i);
    } else if ((entry.SubKind >= tagInternSkipUABA && entry.SubKind <= tagMFTRootOfs) ||
               entry.SubKind == tagSectorBitmapSize) {
      const uint64_t value = scalarValue(entry.SubKind);
      if (entry.Data != value) {
        entry.Data = value;
        store.SetListEntry(0, i, entry);
      }
    }
  }
  // The first copy of $MFT's record met (in a new scan, or in one resumed
  // from a store without the list) adds the list.
  if (!copiesListed && !mftCopies_.empty())
    writeMftCopies(store, store.NewList(0, tagMftCopies, false, 0, storeName("mftCopies")));
}

void TNTFSAnalyser::LoadScanState(TCustomScanDataManager& store) {
  const uint32_t count = store.GetItemCount(0);
  for (uint32_t i = 0; i < count; ++i) {
    TScanStoreEntry entry;
    store.GetListEntry(0, i, entry);
    switch (entry.SubKind) {
      case tagDeletedITable:
        readDeletedTable(store, i);
        break;
      case tagDelVol:
        if (!delVol) {
          if (TNTFSVolume* vol = analysedVolume()) {
            delVol = static_cast<TNTFSVolume*>(engine->addVolume(fsNTFS, CreateDeletedVolume(*vol)));
            if (delVol) NTFSRootDeleted = dynamic_cast<TNTFSVolumeItem*>(delVol->RootItem());
          }
        }
        break;
      case tagRecVolumes:
        readVolumeList(store, i);
        break;
      case tagVolsAddedToFRec:
        readVolumesAdded(store, i);
        break;
      case tagIndexPoolMFTNo:
        if (!indexPoolMFTNo) {
          indexPoolMFTNo = std::make_unique<THashTable64>(4);
          indexPoolMFTNo->setOwnsObjects<TRcvdIndxBlk>();
        }
        indexPoolMFTNo->freeAll();
        loadValueHashTableFromDataManager(*indexPoolMFTNo, store, 0, i, [](TStream& s) -> void* {
          auto blk = std::make_unique<TRcvdIndxBlk>();
          blk->ReadFromStream(0, 0, s, nullptr);
          return blk.release();
        });
        break;
      case tagRecordPoolPMFTNo:
        readRecordPool(store, i, recordPoolPMFTNo);
        break;
      case tagRecordPoolSMFTNo:
        readOwnPool(store, i);
        break;
      case tagRecordPoolAMFTNo:
        readRecordPool(store, i, recordPoolAMFTNo);
        break;
      case tagMftCopies:
        readMftCopies(store, i);
        break;
      case tagValidMFTRecBlks:
        if (!validMFTRecBlks) {
          validMFTRecBlks = std::make_unique<TRangeCollection>();
          validMFTRecBlks->ownsRanges = true;
        }
        loadRangeCollectionFromDataManager(validMFTRecBlks.get(), store, 0, i, [this](uint32_t id) -> void* {
          return storedVolume(id);
        });
        break;
      case tagVolChild:
        break;
      case tagFCurrMFTNo:
        // The walk starts afresh: the entry keeps the current position.
        entry.Data = static_cast<uint64_t>(fCurrMFTNo);
        store.SetListEntry(0, i, entry);
        break;
      default:
        setScalar(entry.SubKind, entry.Data);
        break;
    }
  }
}

// ---------------------------------------------------------------------------
// Lost-volume search

void TNTFSAnalyser::FindLostVolumesScan() {
  try {
    const TDataBlock* block = engine->FDataBlock.get();
    const int64_t valid = block && block->data() ? block->getSize() : 0;
    const int64_t length = std::min<int64_t>(engine->scanEngineBlockSize, valid);
    // Boot sectors lie on 512-byte boundaries whatever the disk's block size.
    for (int64_t pos = 0; pos + 512 <= length; pos += 512) {
      const uint8_t* sector = block->data() + pos;
      if (IsNTFSBootSector(sector)) examineLostVolumeBootSector(sector, engine->scanDiskOfs + pos);
    }
  } catch (const std::exception& e) {
    logFmt(TLogLevel::ERROR, "FindLostVolumesScan: EXCEPTION occured: %s at address %p", std::string(e.what()),
           addressOf(this));
  }
}

void TNTFSAnalyser::examineLostVolumeBootSector(const uint8_t* sector, int64_t diskOfs) {
  TDisk* source = engine->FDisk.get();
  const int64_t diskBlock = source ? source->getBlockSize() : 0;
  if (!source || diskBlock <= 0 || diskOfs % diskBlock != 0) return;
  const int64_t bytesPerSec = Get16(sector + 0x0B);
  const int64_t totalSec = static_cast<int64_t>(Get64(sector + 0x28));
  const uint64_t serial = Get64(sector + 0x48);
  // The backup lies in the partition's last sector, which may lie a few
  // sectors past the ones the boot sector counts (ntfsresize).
  const int64_t gaps = NtfsBackupGapSectors(sector);
  // A volume already added is not found twice through its backup.
  for (const auto& [ofs, sn] : foundBackupBootSectors_)
    if (sn == serial && diskOfs >= ofs && diskOfs - ofs < gaps * bytesPerSec) {
      logFmt(TLogLevel::DEBUG, "FindLostVolumesScan: backup bootsector at %d of a volume already added", diskOfs);
      return;
    }
  const bool sizeFits = totalSec > 0 && totalSec < (std::numeric_limits<int64_t>::max() / 8192) - 1;
  // The sector is the volume's first, or the backup in its partition's last
  // sector: the volume then starts (about) total sectors before it.
  const int64_t backupStart = sizeFits ? NtfsBackupVolumeStart(source, sector, diskOfs) : -1;
  int64_t startBlock = diskOfs / diskBlock;
  bool viaBackup = false;
  // The volume's sectors and its backup boot sector, in disk blocks; a count
  // that does not fit, or a volume longer than the disk, ends with the disk.
  const int64_t diskBlocks = source->getBlockCount();
  auto lastBlockFrom = [&](int64_t start) {
    int64_t last = diskBlocks - 1;
    if (sizeFits) last = std::min(last, start + ((totalSec + 1) * bytesPerSec + diskBlock - 1) / diskBlock - 1);
    return last;
  };
  int64_t lastBlock = lastBlockFrom(startBlock);
  logFmt(TLogLevel::INFO, "FindLostVolumesScan: NTFS bootsector found. Trying to mount volume at startblock %d, endblock %d",
         startBlock, lastBlock);
  if (lastBlock < startBlock) return;
  auto vol = std::make_unique<TNTFSVolume>(source, engine->FScanParams.get());
  vol->setDiskOffset(startBlock * diskBlock);
  bool mounted = vol->mount(true, false);
  if (!mounted && backupStart >= 0 && backupStart % diskBlock == 0) {
    // The boot sector found is taken as the volume's own; the mount proves
    // the MFT it points to is there.
    vol = std::make_unique<TNTFSVolume>(source, engine->FScanParams.get());
    vol->setDiskOffset(backupStart);
    std::memcpy(vol->ntfsparams->BootSector.data(), sector, 512);
    if (vol->ntfsparams->CalcParamsFromBootB()) {
      vol->setFlag(flag_bsrebuilt, true);
      mounted = vol->mount(true, false);
    }
    if (mounted) {
      startBlock = backupStart / diskBlock;
      // The partition ends with its backup boot sector.
      lastBlock = std::max(lastBlockFrom(startBlock), diskOfs / diskBlock);
      viaBackup = true;
      logFmt(TLogLevel::INFO, "FindLostVolumesScan: backup bootsector at %d gives the volume at startblock %d", diskOfs,
             startBlock);
    }
  }
  if (!mounted) {
    log(TLogLevel::INFO, "FindLostVolumesScan: mount error!");
    return;
  }
  if (TVolumeItem* root = vol->RootItem()) root->setStatus(TVolumeItemStatus::LOST, true);
  vol->setFlag(flag_bsondisk, true);
  if (vol->ntfsparams) vol->ntfsparams->BootSecOfs = startBlock * diskBlock;
  const std::string name = vol->Name.empty() ? Format("NTFS BS at block %d", startBlock) : vol->Name;
  logFmt(TLogLevel::INFO, "FindLostVolumesScan: Mount successfull. Volume name=%s", name);
  vol.reset();  // only the partition stays
  // Its backup boot sector is known whether the volume is added now or the table lists it.
  if (bytesPerSec > 0 && sizeFits) foundBackupBootSectors_.push_back({startBlock * diskBlock + totalSec * bytesPerSec, serial});
  TPartition* added =
      addLostPartition(*this, name, startBlock, lastBlock, nullptr, fsNTFS, viaBackup ? diskOfs - startBlock * diskBlock : 0);
  if (!viaBackup) return;
  // The volume's first sector is gone: the partition offered opens from the
  // backup boot sector, where the mount is told to look. So does the one the
  // table lists there, when the table says it holds a Windows volume; a
  // partition retyped for another file system may hold a healthy one whose
  // first sector is zeros too (ext4), which the hint must not shadow.
  if (!added)
    if (TPartition* listed = listedPartitionOf(*this, startBlock, lastBlock);
        listed && (listed->partitionType == TPartitionType::NTFS ||
                   listed->partitionType == TPartitionType::Win_Basic_Data))
      added = listed;
  if (added && added->getFileSystemOffset() == 0) added->setFileSystemOffset(diskOfs - startBlock * diskBlock);
}

}  // namespace vantrel
