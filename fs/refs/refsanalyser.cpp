/*
 * Runs the ReFS part of a scan in the mode given by engine->FScanType. ScanBegin prepares the
 * volume to work on, scan either searches for a volume start or hands a block number to the
 * current volume's classifyBlock, and ScanEnd turns what was collected into folder trees. In a
 * lost-files scan the range from FCurrentPartitionBlockStart to FCurrentPartitionBlockEnd decides
 * between searching and classifying. FReFSVolume only points to the volume in work:
 * FLostVolumeList owns it for lost files, the engine for deleted files. The save, update and load
 * methods carry these fields through the scan store.
 */
#include "fs/refs/refsanalyser.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <stdexcept>

#include "disk/cacheddisk.h"
#include "disk/datablock.h"
#include "disk/disks.h"
#include "engine/lostpartitions.h"
#include "engine/recovery.h"
#include "engine/scandatamanager.h"
#include "foundation/format.h"
#include "foundation/utils.h"
#include "fs/refs/refsformat.h"
#include "fs/refs/refsitems.h"
#include "fs/refs/refsvolume.h"

namespace vantrel {

using namespace refs;

namespace {

// Codes of the analyser's entries in the scan store.
enum : uint16_t {
  // UpdateScanState and LoadScanState recognise entries by these values, so changing one makes a
  // stored scan unreadable. The range test in UpdateScanState relies on codeVolume being the
  // lowest and codeLastBlock the highest.
  codeVolume = 1,
  codeBlockStart = 2,
  codeBlockEnd = 3,
  codeVolumeList = 4,
  codeProcessedScanEnd = 5,
  codeVolumeCount = 6,
  codeLastBlock = 7,
};

// Cuts a name to 15 characters, after which names can coincide: FCurrentPartitionBlockStart and
// FCurrentPartitionBlockEnd both become FCurrentPartiti. Only the code tells such entries apart.
std::string storeName(const char* name) { return std::string(name).substr(0, 15); }

constexpr int64_t kMiB = 1024 * 1024;
// Folders found in folders found: a damaged tree cannot recurse without end.
constexpr int kMaxFolderDepth = 512;

}  // namespace

TReFSAnalyser::TReFSAnalyser(TRecovery* engine) : TCommonAnalyser("TReFSAnalyser", engine) { fileSystemKind = fsReFS; }

TReFSAnalyser::~TReFSAnalyser() {
  deletedRoot_.reset();
  freeLostVolumes();
}

// FReFSVolume may point into the list, so it is cleared along with it. In a deleted-files scan it
// points to the engine's volume, which is not in the list and is therefore not deleted here.
void TReFSAnalyser::freeLostVolumes() {
  for (TReFSVolume* v : FLostVolumeList) delete v;
  FLostVolumeList.clear();
  FReFSVolume = nullptr;
}

bool TReFSAnalyser::SupportsScanState(TScanType scanType) { return scanType == scanLostFiles; }

// When this holds, the scanned disk is itself taken as one volume from block 0: ScanBegin opens it
// at once, and detectVolumeStart uses the whole disk as the range of a metadata hit.
bool TReFSAnalyser::sourceMounted() const {
  return engine && engine->FVolume && engine->FVolume->hasFlag(flag_mountSuccess);
}

// Takes a byte offset, not a block number; with 0 the volume keeps the offset it was built with.
// The list owns the new volume, and the returned pointer is only borrowed.
TReFSVolume* TReFSAnalyser::newLostVolume(int64_t diskOffset) {
  auto v = std::make_unique<TReFSVolume>(engine->FDisk.get(), engine->FScanParams.get());
  if (diskOffset > 0) v->setDiskOffset(diskOffset);
  v->ScanMode = 2;
  v->ensureMasterFileTable();
  TReFSVolume* raw = v.release();
  FLostVolumeList.push_back(raw);
  return raw;
}

// ---------------------------------------------------------------------------
// Begin and end

void TReFSAnalyser::ScanBegin() {
  SetReFSOrphanFolderName("reFS_" + engine->translate("OrphanedFolders"));
  FCurrentPartitionBlockStart = 0;
  FCurrentPartitionBlockEnd = 0;
  freeLostVolumes();
  FReFSVolume_AlreadyProcessedScanEnd = false;
  FReFSVolume_VolumeCount = 0;
  TDisk* disk = engine->FDisk.get();
  if (engine->FScanType == scanLostFiles) {
    // With a mounted source the range covers the whole disk, so scan goes straight to classifying.
    // Otherwise the range stays 0 to 0 and the first scan step already searches for a volume.
    if (sourceMounted() && disk && disk->getBlockSize() > 0) {
      FCurrentPartitionBlockEnd = disk->getSize() / disk->getBlockSize();
      FReFSVolume = newLostVolume(0);
      FLastReFSBlock = 0;
    }
  } else if (engine->FScanType == scanDeletedFiles) {
    auto* v = dynamic_cast<TReFSVolume*>(engine->FVolume.get());
    if (!v) {
      // Another file system's volume (a scan of a whole disk runs every
      // reader): nothing for this reader to do, and nothing wrong.
      log(TLogLevel::INFO, "ScanBegin: Analysevolume must be TReFSVolume.; ReFS deleted scan internally canceled.");
      AnalyserHasFinished = true;
      return;
    }
    FReFSVolume = v;
    // The volume's root is the engine's result folder of this scan: the
    // metadata is read again without a root, and the walk over the live
    // folders starts at a ReFS root of the analyser's own.
    deletedRoot_.reset();
    const bool mounted = v->mountForce(false, true);
    v->releaseFoundTables();
    v->ScanMode = 1;
    if (mounted) deletedRoot_ = std::make_unique<TReFSVolumeItem>("Root", 0, 0, true, true, v);
    // Without a root that has a table of its own there is no live tree to walk. Clearing
    // FReFSVolume also keeps scan from classifying blocks if it is still called.
    if (!deletedRoot_ || !deletedRoot_->ownTable) {
      log(TLogLevel::ERROR, "ScanBegin: [TReFSAnalyser.scanEnd] The root item is not a ReFS item =(");
      AnalyserHasFinished = true;
      FReFSVolume = nullptr;
      deletedRoot_.reset();
    }
  }
}

void TReFSAnalyser::ScanEnd() {
  if (engine->FScanType == scanLostFiles) {
    std::vector<TReFSVolume*> volumes;
    // The volumes leave FLostVolumeList before the first one is processed. Each then belongs to
    // the loop's unique_ptr alone, so the freeLostVolumes call at the end cannot delete a volume
    // that was handed to the engine.
    volumes.swap(FLostVolumeList);
    FReFSVolume = nullptr;
    for (TReFSVolume* v : volumes) {
      std::unique_ptr<TReFSVolume> owned(v);
      // A failure in one volume is logged and the loop goes on with the next. The failed volume
      // still goes through the test below, with whatever tree it had by then.
      try {
        ScanEndLostFilesForVolume(v);
      } catch (const std::exception& e) {
        logException("TReFSAnalyser.ScanEnd", e);
      }
      TVolumeItem* root = v->RootItem();
      // A volume counts as empty when it has no root, or when the root's single child has no
      // children. If that one child holds a single entry, the volume is kept.
      const bool empty = !root || (root->children.count() == 1 && root->children.get(static_cast<uint32_t>(0))->children.count() == 0);
      if (empty) continue;  // freed with owned
      engine->addVolume(fsReFS, std::move(owned));
    }
    if (!volumes.empty()) {
      engine->fireItemChangedEvent(engine->getRootItem());
      if (onItemFound) onItemFound(this, engine->getRootItem());
    }
  } else if (engine->FScanType == scanDeletedFiles) {
    auto* v = dynamic_cast<TReFSVolume*>(engine->FVolume.get());
    TReFSVolumeItem* root = deletedRoot_.get();
    // The root built in ScanBegin is used only while the engine still has the same volume, because
    // its items refer to that volume. The walk starts at the analyser's own root, but the finds go
    // under the engine's result root.
    if (v && root && root->volume == v && engine->getRootItem()) {
      FReFSVolume = v;
      recoverLostFolders(v, root, engine->getRootItem());
      engine->fireItemChangedEvent(engine->getRootItem());
      if (onItemFound) onItemFound(this, engine->getRootItem());
    }
  }
  freeLostVolumes();
  deletedRoot_.reset();
}

// Names the volume and its root, then fills the tree in one of two ways. A mounted volume has a
// live tree, so recoverLostFolders walks it with the root as both start and destination. Otherwise
// recoverLostFiles collects the items of the whole volume in one pass.
void TReFSAnalyser::ScanEndLostFilesForVolume(TReFSVolume* volume) {
  if (!volume) throw std::runtime_error("[TReFSAnalyser.ScanEndLostFilesForVolume] AVolume is nil!");
  volume->inheritFolderHeaders();
  ++FReFSVolume_VolumeCount;
  const bool showNumber = !(sourceMounted() && FLostVolumeList.size() < 2);
  const std::string name = volume->getVolumeName(showNumber, FReFSVolume_VolumeCount);
  volume->Name = name;
  if (TVolumeItem* root = volume->RootItem())
    root->Name = name;
  else
    volume->createRootItem(name);
  if (volume->isMountedReFS()) {
    if (auto* root = dynamic_cast<TReFSVolumeItem*>(volume->RootItem())) recoverLostFolders(volume, root, root);
  } else {
    recoverLostFiles(volume, volume->RootItem(), true);
  }
  engine->fireItemChangedEvent(engine->getRootItem());
  if (onItemFound) onItemFound(this, volume);
}

void TReFSAnalyser::recoverLostFiles(TReFSVolume* volume, TVolumeItem* destination, bool wholeVolume) {
  if (!destination) throw std::runtime_error("[TReFSAnalyser.recoverLostFiles] ADestFolder is nil");
  std::vector<std::unique_ptr<TReFSVolumeItem>> items;
  volume->collectFolderItems(items, nullptr, wholeVolume, wholeVolume ? kRootObjectId : 0,
                             wholeVolume ? destination : nullptr);
  removeDuplicateFolders(items);
  for (auto& item : items) {
    if (!item) continue;
    // The raw pointer is taken first because item owns nothing after the move. It is used only
    // when addChild returned true, since a refused item may already be gone.
    TReFSVolumeItem* raw = item.get();
    if (destination->addChild(std::move(item))) raw->setVolume(volume);
  }
}

// Walks the live tree depth first and adds the items collected for each folder. The destination is
// passed down unchanged, so items collected at any depth go under that one folder. Depth counts
// from 0, so levels 0 to 512 are handled and anything deeper is left out.
void TReFSAnalyser::recoverLostFolders(TReFSVolume* volume, TReFSVolumeItem* folder, TVolumeItem* destination,
                                       int depth) {
  if (!folder || !destination || depth > kMaxFolderDepth) return;
  std::vector<std::unique_ptr<TReFSVolumeItem>> items;
  volume->collectFolderItems(items, folder, false, 0, nullptr);
  removeDuplicateFolders(items);
  for (auto& item : items) {
    if (!item) continue;
    TReFSVolumeItem* raw = item.get();
    if (destination->addChild(std::move(item))) raw->setVolume(volume);
  }
  // The live folders below are read now, after the found tables of this folder were placed.
  if (folder->needsChildren()) folder->addChildren(0);
  // The children are walked by index: the destination may be this folder and grow.
  for (int64_t i = 0; i < folder->children.count(); ++i) {
    auto* child = dynamic_cast<TReFSVolumeItem*>(folder->children.get(static_cast<uint32_t>(i)));
    // The child count is asked for again on each pass. When the folder is also the destination,
    // items added during the loop are therefore walked as well.
    if (child && child->isContainer()) recoverLostFolders(volume, child, destination, depth + 1);
  }
}

namespace {

// Serves as the key order of the maps below, which makes "Docs" and "DOCS" one group. The folding
// works byte by byte, and the cast to unsigned char is needed because tolower is undefined for
// negative values other than EOF.
bool caseLess(const std::string& a, const std::string& b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) < std::tolower(static_cast<unsigned char>(y));
  });
}

