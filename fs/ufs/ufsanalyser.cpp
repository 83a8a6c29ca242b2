/*
 * Finds UFS file systems by the superblocks in the scanned data and turns directory blocks that no
 * folder reaches into trees for the engine. ScanBegin resets the state and tries the disk itself
 * as a volume, scan then handles the engine's current data block according to the scan type, and
 * ScanEnd builds the trees and hands the volumes over. Both scan types place a superblock through
 * locateVolume, which accepts a start only when verifyStart finds the root folder there;
 * startsFound_ keeps one start from being taken twice. foundVolumes owns the volumes until
 * ScanEnd, while mainVolume_ merely points at one of them.
 */
#include "fs/ufs/ufsanalyser.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>
#include <unordered_map>

#include "disk/cacheddisk.h"
#include "disk/datablock.h"
#include "disk/disks.h"
#include "engine/lostpartitions.h"
#include "engine/recovery.h"
#include "engine/volumes.h"
#include "foundation/bytes.h"
#include "foundation/format.h"
#include "fs/ufs/ufsitems.h"
#include "fs/ufs/ufsvolume.h"

namespace vantrel {

using namespace ufs;

namespace {
constexpr int64_t kSuperblockStep = 512;
constexpr int64_t kRescanChunk = 1 << 20;
// Cylinder groups whose copies are matched against found superblocks.
constexpr uint32_t kMaxMatchedGroups = 1 << 16;
// Calls found with the disk position of every superblock candidate whose
// magic word lies in the data: a superblock starts on a 512-byte boundary and
// its magic sits 1372 bytes in, so the scan block that holds the magic (not
// the one where the superblock starts) tells of it, whatever the block size.
template <typename Found>
void forEachSuperblockMagic(const uint8_t* data, int64_t length, int64_t diskOfs, const Found& found) {
  // Rounds up to the first 512-byte boundary whose magic does not lie before the data. For diskOfs
  // 65536 that is 64512: its magic is at 65884, byte 348 of the data, while the magic of a start
  // at 64000 would be at 65372, in the block before.
  const int64_t first =
      diskOfs <= 1372 ? 0 : (diskOfs - 1372 + kSuperblockStep - 1) / kSuperblockStep * kSuperblockStep;
  // 1376 is the magic's offset plus its four bytes, so a magic cut off by the end of the data is
  // not read.
  for (int64_t start = first; start + 1376 <= diskOfs + length; start += kSuperblockStep) {
    const int64_t at = start + 1372 - diskOfs;
    if (at >= 0 && classifyMagic(Get32(data + at)).version >= 0) found(start);
  }
}

}  // namespace

TUFSAnalyser::TUFSAnalyser(TRecovery* engine) : TAbstractAnalyser("TUFSAnalyser", engine) { fileSystemKind = fsUFS; }

TUFSAnalyser::~TUFSAnalyser() = default;

int32_t TUFSAnalyser::GetPreferredAnalyseSize() {
  return mainVolume_ && mainVolume_->blockSize > 0 ? static_cast<int32_t>(mainVolume_->blockSize) : 32768;
}

void TUFSAnalyser::ScanBegin() {
  foundVolumes.clear();
  mainVolume_ = nullptr;
  lostTreeCounter_ = 0;
  copiesSeen_.clear();
  startsFound_.clear();
  if (engine->FScanType != scanLostFiles) return;
  TVolume* opened = engine->FVolume.get();
  if (!opened || !opened->hasFlag(flag_mountSuccess) || !engine->FDisk) return;
  // The scan works on a volume object of its own and not on the engine's. When this mount fails,
  // mainVolume_ stays null, and that is what makes lostFilesStep look for superblocks.
  auto volume = std::make_unique<TUFSVolume>(engine->FDisk.get(), engine->FScanParams.get());
  if (!volume->mount(true, false)) return;
  prepareScanVolume(*volume);
  // The pointer stays good when foundVolumes grows, because the vector moves the unique_ptr and
  // not the volume.
  mainVolume_ = volume.get();
  foundVolumes.push_back(std::move(volume));
}

void TUFSAnalyser::prepareScanVolume(TUFSVolume& volume) {
  volume.clearScanLists();
  if (TVolumeItem* root = volume.RootItem()) {
    root->addChildren(INT32_MAX);
    volume.collectKnownBlocks();
  }
}

void TUFSAnalyser::scan() {
  const TDataBlock* block = engine->FDataBlock.get();
  const int64_t valid = block && block->data() ? std::min<int64_t>(block->getSize(), engine->scanEngineBlockSize) : 0;
  if (valid < 64) {
    log(TLogLevel::DEBUG, "UFSAnalyser: We need at least a some data...");
    return;
  }
  if (engine->FScanType == scanLostVolumes)
    lostVolumesStep();
  else if (engine->FScanType == scanLostFiles)
    lostFilesStep();
}

bool TUFSAnalyser::verifyStart(int64_t start, int64_t superblockAt, int64_t& bytes) {
  TDisk* disk = engine->FDisk.get();
  if (start < 0 || start >= disk->getSize()) return false;
  // A temporary volume tests the start, so a wrong guess leaves nothing behind in foundVolumes.
  TUFSVolume volume(disk, engine->FScanParams.get());
  volume.setDiskOffset(start);
  if (!volume.tryMountAt(superblockAt)) return false;
  // A copy read from the wrong start still parses: the root folder tells.
  TUFSInode root(&volume, kRootInode);
  if (!root.isDirectory()) return false;
  const TUFSBlockList& blocks = root.blocks();
  if (blocks.empty() || blocks[0] == 0) return false;
  // A folder's first entry is ".", whose inode number fills the first four bytes. In the root
  // folder's first block it must be the root inode itself, read in the volume's byte order.
  uint8_t head[4] = {};
  const uint64_t at = volume.geometry.fragmentPosition(blocks[0]);
  if (!volume.isDirectoryBlockStart(at) || !volume.readBytes(head, 4, at) || volume.order.u32(head) != kRootInode)
    return false;
  // Set before the last check, so bytes has a meaning for the caller only when the result is true.
  // A volume that would run past the end of the disk is refused.
  bytes = volume.sizeBytes();
  return bytes > 0 && bytes <= disk->getSize() - start;
}

bool TUFSAnalyser::locateVolume(int64_t position, int64_t& start, int64_t& bytes, int64_t& superblockAt) {
  TDisk* disk = engine->FDisk.get();
  std::vector<uint8_t> raw(kSuperblockSize);
  if (!disk || position < 0 || !disk->read(position, kSuperblockSize, raw.data())) return false;
  TUFSVolume probe(disk, engine->FScanParams.get());
  if (!probe.parseSuperblock(raw.data(), kSuperblockSize, true, 0)) return false;
  // The class of the magic gives the byte order, which has to be known before any other field of
  // the record can be read.
  const TMagicClass cls = classifyMagic(Get32(raw.data() + 1372));
  TUfsGeometry g;
  g.magic = TByteOrder{cls.bigEndian}.u32(raw.data() + 1372);
  g.flavourKey = g.magic;
  readGeometry(raw.data(), TByteOrder{cls.bigEndian}, g);
  // A primary superblock lies at a fixed place of its file system.
  int64_t primary = 8192;
  if (g.isUfs2())
    primary = g.primaryLocation == 8192 || g.primaryLocation == 65536 || g.primaryLocation == 262144
                  ? g.primaryLocation
                  : 65536;
  // Tried for copies too: the start is then wrong, and the root folder check is what turns it
  // down. A primary accepted here returns early and is not added to the copies seen.
  if (position >= primary && verifyStart(position - primary, primary, bytes)) {
    start = position - primary;
    superblockAt = primary;
    return true;
  }
  // A copy: its distance to another copy seen earlier names their groups.
  std::vector<int64_t>& seen = copiesSeen_[{g.blockSize, g.fragmentSize, g.fragsPerGroup, g.fsSize}];
  // Goes from a copy's offset within the volume back to its group number, so that the loop below
  // needs one lookup per group and not a second pass over all groups.
  std::unordered_map<int64_t, uint32_t> groupAt;
  std::vector<int64_t> offsets;
  try {
    for (uint32_t c = 0; c < std::min(g.cgCount, kMaxMatchedGroups); ++c) {
      offsets.push_back(static_cast<int64_t>(g.cgSuperblockPosition(c)));
      groupAt.emplace(offsets.back(), c);
    }
  } catch (const std::exception&) {
    // Without offsets neither way of matching below is tried, but the position is still
    // remembered.
    offsets.clear();
  }
  bool found = false;
  for (size_t k = 0; k < seen.size() && !found; ++k) {
    const int64_t earlier = seen[k];
    const int64_t delta = position - earlier;
    // Supposes that the earlier copy belongs to group a and asks whether the new one then falls on
    // a higher group's copy. With copies at offsets 16384, 1064960 and 2113536, seen at 1576960
    // and 2625536, delta is 1048576. Group 0 fits group 1 and gives start 1560576, which
    // verifyStart should reject; group 1 fits group 2 and gives the true start, 512000. Even
    // spacing allows several such fits, so the search goes on until one is verified.
    for (size_t a = 0; a < offsets.size() && !found; ++a) {
      auto it = groupAt.find(offsets[a] + delta);
      if (it == groupAt.end() || it->second <= a) continue;
      logFmt(TLogLevel::INFO,
             "[TUFSVolume.TryToFindPartitionStartFromSBs] Found matching superblock offsets: AIndexFoundSB1=%d "
             "AIndexFoundSB2=%d AIndexBackupSB1=%d AIndexBackupSB2=%d",
             k, seen.size(), a, it->second);
      const int64_t candidate = earlier - offsets[a];
      if (verifyStart(candidate, offsets[a], bytes)) {
        start = candidate;
        superblockAt = offsets[a];
        found = true;
      }
    }
  }
  // A volume of one cylinder group has no copy in another group to match:
  // its one copy is group 0's, and the root folder proves the start it gives.
  if (!found && g.cgCount == 1 && !offsets.empty() && position >= offsets[0] &&
      verifyStart(position - offsets[0], offsets[0], bytes)) {
    logFmt(TLogLevel::INFO, "UFS volume of one cylinder group placed from its copy at position %d", position);
    start = position - offsets[0];
    superblockAt = offsets[0];
    found = true;
  }
  // Kept whether or not a start was found, as a later copy may need this one as its partner. The
  // limit bounds the list, and with it the matching work, for each geometry.
  if (seen.size() < 4096) seen.push_back(position);
  return found;
}

void TUFSAnalyser::lostVolumesStep() {
  const uint8_t* data = engine->FDataBlock->data();
  const int64_t valid = std::min<int64_t>(engine->FDataBlock->getSize(), engine->scanEngineBlockSize);
  // At least 1, because it is a divisor below.
  const int64_t diskBlock = std::max<int64_t>(engine->FDisk->getBlockSize(), 1);
  forEachSuperblockMagic(data, valid, engine->scanDiskOfs, [&](int64_t position) {
    int64_t start = 0;
    int64_t bytes = 0;
    int64_t superblockAt = 0;
    // The start is entered only after it was verified, and further copies that lead to the same
    // start end here.
    if (!locateVolume(position, start, bytes, superblockAt) || !startsFound_.insert(start).second) return;
    logFmt(TLogLevel::INFO, "First UFS superblock found at position %d Partition Size=%d", position, bytes);
    // The last block is inclusive. With 512-byte blocks, a start of 1048576 and 10485760 bytes
    // give blocks 2048 to 22527.
    TPartition* added = addLostPartition(*this, "ufs", start / diskBlock, (start + bytes) / diskBlock - 1, nullptr);
    // A volume placed by copies of its superblock mounts from the copy.
    if (added) added->setFileSystemOffset(superblockAt);
  });
}

void TUFSAnalyser::lostFilesStep() {
  const uint8_t* data = engine->FDataBlock->data();
  const int64_t valid = std::min<int64_t>(engine->FDataBlock->getSize(), engine->scanEngineBlockSize);
  const int64_t from = engine->scanDiskOfs;
  if (!mainVolume_) {
    // Without a UFS on the scanned disk itself, every superblock that places
    // a file system gives a volume to follow.
    forEachSuperblockMagic(data, valid, from, [&](int64_t position) {
      int64_t start = 0;
      int64_t bytes = 0;
      int64_t superblockAt = 0;
      if (!locateVolume(position, start, bytes, superblockAt) || !startsFound_.insert(start).second) return;
      auto volume = std::make_unique<TUFSVolume>(engine->FDisk.get(), engine->FScanParams.get());
      // The start and the superblock's place are set before mount, since the volume may have been
      // placed by a copy and not by its primary superblock.
      volume->setDiskOffset(start);
      volume->superblockPosition = superblockAt;
      if (!volume->mount(true, false)) return;
      logFmt(TLogLevel::INFO, "Volume found via superblock, going back to block: %d",
             start / std::max<int64_t>(engine->FDisk->getBlockSize(), 1));
      prepareScanVolume(*volume);
      // The folders before the superblock's place are looked at again.
      std::vector<uint8_t> before(static_cast<size_t>(std::max<int64_t>(0, from - start)));
      if (!before.empty() && engine->FDisk->read(start, static_cast<int64_t>(before.size()), before.data()))
        examine(*volume, before.data(), start, static_cast<int64_t>(before.size()), false);
      if (onItemFound) onItemFound(this, volume.get());
      foundVolumes.push_back(std::move(volume));
    });
  }
  for (const auto& volume : foundVolumes) {
    // Cuts the scan block to the part inside this volume, so examine never gets a position before
    // the volume's start. Volumes may overlap, and each one examines its own share.
    const int64_t begin = std::max(from, volume->DiskOffset);
    const int64_t end = std::min(from + valid, volume->DiskOffset + volume->sizeBytes());
    if (begin < end) examine(*volume, data + (begin - from), begin, end - begin, volume.get() == mainVolume_);
  }
}

void TUFSAnalyser::examine(TUFSVolume& volume, const uint8_t* data, int64_t diskOfs, int64_t length,
                           bool noteSuperblocks) {
  const int64_t fsize = volume.fragmentSize;
  if (fsize <= 0 || length <= 0) return;
  const int64_t rel = diskOfs - volume.DiskOffset;
  if (noteSuperblocks) {
    // A superblock of another format need not lie on this one's fragments.
    forEachSuperblockMagic(data, length, diskOfs, [&](int64_t position) {
      uint8_t raw[kSuperblockSize];
      // The record is read from the disk again because only its magic is sure to lie in data; its
      // beginning may be in the block before.
      if (engine->FDisk->read(position, kSuperblockSize, raw) &&
          volume.parseSuperblock(raw, kSuperblockSize, true, position - volume.DiskOffset))
        volume.addFoundSuperblock(position - volume.DiskOffset);
    });
  }
  const uint64_t base = volume.geometry.fragmentBase;
  // Fragments are counted from the volume's start, not from the disk's or the data's. With rel
  // 5000 and fragments of 2048 bytes, the first one that begins in the data is at 6144, byte 1144
  // of it.
  for (int64_t r = (rel + fsize - 1) / fsize * fsize; r < rel + length; r += fsize) {
    const int64_t off = r - rel;
    // The first entries of a folder: "." and "..".
    if (off + 24 <= length && (data[off + 8] != '.' || data[off + 20] != '.' || data[off + 21] != '.')) continue;
    const uint64_t fragment = static_cast<uint64_t>(r / fsize);
    // The subtraction below is unsigned and would wrap for a fragment before the base.
    if (fragment < base) continue;
    volume.detectLostDirectory(fragment - base);
  }
}

void TUFSAnalyser::rescan(TUFSVolume& volume) {
  TDisk* disk = engine->FDisk.get();
  const int64_t end = std::min(disk->getSize(), volume.DiskOffset + volume.sizeBytes());
  std::vector<uint8_t> chunk(kRescanChunk);
  for (int64_t at = volume.DiskOffset; at < end; at += kRescanChunk) {
    const int64_t n = std::min<int64_t>(kRescanChunk, end - at);
    // An unreadable chunk is passed over and the rest is still examined. When the progress event
    // returns false the loop ends, and what was found so far is kept.
    if (!disk->read(at, n, chunk.data())) continue;
    examine(volume, chunk.data(), at, n, false);
    if (!engine->fireProgressEvent(false, -1)) break;
  }
}

void TUFSAnalyser::addFormattedVolumes(TUFSVolume& completed) {
  completed.collectUniqueSuperblocks();
  completed.scanState = 3;
  for (size_t i = 0; i < completed.uniqueSB.size(); ++i) {
    // A superblock with the geometry of the present file system is just one of its own copies and
    // gives no earlier volume.
    if (completed.rawSuperblock.size() >= static_cast<size_t>(kSuperblockSize) &&
        TUFSVolume::sameGeometry(completed.uniqueSB[i].data(), completed.rawSuperblock.data()))
      continue;
    auto volume = std::make_unique<TUFSVolume>(engine->FDisk.get(), engine->FScanParams.get());
    volume->Name = "Formatted Volume";
    volume->setDiskOffset(completed.DiskOffset);
    if (!volume->tryMountAt(completed.uniqueSuperblockPositions[i])) continue;
    volume->setFlag(flag_mountSuccess, true);
    volume->scanState = 3;
    // The blocks the present file system uses hold nothing of the earlier one.
    volume->knownBlocksAlso = &completed;
    logFmt(TLogLevel::INFO, "Formatted Volume: superblock at %d (bsize=%d fsize=%d)",
           completed.uniqueSuperblockPositions[i], volume->blockSize, volume->fragmentSize);
    rescan(*volume);
    // Both volumes go to the engine, which may free them in any order.
    volume->knownBlocksAlso = nullptr;
    foundVolumes.push_back(std::move(volume));
    // Called after the push, so that the count of volumes is above one and this tree gets a
    // numbered name.
    nameLostTree(*foundVolumes.back());
  }
}

void TUFSAnalyser::nameLostTree(TUFSVolume& volume) {
  ++lostTreeCounter_;
  // A followed volume named while it is alone becomes "UFS Volume", yet the counter has moved on,
  // so the first formatted one is "UFS Volume #2". Without a followed volume the numbers start at
  // #1.
  const std::string name =
      mainVolume_ && foundVolumes.size() <= 1 ? std::string("UFS Volume") : Format("UFS Volume #%d", lostTreeCounter_);
  TVolumeItem* root = volume.RootItem();
  if (root)
    root->Name = name;
  else
    root = volume.createRootItem(name);
  buildLostTree(volume, root);
}

void TUFSAnalyser::ScanEnd() {
  if (engine->FScanType != scanLostFiles) {
    foundVolumes.clear();
    return;
  }
  // The followed volume's own tree first: the formatted ones come after it.
  const size_t followed = foundVolumes.size();
  // Must come before addFormattedVolumes, which names the volumes it adds itself and would
  // otherwise change the count that the plain name depends on.
  for (size_t i = 0; i < followed; ++i) nameLostTree(*foundVolumes[i]);
  if (mainVolume_) addFormattedVolumes(*mainVolume_);
  TVolume* analysed = engine->FVolume.get();
  if (analysed) analysed->clearAssociatedVolumes();
  TVolume* last = nullptr;
  for (auto& volume : foundVolumes) {
    // The plain pointer is taken before ownership moves to the engine, as the unique_ptr is empty
    // afterwards.
    TVolume* v = volume.get();
    if (analysed) analysed->addAssociatedVolume(v);
    if (engine->addVolume(fsUFS, std::move(volume))) last = v;
  }
  foundVolumes.clear();
  // The volume now belongs to the engine, and GetPreferredAnalyseSize would still read through
  // this pointer.
  mainVolume_ = nullptr;
  if (last) {
    engine->fireItemChangedEvent(engine->getRootItem());
    if (onItemFound) onItemFound(this, last);
  }
}

void TUFSAnalyser::buildLostTree(TUFSVolume& volume, TVolumeItem* parent) {
  if (!parent) return;
  std::set<uint64_t> visited;
  int32_t n = 0;
  for (const auto& block : volume.unlinkedDirBlocks) {
    // A block whose folder is listed by another lost block is no top-level folder;
    // attachLostSubdirectories hangs it under that parent. If the block of inode 50 lists inode 60
    // and both are lost, only 50 becomes a "Directory N".
    bool listed = false;
    for (const auto& other : volume.unlinkedDirBlocks)
      listed = listed || (other != block && other->listsIno(block->firstIno()));
    if (listed) continue;
    auto item = std::make_unique<TUFSVolumeItem>(Format("Directory %d", ++n), block->firstIno(), true, &volume);
    item->setContainer(true);
    item->markDeletedName();
    // The found block stands in for whatever the inode now says. Blocks and mode are set before
    // refreshFromInode, and the children are listed only after that.
    item->inode->setBlocks({block->fragment}, block->length);
    item->inode->forceDirectoryMode();
    item->refreshFromInode();
    TUFSVolumeItem* added = item.get();
    if (!parent->addChild(std::move(item))) continue;
    added->setVolume(&volume);
    // Marked before going down, so that an entry leading back to this folder does not attach it
    // below itself.
    visited.insert(block->fragment);
    added->addChildren(INT32_MAX);
    attachLostSubdirectories(volume, added, visited, 0);
    if (onItemFound) onItemFound(this, added);
  }
}

void TUFSAnalyser::attachLostSubdirectories(TUFSVolume& volume, TVolumeItem* item, std::set<uint64_t>& visited,
                                            int depth) {
  // The depth limit bounds the recursion, and visited, shared by the whole lost tree of one
  // volume, lets a block be attached under one parent only, even when several entries name its
  // inode.
  if (depth > 1024) return;
  for (int32_t i = 0; i < item->getChildrenCount(true); ++i) {
    auto* child = dynamic_cast<TUFSVolumeItem*>(item->getChild(i, true));
    if (!child || !child->inode) continue;
    // A folder that still has blocks of its own keeps its listing and is not replaced by a lost
    // block.
    if (child->isContainer() && !child->inode->blocks().empty()) continue;
    TUFSDirEntries* block = volume.findLostDirByIno(child->inodeNumber);
    if (!block || !visited.insert(block->fragment).second) continue;
    child->markDeletedName();
    child->inode->setBlocks({block->fragment}, block->length);
    child->inode->forceDirectoryMode();
    child->refreshFromInode();
    child->setContainer(true);
    // Children listed from the former state are dropped first, so that the new listing does not
    // add to them.
    child->clearChildren();
    child->addChildren(INT32_MAX);
    attachLostSubdirectories(volume, child, visited, depth + 1);
  }
}

}  // namespace vantrel
