#include "fs/ext/ext4analyser.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "disk/cacheddisk.h"
#include "disk/datablock.h"
#include "disk/disks.h"
#include "engine/lostpartitions.h"
#include "engine/recovery.h"
#include "engine/volumes.h"
#include "foundation/bytes.h"
#include "foundation/format.h"
#include "fs/ext/ext4inode.h"
#include "fs/ext/ext4items.h"
#include "fs/ext/ext4volume.h"

namespace vantrel {

using namespace ext;

namespace {

constexpr uint16_t kSuperblockMagic = 0xEF53;
constexpr int64_t kCandidateStep = 512;
constexpr uint16_t kGroupInodeUninit = 0x1;
// The group flags count only on volumes with group checksums.
constexpr uint32_t kRoCompatGroupChecksums = 0x10 | 0x400;
constexpr int kUuidOffset = 104;
constexpr int kUuidSize = 16;
// The copy of the journal inode's block map a superblock keeps, and its kind
// (1: the inode's blocks).
constexpr int kJournalBlocksOffset = 0x10C;
constexpr int kJournalBackupTypeOffset = 0xFD;
constexpr uint16_t kExtentMagic = 0xF30A;
constexpr uint32_t kJournalMagic = 0xC03B3998;
// Backup places looked at before a primary copy is taken as a journal's.
constexpr int kBackupsChecked = 4;

// What one check says of a primary superblock copy placed as the start of a
// volume; absent: no backup place looked at holds a superblock copy.
enum class TWitness { confirms, refutes, none, absent };

// A backup copy of the same volume (its UUID, the group number it should
// carry) where the volume's groups put one. busybox mke2fs numbers every copy
// 0, and the kernel never rewrites the backups: on a sparse_super volume a
// copy of the same UUID numbered 0 confirms as well. genext2fs reserves the
// backup places but leaves them unwritten (and a kernel that mounts such a
// volume may write single fields into the first of them): no place holds a
// copy at all.
TWitness backupWitness(TDisk* disk, const uint8_t* primary, const TExtSuperblock& sb, int64_t volumeOffset) {
  std::vector<uint8_t> copy(kSuperblockSize);
  int looked = 0;
  bool noCopy = true;
  for (uint32_t g = 1; g < sb.groupCount && looked < kBackupsChecked; ++g) {
    if (!groupHasSuperblock(sb, g)) continue;
    const uint64_t at = sb.superblockBlock(g) * sb.blockSize;
    if (at > static_cast<uint64_t>(INT64_MAX - volumeOffset - kSuperblockSize) ||
        volumeOffset + static_cast<int64_t>(at) + kSuperblockSize > disk->getSize())
      break;
    ++looked;
    if (!disk->read(volumeOffset + static_cast<int64_t>(at), kSuperblockSize, copy.data())) {
      noCopy = false;
      continue;
    }
    const uint16_t group = Get16(copy.data() + 90);
    // Numbered 0 only with copies in sparse groups: with a copy in every
    // group, the copies one group apart would confirm each other.
    const bool numbered = group == g || (group == 0 && sb.sparseSuper());
    if (Get16(copy.data() + 56) == kSuperblockMagic && numbered &&
        std::memcmp(copy.data() + kUuidOffset, primary + kUuidOffset, kUuidSize) == 0)
      return TWitness::confirms;
    noCopy = noCopy && Get16(copy.data() + 56) != kSuperblockMagic;
  }
  if (looked == 0) return TWitness::none;
  return noCopy ? TWitness::absent : TWitness::refutes;
}

// The journal's own superblock where the copy of the journal inode's block
// map (kept in the superblock) puts the journal's first block.
TWitness journalWitness(TDisk* disk, const uint8_t* primary, const TExtSuperblock& sb, int64_t volumeOffset) {
  if (!sb.hasJournal() || sb.journalInode == 0 || primary[kJournalBackupTypeOffset] != 1)
    return TWitness::none;
  const uint8_t* map = primary + kJournalBlocksOffset;
  uint64_t first = 0;
  if (Get16(map) == kExtentMagic) {
    // An extent root of depth 0 names the first block itself; an index
    // would have to be read through the volume this copy is being tried for.
    if (Get16(map + 2) == 0 || Get16(map + 6) != 0 || Get32(map + 12) != 0) return TWitness::none;
    first = static_cast<uint64_t>(Get16(map + 18)) << 32 | Get32(map + 20);
  } else {
    first = Get32(map);
  }
  if (first == 0 || first >= sb.blocksCount) return TWitness::none;
  const uint64_t at = first * sb.blockSize;
  uint8_t header[8] = {};
  if (at > static_cast<uint64_t>(INT64_MAX - volumeOffset - 8) || volumeOffset + static_cast<int64_t>(at) + 8 > disk->getSize() ||
      !disk->read(volumeOffset + static_cast<int64_t>(at), sizeof header, header))
    return TWitness::none;
  const uint32_t type = GetBe32(header + 4);
  return GetBe32(header) == kJournalMagic && (type == 3 || type == 4) ? TWitness::confirms : TWitness::refutes;
}

// What says whether a primary superblock copy, placed as the start of a
// volume at volumeOffset, is the volume's own. The journal of every mounted
// ext3/ext4 volume keeps copies of its primary superblock: taken for
// primaries they place volumes inside the real one. A copy is confirmed when
// a backup copy or the journal confirms it, or when neither can be looked at
// (one group and no journal, a volume cut short, places unreadable); it is
// refuted when what could be looked at refutes it. Backup places without
// copies on a volume without a journal (which has no journal copies) leave
// it to the volume's root folder.
TWitness primaryWitness(TDisk* disk, const uint8_t* primary, const TExtSuperblock& sb, int64_t volumeOffset) {
  const TWitness backup = backupWitness(disk, primary, sb, volumeOffset);
  if (backup == TWitness::confirms) return TWitness::confirms;
  const TWitness journal = journalWitness(disk, primary, sb, volumeOffset);
  if (journal == TWitness::confirms) return TWitness::confirms;
  if (backup == TWitness::absent && !sb.hasJournal()) return TWitness::absent;
  return backup == TWitness::none && journal == TWitness::none ? TWitness::confirms : TWitness::refutes;
}

// Whether the volume's root folder is inode 2 itself: its first entry "."
// names inode 2. A volume placed at the wrong group reads another inode
// there.
bool rootIsItself(Text4Volume& volume) {
  // A volume placed wrongly reads its descriptors from other bytes: an inode
  // table they put outside the volume is no root, and no warning either.
  TExtGroupDesc first;
  if (!volume.getGroupDescriptor(0, first) || first.inodeTable < volume.sb.firstDataBlock ||
      !volume.isDataBlock(first.inodeTable))
    return false;
  std::unique_ptr<Text4Inode> root = volume.getInode(kRootInode);
  if (!root || !root->isDirectory()) return false;
  root->problemLevel = TLogLevel::INFO;
  if (root->hasInlineData()) return Get32(root->blockArea()) == kRootInode;
  const Text4Inode::TBlockRun run = root->mapBlocks(0, 1);
  if (run.kind != Text4Inode::TRunKind::mapped || !volume.isDataBlock(run.physical)) return false;
  std::vector<uint8_t> block(volume.blockSize());
  TExtDirEntry dot;
  return volume.readBlockBytes(run.physical, 0, block.data(), static_cast<int64_t>(block.size())) &&
         parseDirEntry(block.data(), block.size(), 0, dot) && dot.name == "." && dot.inode == kRootInode;
}

}  // namespace

// busybox mke2fs numbers every superblock copy 0, so a backup copy reads as a
// primary one. With the primary gone, the copy at disk byte diskOfs is tried
// as the backup of each of the first groups with one: the volume it then
// starts must hold copies of the same UUID numbered 0 at every other backup
// place looked at (a volume of three groups has no other) and its root
// folder where the copy says.
bool Text4Analyser::numberedZeroBackup(const uint8_t* copy, const TExtSuperblock& sb, int64_t diskOfs,
                                       int64_t& volumeOffset) {
  TDisk* disk = engine->FDisk.get();
  if (!sb.sparseSuper() || sb.hasJournal()) return false;
  std::vector<uint32_t> groups;
  for (uint32_t g = 1; g < sb.groupCount && groups.size() < kBackupsChecked + 1; ++g)
    if (groupHasSuperblock(sb, g)) groups.push_back(g);
  std::vector<uint8_t> other(kSuperblockSize);
  for (uint32_t k : groups) {
    const uint64_t at = sb.superblockBlock(k) * sb.blockSize;
    if (at > static_cast<uint64_t>(diskOfs)) break;
    const int64_t v = diskOfs - static_cast<int64_t>(at);
    bool refuted = false;
    for (uint32_t j : groups) {
      if (j == k) continue;
      const uint64_t place = sb.superblockBlock(j) * sb.blockSize;
      if (place > static_cast<uint64_t>(INT64_MAX - v - kSuperblockSize) ||
          v + static_cast<int64_t>(place) + kSuperblockSize > disk->getSize())
        break;
      if (!disk->read(v + static_cast<int64_t>(place), kSuperblockSize, other.data()) ||
          Get16(other.data() + 56) != kSuperblockMagic || Get16(other.data() + 90) != 0 ||
          std::memcmp(other.data() + kUuidOffset, copy + kUuidOffset, kUuidSize) != 0) {
        refuted = true;
        break;
      }
    }
    if (refuted || !rootAt(sb, diskOfs, v, k)) continue;
    volumeOffset = v;
    return true;
  }
  return false;
}

bool Text4Analyser::rootAt(const TExtSuperblock& sb, int64_t diskOfs, int64_t volumeOffset, uint32_t group) {
  TProbe probe;
  probe.volumeOffset = volumeOffset;
  probe.blockCount = sb.blocksCount;
  probe.blockSize = sb.blockSize;
  int64_t first = 0;
  int64_t count = 0;
  if (!fitsOnDisk(probe, first, count)) return false;
  Text4Volume volume(engine->FDisk.get(), engine->FScanParams.get());
  volume.setDiskOffset(volumeOffset);
  volume.superblockOfs = diskOfs - volumeOffset;
  return volume.readSuperblock() && volume.superblockGroup == group && rootIsItself(volume);
}

Text4Analyser::Text4Analyser(TRecovery* engine) : TAbstractAnalyser("Text4Analyser", engine) { fileSystemKind = fsEXT; }

int32_t Text4Analyser::GetPreferredAnalyseSize() {
  TVolume* volume = engine ? engine->FVolume.get() : nullptr;
  const int32_t size = volume ? volume->getAllocBlockSize() : 0;
  return size > 0 ? size : 512;
}

void Text4Analyser::ScanBegin() {
  foundVolumes.clear();
  foundVolumes.reserve(1);
  if (engine->FScanType != scanDeletedFiles) return;
  auto* volume = dynamic_cast<Text4Volume*>(engine->FVolume.get());
  TVolumeItem* root = engine->getRootItem();
  if (!volume || !root) return;
  recoverdeleted(*volume, root);
  engine->fireItemChangedEvent(root);
  AnalyserHasFinished = true;
}

void Text4Analyser::ScanEnd() { foundVolumes.clear(); }

void Text4Analyser::scan() {
  const TDataBlock* block = engine->FDataBlock.get();
  const int64_t valid = block && block->data() ? std::min<int64_t>(block->getSize(), engine->scanEngineBlockSize) : 0;
  if (valid < 512) {
    log(TLogLevel::DEBUG, "ext4Analyser: dunno, we need at least some data...");
    return;
  }
  if (engine->FScanType == scanLostVolumes)
    scanForSuperblocks(false);
  else if (engine->FScanType == scanLostFiles)
    scanForSuperblocks(true);
}

// Only the searches for lost volumes and files look at the blocks.
bool Text4Analyser::ignoresZeroBlock() {
  return engine->FScanType != scanLostVolumes && engine->FScanType != scanLostFiles;
}

void Text4Analyser::scanForSuperblocks(bool lostFiles) {
  const TDataBlock* block = engine->FDataBlock.get();
  const int64_t valid = std::min<int64_t>(block->getSize(), engine->scanEngineBlockSize);
  const uint8_t* data = block->data();
  // A superblock lies 1024 bytes into its volume or at the start of a
  // group, so on a 512-byte boundary of the disk whatever the scan block's
  // size: every such place of the block is a candidate.
  for (int64_t p = 0; p + 80 <= valid; p += kCandidateStep) {
    const int64_t diskOfs = engine->scanDiskOfs + p;
    TProbe probe;
    if (!probeSuperblock(data + p, valid - p, diskOfs, probe)) continue;
    logFmt(TLogLevel::INFO,
           "superblock found at block %d (blockcount=%d, blockgroupno=%d, blocksize=%d, blockspergroup=%d, volofs=%d)",
           engine->FScanEngineBlock, probe.blockCount, probe.group, probe.blockSize, probe.blocksPerGroup,
           probe.volumeOffset);
    if (lostFiles)
      addLostVolume(probe, diskOfs);
    else
      addLostPartition(probe, diskOfs);
  }
}

bool Text4Analyser::probeSuperblock(const uint8_t* data, int64_t size, int64_t diskOfs, TProbe& found) {
  if (size < 80 || Get16(data + 56) != kSuperblockMagic || Get32(data + 76) != 1) return false;
  TDisk* disk = engine ? engine->FDisk.get() : nullptr;
  if (!disk || diskOfs < kSuperblockOffset) return false;
  // The geometry from the copy on the disk, then the volume's own check of
  // that copy with its descriptor table at the place the copy names.
  std::vector<uint8_t> record(kSuperblockSize, 0);
  if (!disk->read(diskOfs, kSuperblockSize, record.data())) return false;
  TExtSuperblock sb;
  std::string why;
  if (!parseSuperblock(record.data(), record.size(), sb, why) || sb.revision < 1 || !freeCountsFit(sb)) return false;
  const uint32_t g = sb.blockGroupNr;
  if (g >= sb.groupCount) return false;
  // The primary copy lies 1024 bytes into the volume; a backup starts its group.
  const uint64_t before = g == 0 ? static_cast<uint64_t>(kSuperblockOffset) : sb.groupFirstBlock(g) * sb.blockSize;
  if (before > static_cast<uint64_t>(diskOfs)) return false;
  int64_t volumeOffset = diskOfs - static_cast<int64_t>(before);
  bool taken = g != 0;
  if (!taken) {
    const TWitness w = primaryWitness(disk, record.data(), sb, volumeOffset);
    taken = w == TWitness::confirms || (w == TWitness::absent && rootAt(sb, diskOfs, volumeOffset));
  }
  if (!taken && !numberedZeroBackup(record.data(), sb, diskOfs, volumeOffset)) {
    logFmt(TLogLevel::DEBUG,
           "superblock copy at disk offset %d: neither its backups nor its journal where it places them, taken for a journal's copy",
           diskOfs);
    return false;
  }
  // A volume that cannot fit is passed over before the mount's check of
  // the copy, which would warn of a disk too short for it.
  found.volumeOffset = volumeOffset;
  found.blockCount = sb.blocksCount;
  found.blockSize = sb.blockSize;
  int64_t first = 0;
  int64_t count = 0;
  if (!fitsOnDisk(found, first, count)) return false;
  auto volume = std::make_unique<Text4Volume>(disk, engine->FScanParams.get());
  volume->setDiskOffset(volumeOffset);
  volume->superblockOfs = diskOfs - volumeOffset;
  if (!volume->readSuperblock()) return false;
  found.blockCount = volume->sb.blocksCount;
  found.blockSize = volume->sb.blockSize;
  found.blocksPerGroup = volume->sb.blocksPerGroup;
  found.group = volume->superblockGroup;
  return true;
}

bool Text4Analyser::fitsOnDisk(const TProbe& probe, int64_t& first, int64_t& count) {
  TDisk* disk = engine->FDisk.get();
  const int64_t s = disk ? disk->getBlockSize() : 0;
  if (s <= 0 || probe.blockSize < s) return false;
  first = probe.volumeOffset / s;
  const int64_t perBlock = probe.blockSize / s;
  if (probe.blockCount > static_cast<uint64_t>(INT64_MAX / perBlock)) return false;
  count = perBlock * static_cast<int64_t>(probe.blockCount);
  const int64_t diskBlocks = disk->getBlockCount();
  if (diskBlocks > first && count <= diskBlocks - first) return true;
  logFmt(TLogLevel::INFO, "the volume at disk block %d (%d blocks) does not fit on the disk of %d blocks", first, count,
         diskBlocks);
  return false;
}

void Text4Analyser::addLostPartition(const TProbe& probe, int64_t diskOfs) {
  int64_t first = 0;
  int64_t count = 0;
  if (!fitsOnDisk(probe, first, count)) return;
  // The volume of a partition the table lists is not lost.
  if (listedPartitionOf(*this, first, first + count - 1)) return;
  TDisk* base = engine->FDisk->getBaseDisk();
  if (!base) base = engine->FDisk.get();
  auto partition = std::make_unique<TPartition>("ext4", base, first, first + count - 1);
  TPartition* added = partition.get();
  // The mount reads the superblock copy that was found.
  added->setFileSystemOffset(diskOfs - probe.volumeOffset);
  added->setLost(true);
  // Another superblock copy of a volume already added gives the same partition.
  if (base->findPartitionByID(added->getID())) {
    logFmt(TLogLevel::DEBUG, "the volume at disk block %d is listed already", first);
    return;
  }
  if (opensAsAnotherVolume(*this, *added, fsEXT)) return;
  if (!base->addPartition(std::move(partition))) return;
  logFmt(TLogLevel::INFO, "adding lost volume at block: %d", engine->FScanEngineBlock);
  engine->fireDiskListChanged();
  if (onItemFound) onItemFound(this, added);
}

void Text4Analyser::addLostVolume(const TProbe& probe, int64_t diskOfs) {
  int64_t first = 0;
  int64_t count = 0;
  if (!fitsOnDisk(probe, first, count)) return;
  for (Text4Volume* v : foundVolumes)
    if (v->DiskOffset == probe.volumeOffset && v->blockCount() == probe.blockCount &&
        v->blockSize() == probe.blockSize)
      return;
  auto created = std::make_unique<Text4Volume>(engine->FDisk.get(), engine->FScanParams.get());
  created->setDiskOffset(probe.volumeOffset);
  created->superblockOfs = diskOfs - probe.volumeOffset;
  created->superblockGroup = probe.group;
  auto* volume = static_cast<Text4Volume*>(engine->addVolume(fsEXT, std::move(created)));
  if (!volume) return;
  volume->mount(false, false);
  recovertree(*volume, volume->RootItem());
  engine->fireItemChangedEvent(engine->getRootItem());
  if (onItemFound) onItemFound(this, volume);
  foundVolumes.push_back(volume);
}

bool Text4Analyser::freeWithData(Text4Volume& volume, Text4Inode& inode, uint64_t& firstBlock, bool* unlinkedInUse) {
  const TExtInodeFields& f = inode.fields;
  firstBlock = 0;
  if (unlinkedInUse) *unlinkedInUse = false;
  if (f.sizeLow == 0 && f.sizeHigh == 0) return false;
  // Only a free inode is deleted: a live file's inode is marked in its
  // group's bitmap. Where the bitmap cannot be read, the deletion time or a
  // link count of 0 tells it.
  Text4BlockGroup* group = volume.getBlockGroup(volume.groupOfInode(inode.inodeNumber));
  const Text4Bitmap* bitmap = group ? group->inodeBitmap() : nullptr;
  const uint32_t index = (inode.inodeNumber - 1) % volume.sb.inodesPerGroup;
  const bool free =
      bitmap && bitmap->size() > index / 8 ? !bitmap->isBitSet(index) : (f.dtime != 0 || f.linksCount == 0);
  // A file removed while a program held it open stays in use without a
  // link (on the orphan list) until it is closed or the volume is next
  // mounted: an image of a mounted volume, or one left by a crash, holds it
  // whole. No other file in use has no link.
  const uint32_t firstInode = volume.sb.revision >= 1 ? volume.sb.firstInode : 11;
  const bool unlinked = !free && f.linksCount == 0 && inode.inodeNumber >= firstInode &&
                        (f.mode & kModeTypeMask) == kModeRegular;
  if (!free && !unlinked) return false;
  if (unlinkedInUse) *unlinkedInUse = unlinked;
  // A link's target holds no NUL byte, so a fast link whose area begins with
  // one lost its target when it was removed (the kernel wipes the area):
  // listed, it would only show its old length in zeros.
  if (inode.isFastSymlink()) return inode.blockArea()[0] != 0;
  if (inode.dataInInode()) return true;
  // The first block that holds data: the first leaf extent's (or the block
  // map's first) block after any hole at the start.
  const uint64_t blocks = (inode.fileSize() + volume.blockSize() - 1) / volume.blockSize();
  uint64_t logical = 0;
  for (int step = 0; step < 64 && logical < blocks; ++step) {
    const Text4Inode::TBlockRun run = inode.mapBlocks(logical, blocks - logical);
    if (run.kind == Text4Inode::TRunKind::failed) return false;
    if (run.kind == Text4Inode::TRunKind::mapped) {
      firstBlock = run.physical;
      return volume.isDataBlock(run.physical);
    }
    logical += std::max<uint64_t>(run.count, 1);
  }
  return false;
}

void Text4Analyser::TChecksumFailures::count(Text4Volume& volume, uint32_t inodeNumber) {
  Text4BlockGroup* group = volume.getBlockGroup(volume.groupOfInode(inodeNumber));
  ++(group && group->neverUsed(inodeNumber) ? neverUsed : inUse);
}

void Text4Analyser::TChecksumFailures::tell(TBaseObject& teller) const {
  if (inUse > 0)
    teller.logFmt(TLogLevel::WARNING,
                  "%d inodes fail their checksum (damaged inode tables): passed over", inUse);
  if (neverUsed > 0)
    teller.logFmt(TLogLevel::INFO,
                  "%d inodes of the tables' never-used parts fail their checksum (old bytes): passed over", neverUsed);
}

void Text4Analyser::recoverdeleted(Text4Volume& volume, TVolumeItem* parent) {
  log(TLogLevel::INFO, "recoverdeleted");
  TChecksumFailures failures;
  struct TCandidate {
    uint32_t inode;
    uint64_t firstBlock;
    bool folder;
    bool unlinkedInUse;  // its blocks are still its own
  };
  std::vector<TCandidate> candidates;
  const uint32_t count = volume.lastReadableInode();
  // The walk in inode order loads each group once; the blocks of the free
  // inodes are tested afterwards, group by group, so that their bitmaps do
  // not push the inodes' group out of the volume's cache.
  for (uint32_t i = 1; i <= count && i != 0; ++i) {
    if (i % 10000 == 0) logFmt(TLogLevel::INFO, "recoverdeleted %.2f%%", 100.0 * i / count);
    if (i % 100 == 0 && !engine->fireProgressEvent(false, 100.0 * i / count)) {
      // What the walk found so far is still listed.
      log(TLogLevel::INFO, "recoverdeleted scan canceled");
      break;
    }
    // A group whose inodes were never used holds no deleted file (its
    // table may not even have been written).
    Text4BlockGroup* group = volume.getBlockGroup(volume.groupOfInode(i));
    if (group && (volume.sb.featureRoCompat & kRoCompatGroupChecksums) &&
        (group->descriptor.flags & kGroupInodeUninit)) {
      const uint32_t last = (volume.groupOfInode(i) + 1) * volume.sb.inodesPerGroup;
      if (last <= i) break;
      i = last;  // the loop's increment moves on to the next group's first inode
      continue;
    }
    bool failed = false;
    std::unique_ptr<Text4Inode> inode = volume.getInode(i, &failed);
    if (failed) failures.count(volume, i);
    uint64_t firstBlock = 0;
    bool unlinkedInUse = false;
    if (!inode || !freeWithData(volume, *inode, firstBlock, &unlinkedInUse)) continue;
    candidates.push_back({i, firstBlock, inode->isDirectory(), unlinkedInUse});
  }
  failures.tell(*this);
  std::sort(candidates.begin(), candidates.end(),
            [](const TCandidate& a, const TCandidate& b) { return a.firstBlock < b.firstBlock; });
  std::vector<TCandidate> deleted;
  for (const TCandidate& c : candidates)
    if (c.firstBlock == 0 || c.unlinkedInUse || !volume.isAllocationBlockUsed(static_cast<int64_t>(c.firstBlock)))
      deleted.push_back(c);
  std::sort(deleted.begin(), deleted.end(), [](const TCandidate& a, const TCandidate& b) { return a.inode < b.inode; });
  for (const TCandidate& c : deleted) {
    auto item = std::make_unique<Text4VolumeItem>(Format("inode %d", c.inode), c.inode, c.folder, &volume);
    Text4VolumeItem* added = item.get();
    added->setVolume(&volume);
    added->setStatus(TVolumeItemStatus::DELETED, true);
    // A deleted folder shows its entries at once.
    added->addChildren(0);
    if (!parent->addChild(std::move(item))) continue;
    if (onItemFound) onItemFound(this, added);
  }
  log(TLogLevel::INFO, "done!");
}

void Text4Analyser::recovertree(Text4Volume& volume, TVolumeItem* root) {
  log(TLogLevel::INFO, "recovertree");
  if (!root) return;
  std::map<uint32_t, TVolumeItem*> folders;
  struct TFound {
    std::unique_ptr<Text4VolumeItem> item;
    uint32_t directory;
  };
  std::vector<TFound> found;
  found.reserve(16);
  int64_t orphaned = 0;
  int64_t nonOrphaned = 0;
  TChecksumFailures failures;
  const uint32_t count = volume.lastReadableInode();
  for (uint32_t i = 1; i <= count && i != 0; ++i) {
    if (i % 10000 == 0) logFmt(TLogLevel::INFO, "recovertree %.2f%%", 100.0 * i / count);
    if (!engine->fireProgressEvent(false, -1)) {
      log(TLogLevel::INFO, "recovertree scan canceled");
      break;
    }
    bool failed = false;
    std::unique_ptr<Text4Inode> inode = volume.getInode(i, &failed);
    if (failed) failures.count(volume, i);
    if (!inode || !inode->isDirectory()) continue;
    inode->problemLevel = TLogLevel::INFO;
    std::vector<Text4Inode::TListedEntry> entries;
    inode->listDirectory(entries);
    inode.reset();
    for (const Text4Inode::TListedEntry& e : entries) {
      auto item = std::make_unique<Text4VolumeItem>(e.name, e.inode, e.isFolder, &volume);
      // An entry without an inode is a deleted name that kept its place.
      if (e.inode == 0) item->setStatus(TVolumeItemStatus::DELETED, true);
      if (e.isFolder && e.inode != 0) folders[e.inode] = item.get();
      if (onItemFound) onItemFound(this, item.get());
      found.push_back({std::move(item), i});
    }
  }
  failures.tell(*this);
  log(TLogLevel::INFO, "merging items");
  const std::string orphanName = engine->translate("OrphanedFolders");
  for (TFound& f : found) {
    engine->fireProgressEvent(false, -1);
    Text4VolumeItem* item = f.item.get();
    item->setVolume(&volume);
    item->setStatus(TVolumeItemStatus::LOST, true);
    TVolumeItem* parent = nullptr;
    auto it = folders.find(f.directory);
    if (it != folders.end()) {
      ++nonOrphaned;
      parent = it->second;
      // A folder may not go under itself or under a folder below it.
      for (TVolumeItem* p = parent; p; p = p->parent)
        if (p == item) {
          parent = root;
          break;
        }
    } else if (f.directory == kRootInode) {
      ++nonOrphaned;
      parent = root;
    } else {
      ++orphaned;
      TVolumeItem* holder = root->getOrAddDummyFolder(orphanName);
      auto folder = std::make_unique<Text4VolumeItem>(Format("inode %d", f.directory), f.directory, true, &volume);
      folder->setVolume(&volume);
      folder->setStatus(TVolumeItemStatus::LOST, true);
      parent = folder.get();
      if (!holder || !holder->addChild(std::move(folder))) parent = root;
      folders[f.directory] = parent;
    }
    parent->addChild(std::move(f.item));
  }
  logFmt(TLogLevel::INFO, "nonOrphanedItemCount: %d", nonOrphaned);
  logFmt(TLogLevel::INFO, "orphanedItemCount:    %d", orphaned);
  log(TLogLevel::INFO, "done!");
}

}  // namespace vantrel