// The positions of the items to drop from one group of equal names.
template <class Get>
std::vector<size_t> duplicatesToDrop(const std::vector<size_t>& group, Get get) {
  // Compares each container with the others still in the group. With child counts 3, 5 and 5, the
  // 3 goes because 3 <= 5, then the first 5 goes because 5 <= 5, and the last 5 stays because
  // nothing is left to compare it with. Working on the shrinking copy is what keeps one of several
  // equals.
  std::vector<size_t> drop;
  std::vector<size_t> members = group;
  for (size_t si = 0; si < members.size();) {
    TReFSVolumeItem* s = get(members[si]);
    bool dropped = false;
    // Items that are not containers are neither dropped nor compared against. A container whose
    // table is already excluded is not dropped either, but it can still cause another to be
    // dropped, because the inner loop does not look at that mark.
    if (s && s->isContainer() && !(s->ownTable && s->ownTable->excluded)) {
      for (size_t ti = 0; ti < members.size(); ++ti) {
        TReFSVolumeItem* t = get(members[ti]);
        if (ti == si || !t || !t->isContainer()) continue;
        if (s->children.count() <= t->children.count()) {
          dropped = true;
          break;
        }
      }
    }
    if (dropped) {
      // The marks go on the table because the item itself is about to be removed by the caller.
      if (s->ownTable) {
        s->ownTable->listed = false;
        s->ownTable->excluded = true;
      }
      drop.push_back(members[si]);
      // After the erase the next member stands at si, so si must not be advanced here.
      members.erase(members.begin() + static_cast<std::ptrdiff_t>(si));
    } else {
      ++si;
    }
  }
  return drop;
}

}  // namespace

