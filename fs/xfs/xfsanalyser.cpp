/*
 * Handles each block the engine's scan delivers, in a way chosen by engine->FScanType: superblocks
 * become lost partitions, lost volumes are mounted and examined, or the opened volume is searched
 * for directories. ScanBegin resets the state, scan takes one block at a time, and ScanEnd settles
 * what still waits. Two slots carry state between blocks: pending_ holds a volume known from
 * secondary superblocks, current_ the volume being examined. Both are closed by comparing the scan
 * position with their end, so the logic counts on offsets that rise. Found objects gather in the
 * volume and become folders once it is finished.
 */
#include "fs/xfs/xfsanalyser.h"

#include <algorithm>
#include <cstring>
#include <set>

#include "disk/cacheddisk.h"
#include "disk/datablock.h"
#include "disk/disks.h"
#include "engine/lostpartitions.h"
#include "engine/recovery.h"
#include "engine/volumes.h"
#include "foundation/bytes.h"
#include "foundation/format.h"
#include "fs/xfs/xfsitems.h"
#include "fs/xfs/xfsvolume.h"

namespace vantrel {

using namespace xfs;

namespace {

// A superblock starts a sector; every such place of a scan block is looked at.
constexpr int64_t kSuperblockStep = 512;
// How deep the live tree is loaded: deeper folders than this are damage.
constexpr int32_t kLiveTreeDepth = 256;
// 1 << 20 bytes (1 MiB) per read when examineRange goes over a range again.
constexpr int64_t kRangeChunk = 1 << 20;

}  // namespace

TXFSAnalyser::TXFSAnalyser(TRecovery* engine) : TCommonAnalyser("TXFSAnalyser", engine) { fileSystemKind = fsXFS; }

TXFSAnalyser::~TXFSAnalyser() = default;

// Falls back to 512 when there is no engine, no disk or no usable size, because callers divide by
// the result and must not get 0.
int64_t TXFSAnalyser::diskBlockSize() const {
  const int64_t size = engine && engine->FDisk ? engine->FDisk->getBlockSize() : 0;
  return size > 0 ? size : 512;
}

int32_t TXFSAnalyser::GetPreferredAnalyseSize() {
  if (auto* v = dynamic_cast<TXFSVolume*>(engine ? engine->FVolume.get() : nullptr))
    if (v->hasFlag(flag_mountSuccess)) return static_cast<int32_t>(v->blockSize);
  return 4096;
}

bool TXFSAnalyser::isAnalyseVolumeMounted() const {
  // Only an XFS volume opened on the disk means that the disk is one.
  auto* v = dynamic_cast<TXFSVolume*>(engine->FVolume.get());
  return v && v->hasFlag(flag_mountSuccess);
}

// Link recording has to be on before the mount and the tree load: a TXFSVolumeItem registers its
// inode position only while linkRecording is set, and items built earlier would be missing from
// linkedObjects. After a failed mount there may be no root, and then nothing is loaded.
void TXFSAnalyser::prepareVolume(TXFSVolume& volume) {
  volume.linkRecording = true;
  volume.clearFoundObjects();
  volume.mount(true, false);
  volume.setInodeProbeStep();
  if (TVolumeItem* root = volume.RootItem()) root->addChildren(kLiveTreeDepth);
}

void TXFSAnalyser::ScanBegin() {
  lostVolumes.clear();
  FCurrentPartitionBlockEnd = 0;
  current_ = nullptr;
  currentEnd_ = 0;
  pending_.reset();
  // With no current volume the state counts as finished, so finishCurrent and the range checks in
  // scan do nothing until placeVolume sets one.
  currentFinished_ = true;
  finishedCount_ = 0;
  liveTree_.reset();
  deletedScan_ = false;
  if (engine->FScanType == scanDeletedFiles) {
    auto* v = dynamic_cast<TXFSVolume*>(engine->FVolume.get());
    if (!v || !v->hasFlag(flag_mountSuccess)) {
      // Another file system's volume: nothing for this reader to do.
      log(TLogLevel::INFO, "ScanBegin: Analysevolume must be TXFSVolume.; XFS deleted scan internally canceled.");
      AnalyserHasFinished = true;
      return;
    }
    current_ = v;
    deletedScan_ = true;
    v->linkRecording = true;
    v->clearFoundObjects();
    v->setInodeProbeStep();
    // The live tree, loaded apart from the one the views show: it only
    // records which inodes and directory blocks are reached.
    liveTree_ = std::make_unique<TXFSVolumeItem>("Root", v, true, v->sb.rootInode, false, true);
    // The tree must stay alive while blocks are examined: the destructor of each item erases its
    // position from the volume's linkedObjects, so freeing the tree early would make reached
    // inodes look unreached.
    liveTree_->addChildren(kLiveTreeDepth);
  } else if (engine->FScanType == scanLostFiles && isAnalyseVolumeMounted()) {
    // A fresh volume object over the same disk is placed before the first block. If it mounts, its
    // end is the disk's end, so lostFilesVolumeAt ignores the superblocks met from then on.
    auto v = std::make_unique<TXFSVolume>(engine->FDisk.get(), engine->FScanParams.get());
    placeVolume(std::move(v), engine->FDisk->getSize());
  }
}

void TXFSAnalyser::scan() {
  const TDataBlock* block = engine->FDataBlock.get();
  // The usable length is the smaller of what the block holds and the engine's block size; a
  // missing block counts as 0 and is dropped by the test below.
  const int64_t valid =
      block && block->data() ? std::min<int64_t>(block->getSize(), engine->scanEngineBlockSize) : 0;
  if (valid < 64) {
    log(TLogLevel::DEBUG, "XFSAnalyser: We need at least a some data...");
    return;
  }
  const int64_t position = engine->scanDiskOfs;
  switch (engine->FScanType) {
    case scanLostVolumes:
      // A pending volume whose range has passed is settled before this block's superblocks are
      // read, because placing it can advance FCurrentPartitionBlockEnd, which lostVolumeAt and
      // collectSecondary both start from.
      if (pending_ && position >= pendingEnd_) addPendingPartition();
      searchSuperblocks(false);
      break;
    case scanLostFiles:
      // The order matters: placing the pending volume may replace current_, then a current volume
      // that has ended is finished, and only then may a superblock in this block start a new one.
      if (pending_ && position >= pendingEnd_) placePending();
      if (current_ && !currentFinished_ && position >= currentEnd_) finishCurrent();
      searchSuperblocks(true);
      // Runs after the superblock search so that a volume starting inside this block is examined
      // from its first byte. The length is cut at currentEnd_: with 4096 valid bytes and 1024 left
      // in the volume, only 1024 are passed on.
      if (current_ && !currentFinished_ && position < currentEnd_)
        examineData(*current_, 2, position, block->data(), std::min(valid, currentEnd_ - position));
      break;
    case scanDeletedFiles:
      if (deletedScan_ && current_) examineData(*current_, 1, position, block->data(), valid);
      break;
    default:
      break;
  }
}

// True just for a deleted-files scan without a usable XFS volume, a state in which scan does
// nothing with a block's contents.
bool TXFSAnalyser::ignoresZeroBlock() {
  return engine->FScanType == scanDeletedFiles && !(deletedScan_ && current_);
}

void TXFSAnalyser::ScanEnd() {
  if (engine->FScanType == scanLostVolumes) {
    // A volume reaching to the end of the scanned area never sees a position past its end, so scan
    // has not closed it.
    if (pending_) addPendingPartition();
  } else if (engine->FScanType == scanLostFiles) {
    if (pending_) placePending();
    // Still needed after placePending, which may have made its volume the current one and left it
    // unfinished.
    finishCurrent();
    engine->fireItemChangedEvent(engine->getRootItem());
  } else if (engine->FScanType == scanDeletedFiles && deletedScan_ && current_) {
    TVolumeItem* root = engine->getRootItem();
    if (root) {
      {
        // The tree lock covers building and pruning together and is released before the events
        // fire. Pruning comes last since it compares folders from both builders with each other.
        auto lock = engine->lockTree();
        buildDirBlockFolders(*current_, root);
        buildInodeFolders(*current_, root);
        removeNestedFolders(root);
      }
      engine->fireItemChangedEvent(root);
      if (onItemFound) onItemFound(this, nullptr);
    }
    // Freed only now that the search is over, as its items take their positions out of
    // linkedObjects when they go.
    liveTree_.reset();
  }
  current_ = nullptr;
}

// ---------------------------------------------------------------------------
// Superblocks

void TXFSAnalyser::searchSuperblocks(bool lostFiles) {
  const TDataBlock* block = engine->FDataBlock.get();
  const int64_t valid = std::min<int64_t>(block->getSize(), engine->scanEngineBlockSize);
  const uint8_t* data = block->data();
  uint8_t tail[kSuperblockBytes];
  // The bound leaves room for the 4-byte magic only; a superblock cut off by the block's end is
  // completed by the disk read below, and skipped if that read fails.
  for (int64_t p = 0; p + 4 <= valid; p += kSuperblockStep) {
    if (std::memcmp(data + p, "XFSB", 4) != 0) continue;
    const int64_t position = engine->scanDiskOfs + p;
    const uint8_t* bytes = data + p;
    if (p + kSuperblockBytes > valid) {
      // The scan block ends inside the superblock: the rest comes from the disk.
      if (!engine->FDisk->read(position, kSuperblockBytes, tail)) continue;
      bytes = tail;
    }
    if (lostFiles)
      lostFilesVolumeAt(position, bytes);
    else
      lostVolumeAt(position, bytes);
  }
}

// Only clear evidence makes a superblock secondary: a set in-progress byte, or a readable AGF with
// a group number above 0. A sector size below 512, a failed read or a missing "XAGF" leaves it
// primary. For a superblock at byte 1048576 with 512-byte sectors, the AGF is looked for at
// 1049088 and its group number read from byte 8 on.
bool TXFSAnalyser::isPrimarySuperblock(int64_t position, const xfs::TXFSSuperblock& sb) {
  if (sb.inProgress != 0) return false;
  uint8_t agf[12] = {};
  if (sb.sectorSize < 512 || !engine->FDisk->read(position + sb.sectorSize, sizeof agf, agf) ||
      std::memcmp(agf, "XAGF", 4) != 0)
    return true;
  const uint32_t group = GetBe32(agf + 8);
  if (group == 0) return true;
  logFmt(TLogLevel::INFO, "XFS superblock at %d heads allocation group %d: a secondary one", position,
         static_cast<int64_t>(group));
  return false;
}

void TXFSAnalyser::lostVolumeAt(int64_t position, const uint8_t* bytes) {
  const int64_t dbs = diskBlockSize();
  const int64_t current = position / dbs;
  // Superblocks before the end of the last settled range are ignored, which covers the secondary
  // copies inside a volume already recorded.
  if (FCurrentPartitionBlockEnd > current) return;
  TXFSSuperblock sb;
  if (!parseSuperblock(bytes, kSuperblockBytes, sb)) return;
  const auto size = static_cast<int64_t>(sb.volumeBytes());
  const bool primary = isPrimarySuperblock(position, sb);
  // Secondary superblocks wait in pending_ unless an XFS volume is open on the disk; in that case
  // either kind goes on and stands for the whole disk.
  if (!primary && !isAnalyseVolumeMounted()) {
    collectSecondary(position, sb);
    return;
  }
  if (pending_) addPendingPartition();
  int64_t first = primary ? current : FCurrentPartitionBlockEnd;
  // end is exclusive and rounded up to a whole disk block: 1000000 bytes in 512-byte blocks are
  // 1953.125, so the volume takes 1954.
  int64_t end = first + (size + dbs - 1) / dbs;
  logFmt(TLogLevel::INFO,
         "[DoScanLostVolumes] %s XFS superblock found; startBlock=%d curBlock=%d; Partition Size=%d bytes; "
         "endBlock=%d; block size=%d",
         primary ? "First" : "Secondary", first, current, size, end, dbs);
  TDisk* disk = engine->FDisk.get();
  // With an opened volume the range is the whole disk, whatever position and size the superblock
  // gave.
  if (isAnalyseVolumeMounted()) {
    first = 0;
    end = disk->getBlockCount();
  }
  // A volume too large for the disk is dropped without moving FCurrentPartitionBlockEnd, so
  // superblocks that follow are still considered.
  if (end > disk->getBlockCount()) {
    logFmt(TLogLevel::INFO, "[DoScanLostVolumes] the volume would end at block %d, past the disk's %d blocks", end,
           disk->getBlockCount());
    return;
  }
  // Only a partition that starts where this volume does is this volume. One
  // that merely holds the superblock belongs to a file system made over this
  // one (a new NTFS formatted across the old layout): the volume behind it is
  // what the user lost.
  for (int32_t i = 0; i < disk->getPartitionCount(); ++i) {
    auto* partition = dynamic_cast<TPartition*>(disk->getPartition(i));
    if (!partition || partition->firstBlock != first) continue;
    // lastBlock is inclusive while the ends compared here are exclusive, hence the 1.
    const int64_t partitionEnd = partition->lastBlock + 1;
    logFmt(TLogLevel::INFO,
           "[DoScanLostVolumes] Partition found in table: startBlock=%d; Partition size=%d blocks; "
           "FCurrentPartitionBlockEnd=%d",
           first, partitionEnd - first, std::max(partitionEnd, end));
    // The volume lies in a partition the table lists: it is not lost.
    FCurrentPartitionBlockEnd = std::max(partitionEnd, end);
    return;
  }
  FCurrentPartitionBlockEnd = end;
  // The partition takes an inclusive last block, and the final argument is the superblock's byte
  // offset within it. With 4096-byte disk blocks a primary at byte 1049088 gives first = 256 and
  // an offset of 512.
  addLostPartition(*this, "xfs", first, end - 1, nullptr, fsXFS, position - first * dbs);
}

void TXFSAnalyser::collectSecondary(int64_t position, const TXFSSuperblock& sb) {
  // Inside the pending range only a superblock with the same uuid joins; one of another volume is
  // ignored and does not start its own.
  if (pending_ && position < pendingEnd_) {
    if (pending_->foundSBs.front().SB.uuid == sb.uuid) pending_->addFoundSBAt(true, false, position);
    return;
  }
  // Reached when the range ends in the middle of a scan block, before scan could settle it at a
  // block start. The scan type decides whether it becomes a partition or a mounted volume.
  if (pending_) {
    if (engine->FScanType == scanLostVolumes)
      addPendingPartition();
    else
      placePending();
  }
  // The volume lies somewhere from where the last one ended; the last
  // superblock of that range (its last group's) will place it.
  const int64_t start = FCurrentPartitionBlockEnd * diskBlockSize();
  logFmt(TLogLevel::INFO, "[DoScanLostVolumes] Secondary XFS superblock found; curBlock=%d; Partition Size=%d bytes",
         position / diskBlockSize(), static_cast<int64_t>(sb.volumeBytes()));
  pending_ = std::make_unique<TXFSVolume>(engine->FDisk.get(), engine->FScanParams.get());
  pending_->setDiskOffset(start);
  pending_->addFoundSBAt(true, false, position);
  // The first entry has to be valid because later superblocks are matched against its uuid.
  if (pending_->foundSBs.empty() || !pending_->foundSBs.front().SBValid) {
    pending_.reset();
    return;
  }
  // Capped at the disk's end: from a start of 1 MiB, a 10 MiB volume on an 8 MiB disk waits until
  // 8 MiB, not 11.
  pendingEnd_ = std::min(start + static_cast<int64_t>(sb.volumeBytes()), engine->FDisk->getSize());
}

void TXFSAnalyser::addPendingPartition() {
  // Moving the volume out first leaves pending_ empty on each return path, so a volume that cannot
  // be placed is dropped and not tried again.
  std::unique_ptr<TXFSVolume> volume = std::move(pending_);
  const int64_t dbs = diskBlockSize();
  int64_t first = 0;
  int64_t sizeBlocks = 0;
  int64_t end = 0;
  if (!volume || !volume->placeFromLastSuperblock(dbs, first, sizeBlocks, end)) return;
  logFmt(TLogLevel::INFO, "volume placed from its last superblock: startBlock=%d endBlock=%d", first, end);
  if (end > engine->FDisk->getBlockCount()) return;
  // The maximum keeps the settled end from moving back when the volume is placed before it.
  FCurrentPartitionBlockEnd = std::max(FCurrentPartitionBlockEnd, end);
  // The mount finds the volume through its last superblock.
  addLostPartition(*this, "xfs", first, end - 1, nullptr, fsXFS, volume->foundSBs.back().DiskPos - first * dbs);
}

void TXFSAnalyser::lostFilesVolumeAt(int64_t position, const uint8_t* bytes) {
  // A superblock within the unfinished current volume is taken as part of that volume, not as the
  // start of another.
  if (current_ && !currentFinished_ && position < currentEnd_) return;
  TXFSSuperblock sb;
  if (!parseSuperblock(bytes, kSuperblockBytes, sb)) return;
  if (!isPrimarySuperblock(position, sb)) {
    collectSecondary(position, sb);
    return;
  }
  // The pending volume comes first because it lies earlier on the disk. It may become current_ in
  // turn, so finishCurrent has to follow before placeVolume overwrites that pointer.
  if (pending_) placePending();
  finishCurrent();
  const auto size = static_cast<int64_t>(sb.volumeBytes());
  TDisk* disk = engine->FDisk.get();
  logFmt(TLogLevel::INFO, "[DoScanLostVolumes] First XFS superblock found; startBlock=%d; Partition Size=%d bytes",
         position / diskBlockSize(), size);
  auto v = std::make_unique<TXFSVolume>(disk, engine->FScanParams.get());
  v->setDiskOffset(position);
  placeVolume(std::move(v), std::min(position + size, disk->getSize()));
}

// Makes the volume current only if it mounts and the engine accepts it; otherwise current_ and the
// settled end stay as they were. Callers finish the previous volume beforehand, as its pointer is
// replaced here.
void TXFSAnalyser::placeVolume(std::unique_ptr<TXFSVolume> volume, int64_t end) {
  prepareVolume(*volume);
  logFmt(TLogLevel::INFO, "[Scan] Mount successful=%s Name=\"%s\"", volume->hasMountedRoot() ? "True" : "False",
         volume->Name);
  if (!volume->hasMountedRoot()) return;
  volume->RootItem()->Name =
      volume->Name.empty() ? Format("Volume %d", static_cast<int64_t>(lostVolumes.size()) + 1) : volume->Name;
  const int64_t dbs = diskBlockSize();
  // Ownership passes to the engine here; lostVolumes and current_ keep plain pointers to the
  // volume it returns.
  auto* added = dynamic_cast<TXFSVolume*>(engine->addVolume(fsXFS, std::move(volume)));
  if (!added) return;
  lostVolumes.push_back(added);
  current_ = added;
  currentEnd_ = end;
  currentFinished_ = false;
  FCurrentPartitionBlockEnd = (end + dbs - 1) / dbs;
  engine->fireItemChangedEvent(engine->getRootItem());
  if (onItemFound) onItemFound(this, added);
}

void TXFSAnalyser::placePending() {
  std::unique_ptr<TXFSVolume> volume = std::move(pending_);
  if (!volume) return;
  const int64_t dbs = diskBlockSize();
  int64_t first = 0;
  int64_t sizeBlocks = 0;
  int64_t endBlock = 0;
  if (!volume->placeFromLastSuperblock(dbs, first, sizeBlocks, endBlock)) {
    log(TLogLevel::INFO, "the superblocks found do not place a volume");
    return;
  }
  volume->relocateFoundSBs();
  // Read out now because the volume is moved away before the comparison below needs it.
  const int64_t start = volume->DiskOffset;
  const int64_t end = std::min(endBlock * dbs, engine->FDisk->getSize());
  logFmt(TLogLevel::INFO, "volume placed from its last superblock: startBlock=%d endBlock=%d", first, endBlock);
  finishCurrent();
  placeVolume(std::move(volume), end);
  // placeVolume reports no result, so success is read from the state: after finishCurrent, only a
  // newly placed volume can be unfinished, and its offset must match.
  if (!current_ || current_->DiskOffset != start || currentFinished_) return;
  // The scan has passed (part of) the range already: it is read again.
  examineRange(*current_, start, std::min(end, engine->scanDiskOfs));
  // If the scan has not reached the end yet, the volume stays current and scan examines the rest
  // as blocks arrive.
  if (engine->scanDiskOfs >= end) finishCurrent();
}

// Repeated calls are harmless, since currentFinished_ is set before the folders are built. A
// deleted-files scan is left out because ScanEnd builds its folders under the engine's root
// instead.
void TXFSAnalyser::finishCurrent() {
  if (!current_ || currentFinished_ || deletedScan_) return;
  currentFinished_ = true;
  // Each volume is finished before the next is placed, so this count gives an unnamed volume the
  // same number placeVolume gave it.
  finishLostVolume(*current_, ++finishedCount_);
}

// ---------------------------------------------------------------------------
// Examining positions

void TXFSAnalyser::examineData(TXFSVolume& volume, int scanType, int64_t position, const uint8_t* data,
                               int64_t size) {
  const int64_t step = volume.inodeProbeStep;
  const int64_t relative = position - volume.DiskOffset;
  // A step of 0 would make the remainder below divide by zero, and data ending at or before the
  // volume's start has nothing to examine.
  if (step <= 0 || relative + size <= 0) return;
  // Probes follow a grid counted from the volume's start, not the disk's. With a step of 512 and
  // data starting 300 bytes into the volume, the first probe is at 212, since 300 + 212 = 512.
  // Data starting 1000 bytes before the volume is probed from 1000, the volume's first byte.
  int64_t first = relative >= 0 ? (step - relative % step) % step : -relative;
  for (int64_t off = first; off + 4 <= size; off += step)
    volume.examineBlock(scanType, position + off, data + off, size - off);
}

void TXFSAnalyser::examineRange(TXFSVolume& volume, int64_t from, int64_t to) {
  std::vector<uint8_t> buffer(static_cast<size_t>(kRangeChunk));
  for (int64_t at = from; at < to; at += kRangeChunk) {
    // Checked once per chunk, so cancelling leaves the objects found so far in place.
    if (engine->FCancelled.load()) return;
    const int64_t n = std::min(kRangeChunk, to - at);
    // An unreadable chunk is skipped whole; the grid is worked out anew for each chunk, so the
    // following ones stay aligned.
    if (!engine->FDisk->read(at, n, buffer.data())) continue;
    examineData(volume, 2, at, buffer.data(), n);
    engine->fireProgressEvent(false, -1);
  }
}

// ---------------------------------------------------------------------------
// Folders of the found objects

namespace {

// Keeps the candidates that no other candidate holds, in order.
void dropContainedFolders(std::vector<std::unique_ptr<TXFSVolumeItem>>& candidates,
                          std::vector<std::unique_ptr<TXFSVolumeItem>>& kept) {
  // One level of children is enough, as isFolderInside looks only at direct children.
  for (auto& c : candidates) c->addChildren(0);
  // A folder inside another (that is not inside it in turn) goes, whether
  // or not that other one goes too: a folder two levels down lies inside
  // one that itself lies inside a third, and is shown there.
  std::vector<bool> nested(candidates.size(), false);
  // All marks are set before anything is erased. Two folders that hold each other do not mark one
  // another here and are left to the second pass.
  for (size_t j = 0; j < candidates.size(); ++j)
    for (size_t k = 0; k < candidates.size() && !nested[j]; ++k)
      nested[j] = k != j && TXFSAnalyser::isFolderInside(candidates[j].get(), candidates[k].get()) &&
                  !TXFSAnalyser::isFolderInside(candidates[k].get(), candidates[j].get());
  // Erasing from the back keeps the lower indexes in step with nested.
  for (size_t j = candidates.size(); j-- > 0;)
    if (nested[j]) candidates.erase(candidates.begin() + static_cast<std::ptrdiff_t>(j));
  // Folders inside each other: the later one stays.
  for (size_t j = 0; j < candidates.size();) {
    bool inside = false;
    for (size_t k = 0; k < candidates.size() && !inside; ++k)
      if (k != j && TXFSAnalyser::isFolderInside(candidates[j].get(), candidates[k].get())) inside = true;
    if (inside) {
      // The next candidate slides into slot j, so j does not advance. The erased folder no longer
      // counts as a holder, which is why one of a mutual pair survives.
      candidates.erase(candidates.begin() + static_cast<std::ptrdiff_t>(j));
    } else {
      ++j;
    }
  }
  for (auto& c : candidates) kept.push_back(std::move(c));
  candidates.clear();
}

void attachFolders(TVolumeItem* parent, std::vector<std::unique_ptr<TXFSVolumeItem>>& list, TAbstractAnalyser* a) {
  // Taken from the back, so a list A, B, C is offered to the parent as C, B, A. The lost status is
  // set before adding, as removeNestedFolders considers only lost folders for removal.
  while (!list.empty()) {
    std::unique_ptr<TXFSVolumeItem> item = std::move(list.back());
    list.pop_back();
    TXFSVolumeItem* raw = item.get();
    raw->setStatus(TVolumeItemStatus::LOST, true);
    if (parent->addChild(std::move(item)) && a->onItemFound) a->onItemFound(a, raw);
  }
}

}  // namespace

void TXFSAnalyser::buildDirBlockFolders(TXFSVolume& volume, TVolumeItem* parent) {
  std::vector<std::unique_ptr<TXFSVolumeItem>> candidates;
  std::vector<std::unique_ptr<TXFSVolumeItem>> kept;
  TXFSVolumeItem* previous = nullptr;
  int64_t previousBlock = 0;
  bool previousValid = false;
  for (const auto& object : volume.foundObjects) {
    auto block = std::dynamic_pointer_cast<TXFSDirEntries>(object);
    if (!block) continue;
    const bool data = block->magic() == "XD2D";
    // Data blocks that follow one another form one folder.
    if (previousValid && previous && data && block->blockNumber == previousBlock + block->blockCount) {
      previous->getInode()->appendDirBlock(block.get());
      // The inode gets a raw pointer, so the item keeps the shared pointer with it.
      previous->borrowed.push_back(block);
      previousBlock = block->blockNumber;
      continue;
    }
    previousValid = false;
    auto item = std::make_unique<TXFSVolumeItem>(Format("Dir Block Nr %d", block->blockNumber), &volume, false, 0,
                                                 false, true);
    item->getInode()->setDirBlock(block.get());
    item->borrowed.push_back(block);
    // The constructor copied the fields before the directory block was set, so they are taken
    // again.
    item->copyInodeFields();
    if (data) {
      previous = item.get();
      previousBlock = block->blockNumber;
      previousValid = true;
    }
    candidates.push_back(std::move(item));
  }
  dropContainedFolders(candidates, kept);
  attachFolders(parent, kept, this);
}

void TXFSAnalyser::buildInodeFolders(TXFSVolume& volume, TVolumeItem* parent) {
  std::vector<std::unique_ptr<TXFSVolumeItem>> candidates;
  std::vector<std::unique_ptr<TXFSVolumeItem>> kept;
  const TXFSGeometry geo(volume.sb);
  for (const auto& object : volume.foundObjects) {
    auto inode = std::dynamic_pointer_cast<TXFSInode>(object);
    if (!inode) continue;
    // The inode number is worked out from where the inode lies on the volume, using the
    // superblock's geometry.
    const uint64_t number = geo.positionToInodeNumber(static_cast<uint64_t>(inode->bytePosition));
    auto item = std::make_unique<TXFSVolumeItem>(Format("Inode Nr %d in Block Nr %d", number, inode->blockNumber),
                                                 &volume, false, 0, false, false);
    // The item does not own this inode, which came from foundObjects; the shared pointer in
    // borrowed goes with it instead.
    item->setInode(inode.get(), false);
    item->borrowed.push_back(inode);
    // Must be set before dropContainedFolders, which matches folders by inode number.
    item->inodeNumber = number;
    item->copyInodeFields();
    candidates.push_back(std::move(item));
  }
  dropContainedFolders(candidates, kept);
  attachFolders(parent, kept, this);
}

// Looks for the folder among the direct child folders of other, by inode number or by the position
// of its first directory block. The second test serves "Dir Block" folders, whose number is 0; the
// check for a number above 0 keeps them from matching on it.
bool TXFSAnalyser::isFolderInside(TXFSVolumeItem* folder, TVolumeItem* other) {
  TXFSInode* inode = folder->getInode();
  TXFSDirEntries* first = inode ? inode->firstDirBlock() : nullptr;
  const int32_t count = other->getChildrenCount(true);
  for (int32_t i = 0; i < count; ++i) {
    auto* c = dynamic_cast<TXFSVolumeItem*>(other->getChild(i, true));
    if (!c || c == folder || !c->isContainer()) continue;
    if (folder->inodeNumber > 0 && folder->inodeNumber == c->inodeNumber) return true;
    if (first && first->bytePosition == c->getDataPosition()) return true;
  }
  return false;
}

void TXFSAnalyser::removeNestedFolders(TVolumeItem* parent) {
  // Only the folders made of found objects may go; the live tree stays whole.
  for (int32_t i = 0; i < parent->getChildrenCount(true);) {
    auto* c = dynamic_cast<TXFSVolumeItem*>(parent->getChild(i, true));
    bool inside = false;
    // Each lost folder is compared with all its XFS sibling folders, live ones included, so one
    // that a live folder already shows is removed as well.
    if (c && c->isContainer() && c->isLost()) {
      for (int32_t k = 0; k < parent->getChildrenCount(true) && !inside; ++k) {
        TVolumeItem* d = parent->getChild(k, true);
        if (d != c && d->isContainer() && dynamic_cast<TXFSVolumeItem*>(d) && isFolderInside(c, d)) inside = true;
      }
    }
    // After a deletion the next child takes index i, so i stays. Of two folders that hold each
    // other the first goes, and the second no longer finds a holder.
    if (inside)
      parent->deleteChild(c);
    else
      ++i;
  }
}

void TXFSAnalyser::finishLostVolume(TXFSVolume& volume, int32_t number) {
  volume.relocateFoundSBs();
  TVolumeItem* root = volume.RootItem();
  if (!root) return;
  {
    // Renaming, building and pruning happen under one lock, which ends with this scope so that the
    // event fires without it.
    auto lock = engine->lockTree();
    root->Name = volume.Name.empty() ? Format("Volume %d", number) : volume.Name;
    buildDirBlockFolders(volume, root);
    buildInodeFolders(volume, root);
    removeNestedFolders(root);
  }
  logFmt(TLogLevel::INFO, "volume \"%s\": %d objects found outside its tree", root->Name,
         static_cast<int64_t>(volume.foundObjects.size()));
  engine->fireItemChangedEvent(root);
}

}  // namespace vantrel
