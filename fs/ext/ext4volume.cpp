#include "fs/ext/ext4volume.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "engine/analyser.h"
#include "engine/filesystems.h"
#include "foundation/bytes.h"
#include "fs/ext/ext4analyser.h"
#include "fs/ext/ext4inode.h"
#include "fs/ext/ext4items.h"

namespace vantrel {

using namespace ext;

namespace {
// Group descriptor flags: the group's bitmaps were never written (lazy
// initialisation); an uninitialised block bitmap means "nothing but the
// group's own metadata in use", which the reader takes as all free.
constexpr uint16_t kGroupInodeUninit = 0x1;
constexpr uint16_t kGroupBlockUninit = 0x2;
}  // namespace

// ---------------------------------------------------------------------------
// Text4Bitmap

Text4Bitmap::Text4Bitmap(std::vector<uint8_t> bytes) : TBaseObject("Text4Bitmap"), data_(std::move(bytes)) {
  logFmt(TLogLevel::DEBUG, "allocating bitmap (%d bytes)", data_.size());
}

bool Text4Bitmap::isBitSet(uint64_t bit) const {
  const uint64_t byte = bit / 8;
  return byte < data_.size() && (data_[byte] >> (bit % 8)) & 1;
}

// ---------------------------------------------------------------------------
// Text4BlockGroup

Text4BlockGroup::Text4BlockGroup(Text4Volume* volume, uint32_t groupNo, const TExtGroupDesc& descriptor)
    : TBaseObject("Text4BlockGroup"), volume(volume), groupNo(groupNo), descriptor(descriptor) {
  logFmt(TLogLevel::DEBUG, "reading block group %d", groupNo);
  const TExtSuperblock& sb = volume->sb;
  const uint64_t first = static_cast<uint64_t>(groupNo) * sb.inodesPerGroup;
  inodeCountInGroup =
      first >= sb.inodesCount ? 0 : static_cast<uint32_t>(std::min<uint64_t>(sb.inodesPerGroup, sb.inodesCount - first));
}

std::unique_ptr<Text4Bitmap> Text4BlockGroup::readBitmap(uint64_t block, uint64_t bits) {
  // A bitmap fills at most its one block.
  const uint64_t bytes = std::min<uint64_t>((bits + 7) / 8, volume->blockSize());
  std::vector<uint8_t> data(bytes);
  if (!volume->isDataBlock(block) || !volume->readBlockBytes(block, 0, data.data(), static_cast<int64_t>(bytes))) {
    logFmt(TLogLevel::WARNING, "cannot read the bitmap at block %d of group %d", block, groupNo);
    return nullptr;
  }
  return std::make_unique<Text4Bitmap>(std::move(data));
}

std::unique_ptr<Text4Bitmap> Text4BlockGroup::uninitBlockBitmap() {
  const TExtSuperblock& sb = volume->sb;
  const uint64_t first = sb.groupFirstBlock(groupNo);
  // One bit per cluster (per block but on bigalloc volumes).
  const uint32_t shift = sb.clusterShift;
  const uint64_t count = std::min<uint64_t>(sb.bitsPerGroup(), uint64_t{8} * sb.blockSize);
  std::vector<uint8_t> bits((count + 7) / 8, 0);
  // Blocks [from, from + n) that lie in the group, as the clusters holding
  // them. Only those are visited: a damaged descriptor's inode table may
  // claim billions of blocks. An end past the largest number marks nothing.
  auto mark = [&](uint64_t from, uint64_t n) {
    if (n == 0 || from > UINT64_MAX - n || from + n <= first) return;
    const uint64_t end = from + n - first;
    const uint64_t stop = std::min<uint64_t>((end >> shift) + ((end & ((uint64_t{1} << shift) - 1)) != 0), count);
    uint64_t r = from > first ? (from - first) >> shift : 0;
    for (; r < stop && r % 8 != 0; ++r) bits[r / 8] |= static_cast<uint8_t>(1u << (r % 8));
    if (stop - std::min(r, stop) >= 8) {  // whole bytes at once
      const uint64_t bytes = (stop - r) / 8;
      std::memset(bits.data() + r / 8, 0xFF, bytes);
      r += bytes * 8;
    }
    for (; r < stop; ++r) bits[r / 8] |= static_cast<uint8_t>(1u << (r % 8));
  };
  // The group's superblock copy and descriptor blocks at its start: the
  // whole table and its reserve after a copy, or with meta groups the part
  // before them after a copy, and a meta group's descriptor block in its
  // first, second and last groups.
  const bool hasSuper = volume->groupHasSuperblock(groupNo);
  const uint64_t perBlock = sb.blockSize / sb.descriptorSize;
  uint64_t own = 0;
  if (!sb.hasMetaBg() || groupNo < uint64_t{sb.firstMetaBg} * perBlock) {
    if (hasSuper)
      own = 1 + (sb.hasMetaBg() ? uint64_t{sb.firstMetaBg} : sb.descriptorTableBlocks()) + sb.reservedGdtBlocks;
  } else {
    const uint64_t inMeta = groupNo % perBlock;
    own = (hasSuper ? 1 : 0) + (inMeta == 0 || inMeta == 1 || inMeta == perBlock - 1 ? 1 : 0);
  }
  if (own > 0) mark(first, sb.superblockBlock(groupNo) - first + own);
  // With flexible groups any group's bitmaps and inode table may lie here.
  const auto& meta = volume->groupMetadata();
  const uint64_t longest = std::max<uint64_t>(1, sb.inodeTableBlocks());
  auto it = std::lower_bound(meta.begin(), meta.end(), std::make_pair(first > longest ? first - longest : 0, uint64_t{0}));
  for (; it != meta.end() && it->first < first + (count << shift); ++it) mark(it->first, it->second);
  return std::make_unique<Text4Bitmap>(std::move(bits));
}

const Text4Bitmap* Text4BlockGroup::blockBitmap() {
  if (!blockBitmapTried_) {
    blockBitmapTried_ = true;
    if (descriptor.flags & kGroupBlockUninit)
      blockBitmap_ = uninitBlockBitmap();
    else
      blockBitmap_ = readBitmap(descriptor.blockBitmap, volume->sb.bitsPerGroup());
  }
  return blockBitmap_.get();
}

const Text4Bitmap* Text4BlockGroup::inodeBitmap() {
  if (!inodeBitmapTried_) {
    inodeBitmapTried_ = true;
    if (descriptor.flags & kGroupInodeUninit)
      inodeBitmap_ = std::make_unique<Text4Bitmap>(std::vector<uint8_t>());
    else
      inodeBitmap_ = readBitmap(descriptor.inodeBitmap, volume->sb.inodesPerGroup);
  }
  return inodeBitmap_.get();
}

bool Text4BlockGroup::neverUsed(uint32_t inodeNumber) const {
  const TExtSuperblock& sb = volume->sb;
  // The count is kept only with group checksums (the kernel's and e2fsck's
  // rule); elsewhere the field may hold anything.
  if (!(sb.featureRoCompat & (kRoCompatGdtCsum | kRoCompatMetadataCsum)) || inodeNumber == 0) return false;
  const uint32_t index = (inodeNumber - 1) % sb.inodesPerGroup;
  return descriptor.itableUnused <= sb.inodesPerGroup && index >= sb.inodesPerGroup - descriptor.itableUnused;
}

std::unique_ptr<Text4Inode> Text4BlockGroup::getInode(uint32_t inodeNumber, bool* checksumFailed) {
  if (checksumFailed) *checksumFailed = false;
  const TExtSuperblock& sb = volume->sb;
  if (inodeNumber == 0 || volume->groupOfInode(inodeNumber) != groupNo) return nullptr;
  const uint32_t index = (inodeNumber - 1) % sb.inodesPerGroup;
  if (index >= inodeCountInGroup) return nullptr;
  const uint64_t byteInTable = static_cast<uint64_t>(index) * sb.inodeSize;
  const uint64_t block = descriptor.inodeTable + byteInTable / sb.blockSize;
  if (descriptor.inodeTable < sb.firstDataBlock || block < descriptor.inodeTable || !volume->isDataBlock(block)) {
    if (!tableOutsideTold_)
      logFmt(TLogLevel::WARNING, "inode %d: inode table of group %d lies outside the volume", inodeNumber, groupNo);
    tableOutsideTold_ = true;
    return nullptr;
  }
  std::vector<uint8_t> raw(sb.inodeSize);
  if (!volume->readBlockBytes(block, static_cast<uint32_t>(byteInTable % sb.blockSize), raw.data(), sb.inodeSize)) {
    if (!volume->inodeReadFailureTold.exchange(true))
      logFmt(TLogLevel::WARNING,
             "cannot read inode %d (block %d, in the inode table of group %d): inodes that cannot be read are "
             "skipped, and not logged one by one",
             inodeNumber, block, groupNo);
    return nullptr;
  }
  // Bytes that are not the inode's (a table block overwritten) would name
  // a kind, a size and blocks like any inode: taken, they bring back other
  // bytes under a real name. Where the volume keeps checksums such an inode
  // is refused; the caller says so where it matters to the user (a file
  // listed, not a candidate of a walk over every inode).
  if (sb.inodeChecksums && !inodeChecksumFits(raw.data(), raw.size(), inodeNumber, sb.checksumSeed)) {
    // A walk over every inode meets the whole never-used part of each
    // table, which holds whatever the disk held before: not logged.
    if (!neverUsed(inodeNumber))
      logFmt(TLogLevel::DEBUG, "inode %d (block %d, group %d) fails its checksum", inodeNumber, block, groupNo);
    if (checksumFailed) *checksumFailed = true;
    return nullptr;
  }
  return std::make_unique<Text4Inode>(volume, raw.data(), raw.size(), inodeNumber);
}

// ---------------------------------------------------------------------------
// Text4Volume

Text4Volume::Text4Volume(TDisk* disk, TGeneralParams* scanParams) : TVolume("Text4Volume", disk, scanParams) {}

Text4Volume::~Text4Volume() = default;

bool Text4Volume::mount(bool addRootItem, bool withDeleted) {
  TVolume::mount(addRootItem, withDeleted);
  bool result = false;
  if (disk) {
    const int64_t hint = disk->getFileSystemOffset();
    if (hint != 0) {
      logFmt(TLogLevel::INFO, "fileSystemOfsHint=%d", hint);
      superblockOfs = hint;
    }
  }
  logFmt(TLogLevel::INFO, "ext4Volume::mount (superblockofs=%d)", superblockOfs);
  if (!readSuperblock()) {
    logFmt(TLogLevel::INFO, "not an ext4/3 volume!");
  } else {
    if (addRootItem) {
      auto root = std::make_unique<Text4VolumeItem>("Root", kRootInode, true, this);
      root->setStatus(TVolumeItemStatus::IS_FS_ROOT, true);
      setRootItem(std::move(root));
    }
    result = true;
  }
  setFlag(flag_mountSuccess, result);
  return result;
}

bool Text4Volume::readSuperblock() {
  superblock.assign(kSuperblockSize, 0);
  if (superblockOfs < 0 || !read(superblock.data(), kSuperblockSize, superblockOfs)) return false;
  if (!checkSuperblock(superblock.data(), superblock.size())) return false;
  return readDescriptorTable();
}

bool Text4Volume::checkSuperblock(const uint8_t* record, size_t size) {
  TExtSuperblock s;
  std::string why;
  const bool ok = parseSuperblock(record, size, s, why);
  if (size >= static_cast<size_t>(kSuperblockSize)) logFmt(TLogLevel::DEBUG, "superblock magic: %04X", Get16(record + 56));
  if (!ok) {
    logFmt(TLogLevel::DEBUG, "%s", why);
    return false;
  }
  // A block size the volume's byte arithmetic cannot hold is no ext volume.
  if (s.blocksCount > static_cast<uint64_t>(INT64_MAX) / s.blockSize) {
    logFmt(TLogLevel::DEBUG, "blockcount %d too large", s.blocksCount);
    return false;
  }
  sb = s;
  logFmt(TLogLevel::DEBUG, "revision: %d.%d", sb.revision, sb.minorRevision);
  logFmt(TLogLevel::DEBUG, "firstDataBlock: %d", sb.firstDataBlock);
  setAllocBlockSize(static_cast<int32_t>(sb.blockSize));
  allocBlockBaseOffset = 0;
  logFmt(TLogLevel::DEBUG, "allocBlockSize: %d", sb.blockSize);
  logFmt(TLogLevel::DEBUG, "blocksPerGroup: %d", sb.blocksPerGroup);
  logFmt(TLogLevel::DEBUG, "inodesPerGroup: %d", sb.inodesPerGroup);
  logFmt(TLogLevel::DEBUG, "blockcount: %d", sb.blocksCount);
  superblockGroup = 0;
  if (sb.revision >= 1) {
    superblockGroup = sb.blockGroupNr;
    // busybox mke2fs numbers every copy 0: a copy read at the start of a
    // group with a backup place is that group's.
    if (superblockGroup == 0 && superblockOfs != kSuperblockOffset && superblockOfs % sb.blockSize == 0 &&
        sb.blocksPerGroup != 0) {
      const uint64_t block = static_cast<uint64_t>(superblockOfs) / sb.blockSize;
      const uint64_t g = block >= sb.firstDataBlock ? (block - sb.firstDataBlock) / sb.blocksPerGroup : 0;
      if (g > 0 && g < sb.groupCount && sb.superblockBlock(static_cast<uint32_t>(g)) == block &&
          groupHasSuperblock(static_cast<uint32_t>(g)))
        superblockGroup = static_cast<uint32_t>(g);
    }
    logFmt(TLogLevel::DEBUG, "blockgroupno: %d", sb.blockGroupNr);
    logFmt(TLogLevel::DEBUG, "Features required for writing: %d (%s)", sb.featureRoCompat,
           roCompatFeatureNames(sb.featureRoCompat));
    logFmt(TLogLevel::DEBUG, "Features required for reading: %d (%s)", sb.featureIncompat,
           incompatFeatureNames(sb.featureIncompat));
  }
  logFmt(TLogLevel::DEBUG, "inode size: %d", sb.inodeSize);
  logFmt(TLogLevel::DEBUG, "inodescount: %d", sb.inodesCount);
  logFmt(TLogLevel::DEBUG, "first inode: %d", sb.firstInode);
  logFmt(TLogLevel::DEBUG, "block groups: %d", sb.groupCount);
  if (sb.journalInode != 0) {
    logFmt(TLogLevel::DEBUG, "journal inum: %d", sb.journalInode);
    logFmt(TLogLevel::DEBUG, "journal dev: %d", sb.journalDevice);
    logFmt(TLogLevel::DEBUG, "journal last orphan: %d", sb.lastOrphan);
  }
  if (superblockGroup >= sb.groupCount) {
    logFmt(TLogLevel::DEBUG, "superblock copy of group %d beyond the %d groups", superblockGroup, sb.groupCount);
    return false;
  }
  if (disk) {
    const int64_t room = disk->getSize() - DiskOffset;
    const auto bytes = static_cast<int64_t>(sb.blocksCount * sb.blockSize);
    if (bytes > room) logFmt(TLogLevel::WARNING, "the volume (%d bytes) is larger than its disk (%d bytes)", bytes, room);
  }
  return true;
}

uint64_t Text4Volume::descriptorBlock(uint64_t d) const {
  if (sb.hasMetaBg() && d >= sb.firstMetaBg) {
    // Meta groups: descriptor block d lies in the first group it describes,
    // after that group's superblock copy, and a copy of it in the second
    // and the last. A volume read through a backup superblock (its primary
    // one damaged) takes the second group's copy, as e2fsck -b does, where
    // that group lies inside the volume: the primary copies lie beside the
    // damaged superblock in group 0.
    const uint64_t perBlock = sb.blockSize / sb.descriptorSize;
    const uint64_t group = d * perBlock;
    if (group >= sb.groupCount) return UINT64_MAX;
    auto place = [this](uint32_t g) {
      return groupHasSuperblock(g) ? sb.superblockBlock(g) + 1 : sb.groupFirstBlock(g);
    };
    const auto g = static_cast<uint32_t>(group);
    if (superblockGroup != 0 && g + 1 < sb.groupCount && place(g + 1) < sb.blocksCount) return place(g + 1);
    return place(g);
  }
  // The table (the part before the meta groups) follows its superblock copy in the next block.
  return sb.superblockBlock(superblockGroup) + 1 + d;
}

bool Text4Volume::readDescriptorTable() {
  lastGroup_.reset();
  descriptors_.clear();
  groupMetadata_.clear();
  groupMetadataMade_ = false;
  const uint64_t blocks = sb.descriptorTableBlocks();
  for (uint64_t d = 0; d < blocks; ++d) {
    const uint64_t block = descriptorBlock(d);
    const bool beyondDisk = disk && block != UINT64_MAX &&
                            static_cast<int64_t>((block + 1) * sb.blockSize) > disk->getSize() - DiskOffset;
    if (block == UINT64_MAX || !isDataBlock(block) || beyondDisk) {
      logFmt(TLogLevel::DEBUG, "group descriptor block %d lies outside the volume", d);
      descriptors_.clear();
      return false;
    }
  }
  // Read only after every place was checked: the table is allocated for a
  // volume whose geometry holds together.
  descriptors_.assign(blocks * sb.blockSize, 0);
  for (uint64_t d = 0; d < blocks; ++d) {
    if (!readBlockBytes(descriptorBlock(d), 0, descriptors_.data() + d * sb.blockSize, sb.blockSize)) {
      logFmt(TLogLevel::DEBUG, "cannot read block group %d", superblockGroup);
      descriptors_.clear();
      return false;
    }
  }
  takeBackupDescriptorsIfDamaged();
  logFmt(TLogLevel::DEBUG, "--------- group descriptors of group %d ----------", superblockGroup);
  logFmt(TLogLevel::DEBUG, "group  block_bitmap  inode_bitmap  inode_table  free_blocks  free_inodes  used_dirs");
  const uint32_t shown = std::min<uint32_t>(sb.groupCount, 10);
  logFmt(TLogLevel::DEBUG, "limiting to %d", shown);
  for (uint32_t g = 0; g < shown; ++g) {
    TExtGroupDesc gd;
    getGroupDescriptor(g, gd);
    logFmt(TLogLevel::DEBUG, "%6d  %10d  %10d  %10d  %10d  %10d  %10d", g, gd.blockBitmap, gd.inodeBitmap,
           gd.inodeTable, gd.freeBlocks, gd.freeInodes, gd.usedDirs);
  }
  return true;
}

bool Text4Volume::descriptorsPlausible() const {
  // Every group's bitmaps and inode table lie past the descriptor table that
  // follows the superblock and inside the volume: a zeroed descriptor puts
  // them at block 0, where the superblock lies, and its inodes would be read
  // from the superblock's bytes.
  const uint64_t metadataEnd = sb.superblockBlock(0) + 1 + sb.descriptorTableBlocks();
  for (uint32_t g = 0; g < sb.groupCount; ++g) {
    TExtGroupDesc gd;
    if (!getGroupDescriptor(g, gd)) return false;
    for (const uint64_t block : {gd.blockBitmap, gd.inodeBitmap, gd.inodeTable})
      if (block < metadataEnd || block >= sb.blocksCount) return false;
    if (gd.inodeTable + sb.inodeTableBlocks() > sb.blocksCount) return false;
  }
  return true;
}

void Text4Volume::takeBackupDescriptorsIfDamaged() {
  // Only the primary table, and only where its copies follow each backup
  // superblock whole (meta groups keep theirs elsewhere).
  if (superblockGroup != 0 || sb.hasMetaBg() || descriptorsPlausible()) return;
  const std::vector<uint8_t> primary = descriptors_;
  const uint64_t blocks = sb.descriptorTableBlocks();
  for (uint32_t g = 1; g < sb.groupCount; ++g) {
    if (!groupHasSuperblock(g)) continue;
    const uint64_t first = sb.superblockBlock(g) + 1;
    if (first + blocks > sb.blocksCount) break;
    bool read = true;
    for (uint64_t d = 0; d < blocks && read; ++d)
      read = readBlockBytes(first + d, 0, descriptors_.data() + d * sb.blockSize, sb.blockSize);
    if (read && descriptorsPlausible()) {
      logFmt(TLogLevel::WARNING,
             "the group descriptors after the superblock are damaged (a group's inode table or bitmaps lie outside "
             "the volume or over its first blocks): the copy in group %d is read",
             g);
      return;
    }
  }
  // No copy to take (genext2fs writes none): the table stays as it is, and
  // a group it places wrongly is told when its inodes are read.
  descriptors_ = primary;
  logFmt(TLogLevel::DEBUG, "the group descriptors after the superblock are damaged and no copy of them is whole");
}

const std::vector<std::pair<uint64_t, uint64_t>>& Text4Volume::groupMetadata() {
  if (!groupMetadataMade_) {
    groupMetadataMade_ = true;
    groupMetadata_.clear();
    for (uint32_t g = 0; g < sb.groupCount; ++g) {
      TExtGroupDesc gd;
      if (!getGroupDescriptor(g, gd)) break;
      groupMetadata_.emplace_back(gd.blockBitmap, 1);
      groupMetadata_.emplace_back(gd.inodeBitmap, 1);
      groupMetadata_.emplace_back(gd.inodeTable, sb.inodeTableBlocks());
    }
    std::sort(groupMetadata_.begin(), groupMetadata_.end());
  }
  return groupMetadata_;
}

bool Text4Volume::getGroupDescriptor(uint32_t g, TExtGroupDesc& out) const {
  const uint64_t at = static_cast<uint64_t>(g) * sb.descriptorSize;
  if (g >= sb.groupCount || at + sb.descriptorSize > descriptors_.size()) return false;
  out = parseGroupDesc(descriptors_.data() + at, sb.descriptorSize);
  return true;
}

Text4BlockGroup* Text4Volume::getBlockGroup(uint32_t g) {
  if (g >= sb.groupCount) return nullptr;
  if (lastGroup_ && lastGroup_->groupNo == g) return lastGroup_.get();
  TExtGroupDesc gd;
  if (!getGroupDescriptor(g, gd)) return nullptr;
  lastGroup_ = std::make_unique<Text4BlockGroup>(this, g, gd);
  ++groupLoads;
  return lastGroup_.get();
}

std::unique_ptr<Text4Inode> Text4Volume::getInode(uint32_t inodeNumber, bool* checksumFailed) {
  if (checksumFailed) *checksumFailed = false;
  if (inodeNumber == 0 || inodeNumber > sb.inodesCount || sb.inodesPerGroup == 0) return nullptr;
  Text4BlockGroup* group = getBlockGroup(groupOfInode(inodeNumber));
  return group ? group->getInode(inodeNumber, checksumFailed) : nullptr;
}

bool Text4Volume::readBlockBytes(uint64_t block, uint32_t offsetInBlock, void* buffer, int64_t count) {
  const uint64_t bs = sb.blockSize;
  if (count < 0 || bs == 0 || block >= sb.blocksCount || offsetInBlock >= bs ||
      static_cast<uint64_t>(count) > (sb.blocksCount - block) * bs - offsetInBlock) {
    if (count > 0) std::memset(buffer, 0, static_cast<size_t>(count));
    return false;
  }
  return read(buffer, count, static_cast<int64_t>(block * bs + offsetInBlock));
}

bool Text4Volume::isAllocationBlockUsed(int64_t block) {
  if (block < 0 || sb.blocksPerGroup == 0) return false;
  const auto b = static_cast<uint64_t>(block);
  // The blocks before the first group (the boot block of 1 KiB volumes) are the volume's own.
  if (b < sb.firstDataBlock) return true;
  // The bits past the volume's end in its last group are set, but no block lies there.
  if (b >= sb.blocksCount) return false;
  const uint64_t g = (b - sb.firstDataBlock) / sb.blocksPerGroup;
  if (g >= sb.groupCount) return false;
  Text4BlockGroup* group = getBlockGroup(static_cast<uint32_t>(g));
  const Text4Bitmap* bitmap = group ? group->blockBitmap() : nullptr;
  return bitmap && bitmap->isBitSet(((b - sb.firstDataBlock) % sb.blocksPerGroup) >> sb.clusterShift);
}

// In allocation blocks (the file system's blocks), as the properties show it.
int64_t Text4Volume::getVolumeSize() { return static_cast<int64_t>(sb.blocksCount); }

void Text4Volume::dumpProperties(std::vector<std::string>& lines) {
  TVolume::dumpProperties(lines);
  if (descriptors_.empty()) return;
  for (uint32_t g = 0; g < sb.groupCount; ++g) {
    TExtGroupDesc gd;
    if (!getGroupDescriptor(g, gd)) break;
    lines.push_back(Format(
        "Group Descriptor Nr=%d bg_block_bitmap_lo=%d bg_inode_bitmap_lo=%d bg_inode_table_lo=%d "
        "bg_free_blocks_count_lo=%d bg_free_inodes_count_lo=%d bg_used_dirs_count_lo=%d bg_flags=%d",
        g, static_cast<uint32_t>(gd.blockBitmap), static_cast<uint32_t>(gd.inodeBitmap),
        static_cast<uint32_t>(gd.inodeTable), gd.freeBlocks & 0xFFFF, gd.freeInodes & 0xFFFF, gd.usedDirs & 0xFFFF,
        gd.flags));
  }
  lines.push_back("");
}

// ---------------------------------------------------------------------------

namespace ext4volume {

void registerFS() {
  LogFmt(TLogLevel::DEBUG, "ext4volume: registerFS");
  RegisterVolumeClass(fsEXT, [](TDisk* disk, TGeneralParams* scanParams, TRecovery*) -> std::unique_ptr<TVolume> {
    return std::make_unique<Text4Volume>(disk, scanParams);
  });
  RegisterAnalyserClass(fsEXT, [](TRecovery* engine) -> std::unique_ptr<TAbstractAnalyser> {
    return std::make_unique<Text4Analyser>(engine);
  });
}

}  // namespace ext4volume

}  // namespace vantrel