// The groups hold positions in items. A dropped item becomes a null slot instead of being erased,
// so the positions in the other groups stay right, and callers have to skip nulls.
void TReFSAnalyser::removeDuplicateFolders(std::vector<std::unique_ptr<TReFSVolumeItem>>& items) {
  std::map<std::string, std::vector<size_t>, decltype(&caseLess)> groups(&caseLess);
  for (size_t i = 0; i < items.size(); ++i)
    if (items[i]) {
      items[i]->listPosition = static_cast<int32_t>(i);
      groups[items[i]->Name].push_back(i);
    }
  for (auto& [name, group] : groups) {
    if (group.size() < 2) continue;
    for (size_t k : duplicatesToDrop(group, [&](size_t i) { return items[i].get(); })) items[k].reset();
  }
}

// Works on the children of an existing folder. The pointers to drop are gathered first and deleted
// last, so that no deletion happens while child indexes are still in use. A child of another type
// keeps a null slot, which keeps children in step with those indexes.
void TReFSAnalyser::removeDuplicateFolders(TVolumeItem& folder) {
  std::map<std::string, std::vector<size_t>, decltype(&caseLess)> groups(&caseLess);
  std::vector<TReFSVolumeItem*> children;
  for (int64_t i = 0; i < folder.children.count(); ++i) {
    auto* c = dynamic_cast<TReFSVolumeItem*>(folder.children.get(static_cast<uint32_t>(i)));
    children.push_back(c);
    if (c) {
      c->listPosition = static_cast<int32_t>(i);
      groups[c->Name].push_back(static_cast<size_t>(i));
    }
  }
  std::vector<TReFSVolumeItem*> drop;
  for (auto& [name, group] : groups) {
    if (group.size() < 2) continue;
    for (size_t k : duplicatesToDrop(group, [&](size_t i) { return children[i]; })) drop.push_back(children[k]);
  }
  for (TReFSVolumeItem* d : drop) folder.deleteChild(d);
}

// ---------------------------------------------------------------------------
// Scan steps

void TReFSAnalyser::scan() {
  const TDataBlock* block = engine->FDataBlock.get();
  // detectVolumeStart uses the disk, the data and the block size without testing them, so the
  // checks up to the switch are its preconditions.
  const int64_t available = block && block->data() ? block->getSize() : 0;
  if (available < 64) {
    log(TLogLevel::DEBUG, "ReFSAnalyser: We need at least a some data...");
    return;
  }
  TDisk* disk = engine->FDisk.get();
  if (!disk || disk->getBlockSize() == 0) return;
  const int64_t bs = disk->getBlockSize();
  const int64_t offset = engine->scanDiskOfs;
  switch (engine->FScanType) {
    case scanLostVolumes: {
      int64_t start = 0;
      int64_t end = 0;
      if (detectVolumeStart(start, end) == THit::none || end <= start) return;
      // The end is exclusive while the lost partition takes its last block: start 2048 with 4096
      // blocks gives end 6144 and last block 6143.
      addLostPartition(*this, "refs", start, end - 1, nullptr);
      break;
    }
    case scanLostFiles: {
      const int64_t cur = offset / bs;
      // At or past the end of the current range no volume is in work, so this step only looks for
      // the next one. The block that reveals a volume is not classified in the same step.
      if (cur >= FCurrentPartitionBlockEnd) {
        int64_t start = 0;
        int64_t end = 0;
        const THit hit = detectVolumeStart(start, end);
        if (hit == THit::none || start >= end) return;
        FReFSVolume = newLostVolume(start * bs);
        FReFSVolume_AlreadyProcessedScanEnd = false;
        FLastReFSBlock = 0;
        if (hit == THit::metadata) {
          logFmt(TLogLevel::INFO, "Volume found without partition header, going back to block: %d", start);
          FReFSVolume->mountForce(false, false);
          // detectVolumeStart has already set the new range. After the step back, the blocks from
          // start on lie below FCurrentPartitionBlockEnd, so they are classified and the same
          // volume is not detected a second time.
          moveScanBackTo(start * bs);
        }
        return;
      }
      const int64_t rel = offset - FCurrentPartitionBlockStart * bs;
      // Block numbers count from the volume's start, so a position three kBlockSize past it is
      // block 3. Positions between two block starts are passed over. The test against
      // FLastReFSBlock stops the same block from being classified twice in a row, and since that
      // field starts at 0 it also passes over block 0.
      if (!FReFSVolume || rel < 0 || rel % kBlockSize != 0) return;
      const int64_t blk = rel / kBlockSize;
      if (blk == FLastReFSBlock) return;
      FLastReFSBlock = blk;
      FReFSVolume->classifyBlock(blk);
      break;
    }
    case scanDeletedFiles:
      if (FReFSVolume && offset % kBlockSize == 0) FReFSVolume->classifyBlock(offset / kBlockSize);
      break;
    default:
      break;
  }
}

// A deleted-files scan classifies the volume's blocks by their number, not by the data handed in.
bool TReFSAnalyser::ignoresZeroBlock() { return engine->FScanType == scanDeletedFiles && !FReFSVolume; }

// Only moves back, and not before the scan's first block. With first block 0, 32 disk blocks per
// engine block and a volume at disk block 2048, FScanEngineBlock becomes 64 - 1 = 63 and the next
// step is at 2048. A start at 2050 is rounded down to the same engine block, so nothing of the
// volume is skipped.
void TReFSAnalyser::moveScanBackTo(int64_t offset) {
  TRecovery& e = *engine;
  const int64_t bs = e.FDisk->getBlockSize();
  const int64_t perEngineBlock = std::max<int64_t>(e.diskBlocksPerScanEngineBlock, 1);
  const int64_t diskBlock = offset / bs;
  if (diskBlock < e.ScanEngineFirstDiskBlock || diskBlock > e.scanDiskBlock) return;
  // The scan loop moves on by one block after this step: it goes on at the volume's start.
  e.FScanEngineBlock = (diskBlock - e.ScanEngineFirstDiskBlock) / perEngineBlock - 1;
  e.scanDiskBlock = e.ScanEngineFirstDiskBlock + e.FScanEngineBlock * perEngineBlock;
  e.scanDiskOfs = e.scanDiskBlock * bs;
}

// Returns start and end in disk blocks, with end exclusive. The range fields change only near the
// end, once the hit has been accepted, so a result of none leaves them as they were.
TReFSAnalyser::THit TReFSAnalyser::detectVolumeStart(int64_t& start, int64_t& end) {
  TDisk* disk = engine->FDisk.get();
  const int64_t bs = disk->getBlockSize();
  const int64_t offset = engine->scanDiskOfs;
  const int64_t cur = offset / bs;
  if (FCurrentPartitionBlockEnd > cur) return THit::none;
  const TDataBlock* block = engine->FDataBlock.get();
  const uint8_t* data = block->data();
  const int64_t available = block->getSize();
  THit hit = THit::none;
  int64_t at = offset;
  bool moved = false;
  uint64_t volumeBytes = 0;
  if (checkBootSector(data, available, at, moved, volumeBytes)) {
    start = at / bs;
    // With 512-byte disk blocks, a boot sector at 1 MiB and a volume of 1 GiB, start is 2048 and
    // end is 2048 + 2097152 = 2099200.
    end = start + static_cast<int64_t>(volumeBytes / static_cast<uint64_t>(bs));
    hit = moved ? THit::movedBootSector : THit::bootSector;
  } else {
    uint64_t b = 0;
    if (isPartitionOffsetSignature(data, static_cast<size_t>(available)))
      b = kPartitionOffsetBlock;
    else if (isMasterOffsetSearchSignature(data, static_cast<size_t>(available), kMasterOffsetSearchBlock1))
      b = kMasterOffsetSearchBlock1;
    else if (isMasterOffsetSearchSignature(data, static_cast<size_t>(available), kMasterOffsetSearchBlock2))
      b = kMasterOffsetSearchBlock2;
    if (b == 0) return THit::none;
    // The recognised block has a fixed number in its volume, so the volume starts that many ReFS
    // blocks earlier. A hit closer to the disk's beginning than that cannot belong to a volume on
    // this disk.
    const int64_t back = static_cast<int64_t>(b) * kBlockSize;
    if (offset < back) return THit::none;
    if (sourceMounted()) {
      start = 0;
      end = disk->getSize() / bs;
    } else {
      start = static_cast<int64_t>(std::llround(static_cast<double>(offset - back) / static_cast<double>(bs)));
      int64_t size = 0;
      // The start is only computed here, not read, so it counts only if a partition is found at
      // that position. That partition also supplies the end.
      if (!findPartitionAt(start, end, size)) return THit::none;
    }
    hit = THit::metadata;
  }
  const int64_t blocks = disk->getBlockCount();
  if (start >= blocks || end > blocks) return THit::none;
  FCurrentPartitionBlockStart = start;
  int64_t partitionEnd = 0;
  int64_t size = 0;
  if (findPartitionAt(start, partitionEnd, size)) {
    // After a moved boot sector the partition's end replaces the one computed from the sector's
    // size. In the other cases the nearer of the two ends closes the range, so the search for the
    // next volume resumes as early as possible.
    if (hit == THit::movedBootSector) {
      end = partitionEnd;
      FCurrentPartitionBlockEnd = partitionEnd;
    } else {
      FCurrentPartitionBlockEnd = std::min(partitionEnd, end);
    }
  } else {
    FCurrentPartitionBlockEnd = end;
  }
  return hit;
}

bool TReFSAnalyser::findPartitionAt(int64_t block, int64_t& endBlock, int64_t& size) {
  int64_t first = 0;
  bool found = false;
  SearchForPartitionAtPosition(size, first, found, endBlock, block);
  return found;
}

bool TReFSAnalyser::checkBootSector(const uint8_t* data, int64_t available, int64_t& offset, bool& moved,
                                    uint64_t& volumeBytes) {
  moved = false;
  if (available < 512 || !isReFSBootSector(data, static_cast<size_t>(available), &volumeBytes)) return false;
  // Applies once a volume has been found and the sector is the last 512 bytes before a MiB
  // boundary. At 1048064 the start moves to 1048576. If the following 512 bytes are a boot sector
  // too, their volume size is used and the hit counts as an ordinary one; otherwise moved tells
  // the caller to prefer the partition's end.
  if (!FLostVolumeList.empty() && offset % kMiB == kMiB - 512) {
    offset += 512;
    moved = true;
    uint64_t second = 0;
    if (available >= 1024 && isReFSBootSector(data + 512, 512, &second)) {
      moved = false;
      volumeBytes = second;
    }
  }
  return true;
}

// ---------------------------------------------------------------------------
// Scan state

uint64_t TReFSAnalyser::stateValue(uint16_t code) const {
  switch (code) {
    case codeVolume: {
      // The current volume is stored as its position in the list, since a pointer has no meaning
      // in a later run. All bits set means no current volume.
      auto it = std::find(FLostVolumeList.begin(), FLostVolumeList.end(), FReFSVolume);
      return it == FLostVolumeList.end() ? static_cast<uint64_t>(-1)
                                         : static_cast<uint64_t>(it - FLostVolumeList.begin());
    }
    case codeBlockStart: return static_cast<uint64_t>(FCurrentPartitionBlockStart);
    case codeBlockEnd: return static_cast<uint64_t>(FCurrentPartitionBlockEnd);
    case codeProcessedScanEnd: return FReFSVolume_AlreadyProcessedScanEnd ? 1 : 0;
    // The count is sign-extended to 64 bits. LoadScanState refuses a value that does not survive
    // the way back to 32 bits: 4294967297 would otherwise load as 1.
    case codeVolumeCount: return static_cast<uint64_t>(static_cast<int64_t>(FReFSVolume_VolumeCount));
    case codeLastBlock: return static_cast<uint64_t>(FLastReFSBlock);
    default: return 0;
  }
}

void TReFSAnalyser::writeVolumeList(TCustomScanDataManager& store, uint32_t index) {
  const uint32_t sub = store.GetItemBlock(0, index);
  // Without clearing, each update would append the same volumes again. They must be written in
  // list order, because the codeVolume entry is an index into it.
  store.ClearList(sub);
  for (TReFSVolume* v : FLostVolumeList) {
    const uint32_t k = store.CreateList(sub, 0, 0, "");
    v->SetStorable(true);
    TDataManagerObject::WriteToDataManager(v, store, sub, k);
  }
}

uint32_t TReFSAnalyser::SaveScanState(TCustomScanDataManager& store) {
  // The current volume is first saved as none. UpdateScanState puts in the real index, because it
  // rewrites an entry whose value differs from stateValue.
  store.AddInlineItem(0, codeVolume, 8, storeName("FReFSVolume"), static_cast<uint64_t>(-1));
  store.AddInlineItem(0, codeBlockStart, 8, storeName("FCurrentPartitionBlockStart"), stateValue(codeBlockStart));
  store.AddInlineItem(0, codeBlockEnd, 8, storeName("FCurrentPartitionBlockEnd"), stateValue(codeBlockEnd));
  const uint32_t index = store.CreateList(0, codeVolumeList, 0, storeName("FLostVolumeList"));
  writeVolumeList(store, index);
  store.AddInlineItem(0, codeProcessedScanEnd, 8, storeName("FReFSVolume_AlreadyProcessedScanEnd"),
                      stateValue(codeProcessedScanEnd));
  store.AddInlineItem(0, codeVolumeCount, 8, storeName("FReFSVolume_VolumeCount"), stateValue(codeVolumeCount));
  store.AddInlineItem(0, codeLastBlock, 8, storeName("FLastReFSBlock"), stateValue(codeLastBlock));
  return 0;
}

void TReFSAnalyser::UpdateScanState(TCustomScanDataManager& store, bool) {
  const uint32_t count = store.GetItemCount(0);
  for (uint32_t i = 0; i < count; ++i) {
    TScanStoreEntry entry;
    store.GetListEntry(0, i, entry);
    if (entry.SubKind == codeVolumeList) {
      writeVolumeList(store, i);
      continue;
    }
    if (entry.SubKind < codeVolume || entry.SubKind > codeLastBlock) continue;
    const uint64_t value = stateValue(entry.SubKind);
    if (entry.Data != value) {
      entry.Data = value;
      store.SetListEntry(0, i, entry);
    }
  }
}

void TReFSAnalyser::LoadScanState(TCustomScanDataManager& store) {
  const uint32_t count = store.GetItemCount(0);
  std::vector<TScanStoreEntry> entries(count);
  for (uint32_t i = 0; i < count; ++i) store.GetListEntry(0, i, entries[i]);
  // Everything is checked before anything changes: a failed load leaves the analyser as it was.
  for (const TScanStoreEntry& e : entries)
    if (e.SubKind == codeVolumeCount && static_cast<int64_t>(e.Data) != static_cast<int32_t>(e.Data))
      throw std::range_error("[TReFSAnalyser.LoadScanState] FReFSVolume_VolumeCount out of range");
  // Volumes are read into a separate owning list. If one of them throws, those already read are
  // freed and FLostVolumeList is untouched.
  std::vector<std::unique_ptr<TReFSVolume>> loaded;
  bool volumesStored = false;
  for (uint32_t i = 0; i < count; ++i) {
    if (entries[i].SubKind != codeVolumeList) continue;
    volumesStored = true;
    const uint32_t sub = store.GetItemBlock(0, i);
    const uint32_t n = store.GetItemCount(sub);
    for (uint32_t k = 0; k < n; ++k) {
      std::unique_ptr<TDataManagerObject> o = TReFSVolume::CreateFromStream(engine);
      o->SetStorable(true);
      TDataManagerObject::ReadFromDataManager(o, &TReFSVolume::CreateFromStream, engine, store, sub, k);
      if (auto* v = dynamic_cast<TReFSVolume*>(o.get())) {
        (void)o.release();
        v->ScanMode = static_cast<int32_t>(engine->FScanType);
        loaded.emplace_back(v);
      }
    }
  }
  for (const TScanStoreEntry& e : entries) {
    switch (e.SubKind) {
      case codeBlockStart: FCurrentPartitionBlockStart = static_cast<int64_t>(e.Data); break;
      case codeBlockEnd: FCurrentPartitionBlockEnd = static_cast<int64_t>(e.Data); break;
      case codeProcessedScanEnd: FReFSVolume_AlreadyProcessedScanEnd = e.Data == 1; break;
      case codeVolumeCount: FReFSVolume_VolumeCount = static_cast<int32_t>(e.Data); break;
      case codeLastBlock: FLastReFSBlock = static_cast<int64_t>(e.Data); break;
      default: break;
    }
  }
  if (volumesStored) {
    freeLostVolumes();
    for (auto& v : loaded) FLostVolumeList.push_back(v.release());
  }
  // The stored index refers to the loaded list, so it is resolved only after the old list has been
  // replaced. An index past the end of the list leaves FReFSVolume null.
  FReFSVolume = nullptr;
  for (const TScanStoreEntry& e : entries)
    if (e.SubKind == codeVolume && engine->FScanType == scanLostFiles && e.Data != static_cast<uint64_t>(-1) &&
        e.Data < FLostVolumeList.size())
      FReFSVolume = FLostVolumeList[static_cast<size_t>(e.Data)];
}

}  // namespace vantrel
