/*
 * Mounts an exFAT volume and answers where its clusters and bytes lie. A mount takes the geometry
 * from the boot sector or its backup, drops what was cached of the FAT, walks the root directory
 * and then loads the up-case table that name hashes need. Cluster numbers become volume-relative
 * offsets through the superblock, and reads add DiskOffset to them. Chain lookups share one cached
 * table and walker under the cache's lock, so whoever replaces the superblock must also call
 * forgetTable. The same state, with the directory runs found by a scan, can be written to a scan
 * store and read back.
 */
#include "fs/exfat/exfatvolume.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <mutex>
#include <stdexcept>

#include "disk/cacheddisk.h"
#include "disk/diskmath.h"
#include "engine/filesystems.h"
#include "engine/recovery.h"
#include "foundation/bytes.h"
#include "foundation/format.h"
#include "foundation/streamforms.h"
#include "foundation/utils.h"
#include "fs/exfat/exfatanalyser.h"
#include "fs/exfat/exfatdirparser.h"
#include "fs/exfat/exfatitems.h"
#include "fs/exfat/extlists.h"

namespace vantrel {

namespace {

// The published limits: sectors of 512 to 4096 bytes, clusters up to 32 MiB.
constexpr uint8_t kMinSectorShift = 9;
constexpr uint8_t kMaxSectorShift = 12;
constexpr int kMaxClusterShift = 25;
// Largest piece of one disk request (the block cache takes at most 8 MiB).
constexpr int64_t kMaxReadPiece = 4 * 1024 * 1024;

// Meant for powers of two above zero, such as 4096, which gives 12. Rounding absorbs an inexact
// floating-point logarithm that a plain cast would cut down to 11.
int32_t log2Of(int64_t v) { return static_cast<int32_t>(std::lround(std::log2(static_cast<double>(v)))); }

}  // namespace

// ---------------------------------------------------------------------------
// TExFATSuperBlock

TExFATSuperBlock::TExFATSuperBlock() : TDataManagerObject("TExFATSuperBlock") { setBlockSizeLogical(512); }

std::unique_ptr<TDataManagerObject> TExFATSuperBlock::CreateFromStream(TBaseObject*) {
  return std::make_unique<TExFATSuperBlock>();
}

// One list of fields and widths serves writing, reading and the size, so the three stay in step.
// Its order is the record's layout: moving an entry or changing a width makes stored records
// unreadable.
TScanStateFields TExFATSuperBlock::GetStreamFields() {
  return {{&fatCount, 1},          {&blockstart, 8},       {&blockcount, 8},    {&fatblockstart, 8},
          {&fatblockcount, 8},     {&clusterblockstart, 8}, {&clustercount, 8}, {&rootdircluster, 8},
          {&volumeserial, 4},      {&versionmajor, 1},     {&versionminor, 1},  {&volumestate, 2},
          {&blockbits, 1},         {&blocksperclusterbits, 1}, {&bootSignature, 2}, {&ClusterSize, 4},
          {&blocksizeLogical, 4},  {&bootOffset, 8}};
}

void TExFATSuperBlock::WriteToStream(uint32_t, uint32_t, TStream& stream, TCustomScanDataManager*) {
  // The name follows only when the flag says a disk was there; ReadFromStream takes the same
  // branch.
  if (WriteAssignedFlag(stream, disk)) WriteStringToStream(stream, disk->getSourceName());
  WriteStringToStream(stream, oemname);
  WriteFieldsToStream(*this, stream);
}

void TExFATSuperBlock::ReadFromStream(uint32_t, uint32_t, TStream& stream, TCustomScanDataManager*) {
  // The disk is the volume's: the name only tells that there was one.
  if (ReadAssignedFlag(stream)) {
    // The name is dropped, but it must be read to bring the stream to the fields after it.
    std::string sourceName;
    ReadStringFromStream(stream, sourceName);
  }
  ReadStringFromStream(stream, oemname);
  ReadFieldsFromStream(*this, stream);
  // The record is outside data: shifts beyond the published limits would make
  // the geometry arithmetic meaningless.
  if (blockbits < kMinSectorShift || blockbits > kMaxSectorShift ||
      blockbits + blocksperclusterbits > kMaxClusterShift) {
    // The fields are already overwritten when this is thrown, so the object is not to be used
    // afterwards. TExFATVolume::ReadFromStream reads into a new superblock for this reason and
    // keeps its old one on a throw.
    throw EScanStoreError("[TExFATSuperBlock] stored geometry out of range");
  }
}

int64_t TExFATSuperBlock::GetStreamSize() {
  // The 4 bytes are the assigned flag, which is written with or without a disk.
  int64_t n = 4;
  if (disk) n += GetStringStreamSize(disk->getSourceName());
  return n + GetStringStreamSize(oemname) + GetFieldsStreamSize(*this);
}

// Gives provisional geometry before a boot sector is known: one cluster per disk block, so a disk
// of 1 MiB with 512-byte blocks counts 2048. readBootFields overwrites these numbers.
void TExFATSuperBlock::setDisk(TDisk* d) {
  if (!d) throw std::invalid_argument("TExFATSuperBlock.setDisk: no disk");
  disk = d;
  setBlockSizeLogical(d->getBlockSize());
  clustercount = d->getBlockSize() ? d->getSize() / d->getBlockSize() : 0;
}

// No result tells whether the sector could be read; mount and loadBackupBootSector ask
// isValidBootSector afterwards. setDisk must come first, as it would otherwise replace the cluster
// count the boot sector gave.
void TExFATSuperBlock::loadFromDisk(TDisk* d, int64_t ofs) {
  setDisk(d);
  bootOffset = ofs;
  uint8_t sector[kBootSectorSize];
  if (ofs < 0 || ofs + kBootSectorSize > d->getSize() || !d->read(ofs, kBootSectorSize, sector)) return;
  readBootFields(sector);
}

void TExFATSuperBlock::loadFromBuffer(const uint8_t* buffer, int64_t size) {
  bootOffset = 0;
  if (!buffer || size < kBootSectorSize) return;
  readBootFields(buffer);
}

// Copies the fields without judging them, from a buffer of at least kBootSectorSize bytes. Whether
// they make a usable volume is decided in isValidBootSector.
void TExFATSuperBlock::readBootFields(const uint8_t* p) {
  oemname.assign(reinterpret_cast<const char*>(p + 3), 8);
  blockstart = static_cast<int64_t>(Get64(p + 64));
  blockcount = static_cast<int64_t>(Get64(p + 72));
  fatblockstart = Get32(p + 80);
  fatblockcount = Get32(p + 84);
  clusterblockstart = Get32(p + 88);
  clustercount = Get32(p + 92);
  rootdircluster = Get32(p + 96);
  volumeserial = Get32(p + 100);
  versionminor = p[104];
  versionmajor = p[105];
  volumestate = Get16(p + 106);
  blockbits = p[108];
  blocksperclusterbits = p[109];
  fatCount = p[110];
  // Shifts beyond 31 give no usable 32-bit size; the boot test refuses them.
  const int shift = blockbits + blocksperclusterbits;
  // Sector shift 9 and cluster shift 3 give 1 << 12, or 4096 bytes. A size of 0 marks shifts that
  // cannot be used, and shifting a 32-bit value by 32 or more would be undefined.
  ClusterSize = shift < 32 ? uint32_t{1} << shift : 0;
  blocksizeLogical = blockbits < 32 ? uint32_t{1} << blockbits : 0;
  // Put together high byte first, unlike the little-endian fields above: the bytes 0x55, 0xAA on
  // the disk make 0x55AA, the value isValidBootSector compares with.
  bootSignature = static_cast<uint16_t>(p[510] * 256 + p[511]);
}

// The name is tested first and fails without a log line, since a sector of another file system is
// an ordinary case. From there on each refusal logs its reason.
bool TExFATSuperBlock::isValidBootSector() {
  if (oemname != "EXFAT   ") return false;
  if (fatCount != 1 && fatCount != 2) {
    LogFmt(TLogLevel::DEBUG, "unsupported number of FATs %d", fatCount);
    return false;
  }
  if (versionmajor != 1) {
    LogFmt(TLogLevel::DEBUG, "unsupported version major %d", versionmajor);
    return false;
  }
  if (versionminor != 0) {
    LogFmt(TLogLevel::DEBUG, "unsupported version minor %d", versionminor);
    return false;
  }
  if (bootSignature != 0x55AA) {
    LogFmt(TLogLevel::DEBUG, "wrong signature (<>0x55AA): 0x%x", bootSignature);
    return false;
  }
  if (blockbits < kMinSectorShift || blockbits > kMaxSectorShift) {
    LogFmt(TLogLevel::DEBUG, "unsupported bytes-per-sector shift %d", blockbits);
    return false;
  }
  // The limit is on the sum: with 512-byte sectors (shift 9) the cluster shift may reach 16, with
  // 4096-byte sectors (shift 12) it may reach 13. Both bytes are added as int, so the sum cannot
  // wrap.
  if (blockbits + blocksperclusterbits > kMaxClusterShift) {
    LogFmt(TLogLevel::DEBUG, "unsupported cluster size: sector shift %d + cluster shift %d above %d", blockbits,
           blocksperclusterbits, kMaxClusterShift);
    return false;
  }
  return true;
}

// A refused size changes nothing. Sizes up to 8192 pass here, one step more than a boot sector may
// name, because setDisk hands in the block size of the disk.
void TExFATSuperBlock::setBlockSizeLogical(int64_t size) {
  if (!IsPowerOfTwo(static_cast<uint64_t>(size)) || size < 512 || size > 8192) {
    LogFmt(TLogLevel::ERROR, "TExFATSuperBlock.setBlockSizeLogical: invalid exFAT blockSize=%d", size);
    return;
  }
  blocksizeLogical = static_cast<uint32_t>(size);
  blockbits = static_cast<uint8_t>(log2Of(size));
  // The cluster must be raised before the shift is worked out: with ClusterSize 512 and size 4096
  // the difference would be 9 - 12, which wraps in a byte. Raised to 4096, it gives 0.
  if (ClusterSize < size) ClusterSize = static_cast<uint32_t>(size);
  blocksperclusterbits = static_cast<uint8_t>(log2Of(ClusterSize) - blockbits);
  // Every superblock made (each mount try, each trial of the analyser) sets
  // its sizes: worth a line only when following one in detail.
  LogFmt(TLogLevel::DEBUG, "TExFATSuperBlock.setBlockSizeLogical: blockSizeLogical=%d, blockBits=%d, blocksperclusterbits=%d",
         blocksizeLogical, blockbits, blocksperclusterbits);
}

// Needs the sector size set beforehand, because the cluster shift is counted from blockbits: 32768
// over 512-byte sectors gives 15 - 9 = 6.
void TExFATSuperBlock::setClusterSize(int64_t size) {
  // The range is tested before the cast to 32 bits; a larger number could otherwise be cut to one
  // that passes as a cluster size.
  if (size < 0 || size > 0x7FFFFFFF || !isValidClusterSize(static_cast<int32_t>(size)) || size < blocksizeLogical) {
    LogFmt(TLogLevel::ERROR, "TExFATSuperBlock.setClusterSize: invalid exFAT clusterSize=%d", size);
    return;
  }
  ClusterSize = static_cast<uint32_t>(size);
  blocksperclusterbits = static_cast<uint8_t>(log2Of(size) - blockbits);
  LogFmt(TLogLevel::DEBUG, "TExFATSuperBlock.setClusterSize: clusterSize=%d, blocksperclusterbits=%d", ClusterSize,
         blocksperclusterbits);
}

void TExFATSuperBlock::dumpInfo() {
  TLogger* l = GetLogger();
  // Leaves before any line is formatted when nobody wants debug output.
  if (!l || !l->wants(TLogLevel::DEBUG)) return;
  // Counts two sectors to the KiB: 2097152 sectors print as 1.00 GB.
  auto gb = [](int64_t sectors) { return static_cast<double>(static_cast<uint64_t>(sectors)) / 2 / 1024 / 1024; };
  LogFmt(TLogLevel::DEBUG, "oemname=%s", oemname);
  LogFmt(TLogLevel::DEBUG, "fatcount=%d", fatCount);
  LogFmt(TLogLevel::DEBUG, "blockstart=%d (%.2f GB)", blockstart, gb(blockstart));
  LogFmt(TLogLevel::DEBUG, "blockcount=%d (%.2f GB)", blockcount, gb(blockcount));
  LogFmt(TLogLevel::DEBUG, "fatblockstart=%d", fatblockstart);
  LogFmt(TLogLevel::DEBUG, "fatblockcount=%d", fatblockcount);
  LogFmt(TLogLevel::DEBUG, "clusterblockstart=%d", clusterblockstart);
  LogFmt(TLogLevel::DEBUG, "clustercount=%d", clustercount);
  LogFmt(TLogLevel::DEBUG, "rootdircluster=%d", rootdircluster);
  LogFmt(TLogLevel::DEBUG, "volumeserial=%x", volumeserial);
  LogFmt(TLogLevel::DEBUG, "versionmajor=%d", versionmajor);
  LogFmt(TLogLevel::DEBUG, "versionminor=%d", versionminor);
  LogFmt(TLogLevel::DEBUG, "volumestate=%d", volumestate);
  LogFmt(TLogLevel::DEBUG, "blockbits=%d", blockbits);
  LogFmt(TLogLevel::DEBUG, "blocksperclusterbits=%d", blocksperclusterbits);
  LogFmt(TLogLevel::DEBUG, "clustersize=%d", ClusterSize);
  LogFmt(TLogLevel::DEBUG, "blocksizeLogical=%d", blocksizeLogical);
}

// ---------------------------------------------------------------------------
// TDirEntriesSeq

namespace {
// Bytes of one stored container: first cluster and entry offset.
constexpr int64_t kContainerRecordSize = 12;
// Bytes of a run record without its containers.
constexpr int64_t kSeqFixedSize = 8 + 8 + 4 + 4 + 4 + 4;
}  // namespace

std::unique_ptr<TDataManagerObject> TDirEntriesSeq::CreateFromStream(TBaseObject*) {
  return std::make_unique<TDirEntriesSeq>();
}

void TDirEntriesSeq::WriteToStream(uint32_t, uint32_t, TStream& stream, TCustomScanDataManager*) {
  writeLE64(stream, static_cast<uint64_t>(startOffset));
  writeLE64(stream, static_cast<uint64_t>(endOffset));
  writeLE32(stream, entryCount);
  writeLE32(stream, fileCount);
  // The fifth field carries the flags, so a resumed run knows what it was.
  writeLE32(stream, flags);
  // The count comes before the containers so that ReadFromStream can check it before it makes room
  // for them.
  writeLE32(stream, static_cast<uint32_t>(containers.size()));
  for (const TContainerInfo& c : containers) {
    writeLE32(stream, c.firstCluster);
    writeLE64(stream, static_cast<uint64_t>(c.entryOffset));
  }
}

// Everything is read into locals and assigned at the end, so a record that breaks off with an
// exception leaves the run as it was.
void TDirEntriesSeq::ReadFromStream(uint32_t, uint32_t, TStream& stream, TCustomScanDataManager*) {
  const auto start = static_cast<int64_t>(readLE64(stream));
  const auto end = static_cast<int64_t>(readLE64(stream));
  const uint32_t entries = readLE32(stream);
  const uint32_t files = readLE32(stream);
  const uint32_t f = readLE32(stream);
  const uint32_t n = readLE32(stream);
  // The count comes from the record and must be checked before the vector is sized by it; a
  // damaged one could ask for billions of elements.
  checkStreamCount(stream, n, kContainerRecordSize, "TDirEntriesSeq.ReadFromStream");
  std::vector<TContainerInfo> read(n);
  for (TContainerInfo& c : read) {
    c.firstCluster = readLE32(stream);
    c.entryOffset = static_cast<int64_t>(readLE64(stream));
  }
  startOffset = start;
  endOffset = end;
  entryCount = entries;
  fileCount = files;
  flags = f;
  containers = std::move(read);
}

int64_t TDirEntriesSeq::GetStreamSize() {
  // 32 fixed bytes and 12 for each container: a run with three containers takes 68. This must
  // match what WriteToStream puts out.
  return kSeqFixedSize + kContainerRecordSize * static_cast<int64_t>(containers.size());
}

bool TDirEntriesSeq::IsEqual(const TDataManagerObject& other) const {
  const auto* o = dynamic_cast<const TDirEntriesSeq*>(&other);
  // Equal lengths are made sure of first, because the loop indexes both vectors. Containers in
  // another order count as different.
  if (!o || o->containers.size() != containers.size()) return false;
  for (size_t i = 0; i < containers.size(); ++i)
    if (containers[i].firstCluster != o->containers[i].firstCluster ||
        containers[i].entryOffset != o->containers[i].entryOffset)
      return false;
  return startOffset == o->startOffset && endOffset == o->endOffset && entryCount == o->entryCount &&
         fileCount == o->fileCount && flags == o->flags;
}

// ---------------------------------------------------------------------------
// TExFATTable

TExFATTable::TExFATTable(TExFATVolume& volume)
    : cache(volume.disk && volume.disk->getBlockSize() ? volume.disk->getBlockSize() : 512,
            [&volume](uint8_t* dest, int64_t bytes, int64_t ofs) { return volume.readBytes(ofs, bytes, dest) == bytes; }),
      volume_(volume) {}

// The caller must hold the cache's lock, as getNextFatCluster does. The result is the raw entry; 0
// also stands for a volume without a FAT and for an entry that could not be read, and entryClass
// takes it as free.
uint32_t TExFATTable::entryLocked(uint32_t cluster) {
  // A superblock from a scan store may have a count of 0, since its reader checks the shifts
  // alone.
  if (volume_.superBlock->fatCount == 0) {
    volume_.logFmt(TLogLevel::DEBUG, "getNextFatCluster: superBlock.fatCount=0 => no FAT exists. Exiting!");
    return 0;
  }
  // Entries are counted from cluster 0, without the 2 that clusterToOffset takes off: cluster 5
  // lies 20 bytes into the table. The product is made in 64 bits, as a 32-bit one would overflow
  // from cluster 0x40000000 on.
  const int64_t at = volume_.fatStart() + static_cast<int64_t>(cluster) * 4;
  uint8_t entry[4];
  if (!cache.readLocked(at, entry, 4)) {
    // Said once per table: a walk over a table the disk does not hold would
    // otherwise log one line per cluster.
    if (!toldUnreadable_) {
      toldUnreadable_ = true;
      TDisk* d = volume_.disk;
      LogFmt(TLogLevel::ERROR,
             "exFAT FAT cannot be read at byte %d on disk %s (size=%d), the entry of cluster %d: entries that cannot "
             "be read are taken as free, a chain that reaches one is read on as consecutive clusters",
             volume_.DiskOffset + at, d ? d->getName() : std::string(), d ? d->getSize() : 0, cluster);
    }
    return 0;
  }
  return Get32(entry);
}

// End of chain is tested first because 0xFFFFFFFF also lies above exfatBadCluster and would be
// classed as bad. Of the rest, 0 is free, 1 and values from 0xFFFFFFF7 up are bad, and 2 to
// 0xFFFFFFF6 are used, whatever the cluster count of the volume.
TFatEntryClass TExFATTable::entryClass(uint32_t value) const {
  if (value == exfatEndOfChain) return fecEOF;
  if (value == 0) return fecFree;
  if (value < 2 || value >= exfatBadCluster) return fecBad;
  return fecUsed;
}

uint64_t TExFATTable::lastCluster() const {
  // Clusters are numbered from 2, so 100 clusters end at 101. A count of 0 gives 1, below the
  // first cluster, and a count too large stops just under the bad-cluster mark.
  return static_cast<uint64_t>(std::clamp<int64_t>(volume_.superBlock->clustercount + 1, 1, exfatBadCluster - 1));
}

// ---------------------------------------------------------------------------
// TExFATVolume

TExFATVolume::TExFATVolume(TDisk* disk, TGeneralParams* scanParams, TRecovery* owner)
    : TVolume("TExFATVolume", disk, scanParams) {
  initFor(disk, owner);
}

TExFATVolume::~TExFATVolume() = default;

// The table is tied to the volume and looks up superBlock at each use, so it can be made before
// the superblock and stays in place when mount or ReadFromStream replaces that.
void TExFATVolume::initFor(TDisk* d, TRecovery* engine) {
  owner = engine;
  table_ = std::make_unique<TExFATTable>(*this);
  superBlock = std::make_unique<TExFATSuperBlock>();
  superBlock->setClusterSize(512);
  // One cluster per disk block stands in until a boot sector gives the real count.
  if (d && d->getBlockSize()) superBlock->clustercount = d->getSize() / d->getBlockSize();
  allocBlockSize = static_cast<int32_t>(superBlock->ClusterSize);
}

std::unique_ptr<TDataManagerObject> TExFATVolume::CreateFromStream(TBaseObject* owner) {
  auto* engine = dynamic_cast<TRecovery*>(owner);
  // Without an engine as owner the volume is made without a disk; mount then refuses it.
  TDisk* d = engine ? engine->FDisk.get() : nullptr;
  return std::make_unique<TExFATVolume>(d, engine ? engine->FScanParams.get() : nullptr, engine);
}

TDataManagerObjectClass TExFATVolume::getItemClass() { return &TExFATVolumeItem::CreateFromStream; }

void TExFATVolume::createDefaultRootItem() {
  if (RootItem()) return;
  setRootItem(std::make_unique<TExFATVolumeItem>("", false, 0, 0, this));
}

// False also when no bitmap is loaded or the block lies outside it, so it does not prove a block
// free.
bool TExFATVolume::isAllocationBlockUsed(int64_t block) {
  if (bitmapBuffer.empty() || block < 0 || block >= bitmapLength * 8) return false;
  const auto byte = static_cast<size_t>(block / 8);
  // Block 10 is bit 2 of byte 1, counted from the lowest bit. The buffer's own size is tested too,
  // since it may hold fewer bytes than bitmapLength names.
  return byte < bitmapBuffer.size() && (bitmapBuffer[byte] >> (block % 8)) & 1;
}

// The end of the cluster heap counted from the volume's start, or 0 when the geometry gives none.
int64_t TExFATVolume::claimedBytes() {
  if (!superBlock || superBlock->clustercount <= 0 || superBlock->clustercount > 0xFFFFFFF5LL ||
      superBlock->ClusterSize <= 0)
    return 0;
  // With 100 clusters the last is 101, so the start of cluster 102 is the end. The limit above
  // keeps count + 2 at 0xFFFFFFF7 or less, within 32 bits.
  return clusterToOffset(static_cast<uint32_t>(superBlock->clustercount + 2));
}

// Relative to the volume: callers add DiskOffset for a disk position. With 8 sectors of 512 bytes
// to a cluster and the heap at sector 4096, cluster 5 is index 3, sector 4096 + 24 = 4120, byte
// 2109440.
int64_t TExFATVolume::clusterToOffset(uint32_t cluster) const {
  // Clusters 0 and 1 have no place in the heap; they give its start, like cluster 2, instead of a
  // negative index.
  const int64_t index = cluster <= 2 ? 0 : static_cast<int64_t>(cluster) - 2;
  const int clusterShift = superBlock->blocksperclusterbits;
  const int sectorShift = superBlock->blockbits;
  // Shifting a 64-bit value by 64 or more is undefined.
  if (clusterShift + sectorShift >= 64) return 0;
  return static_cast<int64_t>(((static_cast<uint64_t>(index) << clusterShift) +
                               static_cast<uint64_t>(superBlock->clusterblockstart))
                              << sectorShift);
}

// Sums the first eleven sectors of a boot region and compares the result with the twelfth, which
// repeats it in each 4-byte word. A region that does not lie wholly on the disk counts as invalid.
bool exfatBootRegionChecksumValid(TDisk* disk, int64_t ofs, int64_t sectorSize) {
  if (!disk || sectorSize < 512 || sectorSize > 4096 || ofs < 0 || ofs + 12 * sectorSize > disk->getSize())
    return false;
  // The thread's region of the last check, filled anew: a scan checks the
  // region of every boot sector it finds, and each mount checks one.
  thread_local std::vector<uint8_t> region;
  region.assign(static_cast<size_t>(12 * sectorSize), 0);
  if (!disk->read(ofs, static_cast<int64_t>(region.size()), region.data())) return false;
  // Each byte rotates the sum right by one and is added. The volume flags
  // (bytes 106 and 107) and the share of the heap in use (byte 112) change
  // without the checksum: the bytes are summed in the three ranges around them.
  uint32_t sum = 0;
  auto add = [&](int64_t from, int64_t to) {
    const uint8_t* p = region.data();
    int64_t i = from;
    // Eight bytes loaded at a time and summed first to last.
    for (; i + 8 <= to; i += 8) {
      uint64_t w;
      std::memcpy(&w, p + i, 8);
      // The loop below takes the lowest byte of w first, which is the first byte in memory on a
      // little-endian machine; elsewhere the swap restores that order.
      if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
      for (int k = 0; k < 8; ++k, w >>= 8) sum = ((sum << 31) | (sum >> 1)) + static_cast<uint8_t>(w);
    }
    // Takes what is left of a range after the groups of eight: two bytes of the first range (106 =
    // 13 * 8 + 2) and all four of the second.
    for (; i < to; ++i) sum = ((sum << 31) | (sum >> 1)) + p[i];
  };
  // The three calls carry on one sum and must keep this order, since each rotation depends on the
  // bytes before it.
  add(0, 106);
  add(108, 112);
  add(113, 11 * sectorSize);
  for (int64_t i = 11 * sectorSize; i < 12 * sectorSize; i += 4)
    if (Get32(region.data() + i) != sum) return false;
  return true;
}

// Replaces superBlock only when a candidate passes the name, the field tests and the checksum; on
// false the refused one is still in place and mount exchanges it. The disk must be set.
bool TExFATVolume::loadBackupBootSector() {
  // The backup region repeats the main one twelve sectors on; the sector size
  // is its own, so each size is tried where its backup would lie.
  for (int64_t sector = 512; sector <= 4096; sector *= 2) {
    // Only a sector that names the file system is worth a superblock: on
    // other file systems (every automount of one) none does.
    const int64_t at = DiskOffset + kExFATBackupBootSectors * sector;
    uint8_t name[8];
    // The name is 8 bytes at offset 3 of the sector, hence the 11 bytes that must lie on the disk.
    if (at < 0 || at + 11 > disk->getSize() || !disk->read(at + 3, sizeof name, name) ||
        std::memcmp(name, "EXFAT   ", sizeof name) != 0)
      continue;
    auto backup = std::make_unique<TExFATSuperBlock>();
    backup->loadFromDisk(disk, at);
    // The sector size the backup names must be the one that led to its place: a sector found 12 *
    // 512 bytes on that claims 4096-byte sectors is not this volume's backup.
    if (!backup->isValidBootSector() || backup->blocksizeLogical != sector ||
        !exfatBootRegionChecksumValid(disk, at, sector))
      continue;
    logFmt(TLogLevel::INFO, "the main boot sector at %d is unusable: the backup boot region at %d is read",
           DiskOffset, at);
    superBlock = std::move(backup);
    return true;
  }
  return false;
}

// The geometry has to stand before the table is forgotten and the root is walked, and the up-case
// table comes last because the root directory holds its entry. False means no disk or no usable
// boot sector; an unreadable up-case table does not fail the mount.
bool TExFATVolume::mount(bool addRootItem, bool withDeleted) {
  TVolume::mount(addRootItem, withDeleted);
  if (!disk) {
    logFmt(TLogLevel::ERROR, "mount: no disk assigned!");
    return false;
  }
  superBlock->loadFromDisk(disk, DiskOffset);
  if (!superBlock->isValidBootSector() && !loadBackupBootSector()) {
    setFlag(flag_bsInvalid, true);
    // A new superblock keeps no field of the refused sector; setDisk then gives it the disk's
    // block size and one cluster per block.
    superBlock = std::make_unique<TExFATSuperBlock>();
    superBlock->setDisk(disk);
    return false;
  }
  setFlag(flag_bsvalid, true);
  allocBlockSize = static_cast<int32_t>(superBlock->ClusterSize);
  // What is cached of the FAT belongs to the geometry before this mount. It must go before the
  // root's chain is followed, or the walk could use old entries.
  forgetTable();
  // The field is 64 bits wide, so it is checked before the cast cuts it to a cluster number.
  if (superBlock->rootdircluster > 0xFFFFFFFFLL) throw std::out_of_range("exFAT root cluster beyond 32 bits");
  const auto rootCluster = static_cast<uint32_t>(superBlock->rootdircluster);
  {
    // The root has no stream extension to say that its data is contiguous, so false has its
    // clusters followed through the FAT.
    auto parser = TExFATDirectoryParser::forCluster(this, false, rootCluster);
    TExFATGetRootInfoVisitor visitor(this);
    parser->parse(&visitor, true);
  }
  loadUpcaseTable();
  setFlag(flag_mountSuccess, true);
  rootOfs = clusterToOffset(rootCluster);
  if (addRootItem) {
    auto root = std::make_unique<TExFATVolumeItem>("Root", true, 0, rootCluster, this);
    // A root item that is already there stays, with its children, and the new one is dropped.
    if (!RootItem()) setRootItem(std::move(root));
  }
  logFmt(TLogLevel::DEBUG, "Superblock of \"%s\" at %d; upcaseClus=%d; bitmapClus=%d; rootOfs=%d", Name, DiskOffset,
         upcaseClus, bitmapClus, rootOfs);
  superBlock->dumpInfo();
  return true;
}

// Returns how many bytes from the start of the range were read; the rest of dest is zeroed, so the
// buffer is filled either way. Callers compare the result with count to notice a failure. The
// position at is relative to the volume.
int64_t TExFATVolume::readBytes(int64_t at, int64_t count, uint8_t* dest) {
  if (count <= 0) return 0;
  int64_t good = 0;
  // A partition may claim more than its disk holds (an image cut short): the
  // medium's end is where the bytes end.
  const int64_t diskSize = BytesOnMedium(disk);
  while (good < count) {
    const int64_t pos = DiskOffset + at + good;
    // A read of 10 MiB goes out as 4, 4 and 2 MiB. If the second piece fails, the answer is 4 MiB
    // and the other 6 are zeros.
    int64_t piece = std::min(kMaxReadPiece, count - good);
    // A run that crosses the end gives the bytes before it, and the count of them.
    if (pos >= 0 && pos < diskSize) piece = std::min(piece, diskSize - pos);
    // With 1000 bytes left on the medium and 4096 asked, the first round reads 1000; the second
    // starts at the end, fails here, zeroes 3096 bytes and returns 1000.
    if (!disk || at < 0 || pos + piece > diskSize || !disk->read(pos, piece, dest + good)) {
      std::memset(dest + good, 0, static_cast<size_t>(count - good));
      return good;
    }
    good += piece;
  }
  return good;
}

// Gives a whole cluster or false. The buffer keeps its old content when the cluster lies outside
// the disk, but after a read error it is resized and partly zero, so its content counts only on
// true.
bool TExFATVolume::readCluster(std::vector<uint8_t>& buffer, uint32_t cluster) {
  const int64_t ofs = DiskOffset + clusterToOffset(cluster);
  const int64_t size = superBlock->ClusterSize;
  // The place is checked before the resize, so a cluster number beyond the disk costs no
  // allocation.
  if (!disk || size <= 0 || ofs < 0 || ofs + size > disk->getSize()) {
    logFmt(TLogLevel::ERROR, "readCluster: seek error, ofs=%d, cluster=%d, diskStream.size=%d", ofs, cluster,
           disk ? disk->getSize() : 0);
    return false;
  }
  buffer.resize(static_cast<size_t>(size));
  if (readBytes(ofs - DiskOffset, size, buffer.data()) != size) {
    logFmt(TLogLevel::ERROR, "readCluster: read error, ofs=%d, cluster=%d", ofs, cluster);
    return false;
  }
  return true;
}

// Relative to the volume, like clusterToOffset. With the first FAT at sector 128, 64 sectors long
// and the second one active, the table starts at sector 192, byte 98304 with 512-byte sectors.
int64_t TExFATVolume::fatStart() const {
  // A stored session's boot sector may hold any value: where the numbers
  // overflow, the table lies past every disk and each read of it fails.
  int64_t block = superBlock->fatblockstart;
  // With ActiveFat set the second FAT, which follows the first one.
  if (superBlock->volumestate & volumeStateFlag_ScndFATactive && superBlock->fatCount > 1 &&
      __builtin_add_overflow(block, superBlock->fatblockcount, &block))
    return diskmath::kPastEveryDisk;
  // The condition above has already added the first FAT's length to block when the second is
  // active; otherwise block is still the first FAT's start.
  return diskmath::positionOrPastEveryDisk(block, superBlock->blocksizeLogical);
}

// To be called whenever the superblock changes. The walker must forget along with the cache, since
// the places it remembers in chains came from the old entries.
void TExFATVolume::forgetTable() {
  table_->cache.clear();  // takes the cache's lock itself
  auto lock = table_->cache.lock();
  table_->walker.forget();
}

// Gives the raw FAT value, which may be an end, bad or free mark and not a cluster to read;
// entryClass tells them apart.
uint32_t TExFATVolume::getNextFatCluster(uint32_t cluster) {
  auto lock = table_->cache.lock();
  return table_->entryLocked(cluster);
}

// Finds the cluster at a position in a chain, counted from 0, and how many follow it directly on
// the disk. In the chain 5, 6, 7, 20 position 1 with maxRun 8 gives cluster 6 and run 2. False
// when the chain does not reach the position; the outputs are then not to be used.
bool TExFATVolume::chainRunAt(uint32_t first, uint64_t index, uint32_t maxRun, uint32_t& cluster, uint32_t& run) {
  // Held over both walker calls, so that another thread cannot move the walker or clear the cache
  // between them.
  auto lock = table_->cache.lock();
  if (!table_->walker.clusterAt(*table_, first, true, 0, index, cluster, nullptr)) return false;
  run = 1;
  // A caller that wants one cluster, as loadUpcaseTable does, is spared the look at further
  // entries.
  if (maxRun > 1) table_->walker.contiguousRun(*table_, cluster, maxRun, true, 0, run, nullptr);
  return true;
}

namespace {

// The table of the last up-case bytes decompressed, and those bytes. Volumes
// of one formatter carry the same table, and a scan mounts a volume several
// times (the automount, the analyser's working volume, the volumes it
// rebuilds): the 6 KiB of the same bytes are decompressed once, not per mount.
struct TUpcaseMemo {
  // Guards data and table, which belong together: a table must not be seen with the bytes of
  // another.
  std::mutex mutex;
  std::vector<uint8_t> data;
  // Shared, so a volume keeps its table when the memo moves on to other bytes; const, because
  // several volumes and threads may use it at once.
  std::shared_ptr<const TExFATUpcaseTable> table;
};

TUpcaseMemo& upcaseMemo() {
  static TUpcaseMemo memo;
  return memo;
}

// The table of the compressed bytes; null when they make none.
std::shared_ptr<const TExFATUpcaseTable> decompressedUpcase(const std::vector<uint8_t>& data) {
  TUpcaseMemo& memo = upcaseMemo();
  {
    const std::lock_guard lock(memo.mutex);
    if (memo.table && memo.data == data) return memo.table;
  }
  // Decompressed without the lock, so other mounts need not wait. Two threads may do the same work
  // at once; the later one then replaces an equal table.
  auto table = std::make_shared<TExFATUpcaseTable>();
  if (!table->decompress(data.data(), static_cast<int64_t>(data.size()))) return nullptr;
  const std::lock_guard lock(memo.mutex);
  memo.data = data;
  memo.table = table;
  return table;
}

}  // namespace

// False means that the default table is in use, not that the volume is unusable. The table found
// on the disk is put in place only after it was read in full and its letters were checked.
bool TExFATVolume::loadUpcaseTable() {
  // Dropped first, so that each return of false below leaves the default table in force.
  upcase_.reset();
  if (upcaseClus < 2 || upcaseLength <= 0 || upcaseLength > kExFATMaxUpcaseBytes) {
    logFmt(TLogLevel::INFO, "no up-case table on the volume (cluster %d, %d bytes): using the default table",
           upcaseClus, upcaseLength);
    return false;
  }
  // Read into the thread's buffer of the last table: a scan mounts a volume
  // more than once, and the bytes are compared with those decompressed last.
  thread_local std::vector<uint8_t> data;
  // The buffer outlives the call, so it is sized and zeroed anew for this table.
  data.assign(static_cast<size_t>(upcaseLength), 0);
  const int64_t clusterSize = superBlock->ClusterSize;
  int64_t done = 0;
  for (uint64_t index = 0; done < upcaseLength; ++index) {
    uint32_t cluster = 0;
    uint32_t run = 0;
    // The table is followed cluster by cluster through the FAT. With 4096-byte clusters, 5836
    // bytes take two rounds: 4096 and then 1740.
    if (!chainRunAt(upcaseClus, index, 1, cluster, run)) break;
    const int64_t piece = std::min(clusterSize, upcaseLength - done);
    if (readBytes(clusterToOffset(cluster), piece, data.data() + done) != piece) break;
    done += piece;
  }
  std::shared_ptr<const TExFATUpcaseTable> table;
  // A table read in part is not decompressed: the units it lacks would silently map to themselves
  // and names using them would hash wrongly.
  if (done == upcaseLength) table = decompressedUpcase(data);
  if (!table) {
    logFmt(TLogLevel::ERROR, "up-case table at cluster %d cannot be read: using the default table", upcaseClus);
    return false;
  }
  // An up-case table maps a capital letter to itself and a small one to
  // itself or its capital. One that does not is damaged (a zeroed table maps
  // every unit to 0): the name hashes it gives would match no entry set, and
  // every name of the volume would be refused.
  for (uint16_t unit = u'A'; unit <= u'z'; ++unit) {
    const uint16_t upper = table->upcase(unit);
    const bool capital = unit <= u'Z';
    // The six characters between Z and a are no letters and are not judged.
    if (unit > u'Z' && unit < u'a') continue;
    // For 'a' (97) the table may give 97 or 65; for 'A' just 65.
    if (upper == unit || (!capital && upper == unit - 32)) continue;
    logFmt(TLogLevel::ERROR, "up-case table at cluster %d is damaged (it maps '%s' to %d): using the default table",
           upcaseClus, std::string(1, static_cast<char>(unit)), static_cast<int32_t>(upper));
    return false;
  }
  upcase_ = std::move(table);
  return true;
}

// There is a table to hash with whether or not the volume's own was loaded. The reference should
// not be kept over a later loadUpcaseTable, which lets go of the volume's table.
const TExFATUpcaseTable& TExFATVolume::upcaseTable() const {
  return upcase_ ? *upcase_ : TExFATUpcaseTable::defaultTable();
}

// ---------------------------------------------------------------------------
// Store record

void TExFATVolume::WriteToStream(uint32_t list, uint32_t index, TStream& stream, TCustomScanDataManager* dataManager) {
  TVolume::WriteToStream(list, index, stream, dataManager);
  writeLE32(stream, bitmapClus);
  writeLE64(stream, static_cast<uint64_t>(bitmapLength));
  writeLE64(stream, static_cast<uint64_t>(bitmapOfs));
  writeLE32(stream, upcaseClus);
  writeLE64(stream, static_cast<uint64_t>(upcaseLength));
  writeLE64(stream, static_cast<uint64_t>(upcaseOfs));
  writeLE64(stream, static_cast<uint64_t>(rootOfs));
  writeLE64(stream, static_cast<uint64_t>(labelOfs));
  writeLE64(stream, static_cast<uint64_t>(endOfs));
  writeLE64(stream, 0);  // the position of the old disk stream, kept for the record's layout
  superBlock->WriteToStream(ScanStoreNoBlock, ScanStoreNoBlock, stream, nullptr);
  writeLE32(stream, static_cast<uint32_t>(entrySequences.size()));
  for (auto& run : entrySequences) {
    // The start offset is stored here as the run's key and again in the run's own record; the
    // reader lets this one win.
    writeLE64(stream, static_cast<uint64_t>(run->startOffset));
    run->WriteToStream(ScanStoreNoBlock, ScanStoreNoBlock, stream, nullptr);
  }
}

void TExFATVolume::ReadFromStream(uint32_t list, uint32_t index, TStream& stream, TCustomScanDataManager* dataManager) {
  TVolume::ReadFromStream(list, index, stream, dataManager);
  bitmapClus = readLE32(stream);
  bitmapLength = static_cast<int64_t>(readLE64(stream));
  bitmapOfs = static_cast<int64_t>(readLE64(stream));
  upcaseClus = readLE32(stream);
  upcaseLength = static_cast<int64_t>(readLE64(stream));
  upcaseOfs = static_cast<int64_t>(readLE64(stream));
  rootOfs = static_cast<int64_t>(readLE64(stream));
  labelOfs = static_cast<int64_t>(readLE64(stream));
  endOfs = static_cast<int64_t>(readLE64(stream));
  // Skips the eight zero bytes that WriteToStream puts here.
  readLE64(stream);
  auto sb = std::make_unique<TExFATSuperBlock>();
  sb->ReadFromStream(ScanStoreNoBlock, ScanStoreNoBlock, stream, nullptr);
  // The superblock's record names a disk but does not bring one, so it gets the volume's.
  sb->disk = disk;
  superBlock = std::move(sb);
  const uint32_t runs = readLE32(stream);
  // A run takes at least 40 bytes, 8 for its key and 32 for its fixed part; a count the stream
  // cannot hold is caught before room is reserved for it.
  checkStreamCount(stream, runs, 8 + kSeqFixedSize, "TExFATVolume.ReadFromStream");
  std::vector<std::unique_ptr<TDirEntriesSeq>> read;
  read.reserve(runs);
  for (uint32_t i = 0; i < runs; ++i) {
    const auto id = static_cast<int64_t>(readLE64(stream));
    auto run = std::make_unique<TDirEntriesSeq>();
    run->ReadFromStream(ScanStoreNoBlock, ScanStoreNoBlock, stream, nullptr);
    run->startOffset = id;
    read.push_back(std::move(run));
  }
  // The runs are cleared together with their index, which holds positions in this vector. By now
  // the whole record has been read, so a broken one leaves the old runs alone.
  entrySequences.clear();
  sequenceIndex_.clear();
  // Goes through addSequence to rebuild the index; of two runs with the same start the first
  // stays.
  for (auto& run : read) addSequence(std::move(run));
  allocBlockSize = static_cast<int32_t>(superBlock->ClusterSize);
  // The new superblock may put the FAT elsewhere, so cached entries no longer count.
  forgetTable();
}

int64_t TExFATVolume::GetStreamSize() {
  int64_t runs = 4;
  for (auto& run : entrySequences) runs += 8 + run->GetStreamSize();
  // The numbers follow the writes in WriteToStream one by one and come to 72 bytes; a field added
  // there must be added here too.
  return TVolume::GetStreamSize() + 4 + 8 + 8 + 4 + 8 + 8 + 8 + 8 + 8 + 8 + superBlock->GetStreamSize() + runs;
}

void TExFATVolume::ReadChildrenFromStream(uint32_t list, TCustomScanDataManager& dataManager) {
  TVolume::ReadChildrenFromStream(list, dataManager);
  // The pointer does not own the folder and may refer to an item from before the load, so it is
  // cleared first and set again from the new root's children.
  orphanFolder = nullptr;
  if (!RootItem() || !owner) return;
  orphanFolder = dynamic_cast<TExFATVolumeItem*>(RootItem()->findChild(exfatOrphanFolderName(owner)));
}

// False for null or for a start offset already known; the run is then destroyed with the argument.
// The start offset is the key and must not change once the run is added.
bool TExFATVolume::addSequence(std::unique_ptr<TDirEntriesSeq> run) {
  if (!run || sequenceIndex_.count(run->startOffset)) return false;
  // The size before the push is the run's position. Positions stay right because runs are appended
  // here; removing or sorting them would call for a new index.
  sequenceIndex_[run->startOffset] = entrySequences.size();
  entrySequences.push_back(std::move(run));
  return true;
}

// The volume still owns the run; the pointer ends with the next ReadFromStream, which clears the
// list.
TDirEntriesSeq* TExFATVolume::findSequence(int64_t ofs) const {
  auto it = sequenceIndex_.find(ofs);
  return it == sequenceIndex_.end() ? nullptr : entrySequences[it->second].get();
}

// ReadChildrenFromStream finds the folder again by this name, so changing how it is built would
// leave folders of stored sessions unfound.
std::string exfatOrphanFolderName(TRecovery* engine) {
  return "exFAT_" + (engine ? engine->translate("OrphanedFolders") : std::string("OrphanedFolders"));
}

bool TExFATVolume::IsEqual(const TDataManagerObject& other) const {
  const auto* o = dynamic_cast<const TExFATVolume*>(&other);
  if (!o) return false;
  if (bitmapClus != o->bitmapClus || bitmapLength != o->bitmapLength || bitmapOfs != o->bitmapOfs ||
      upcaseClus != o->upcaseClus || upcaseLength != o->upcaseLength || upcaseOfs != o->upcaseOfs)
    return false;
  // Both roots must be there or both missing, since the next line dereferences the other one's
  // root.
  if ((RootItem() == nullptr) != (o->RootItem() == nullptr)) return false;
  if (RootItem() && !RootItem()->IsEqual(*o->RootItem())) return false;
  return TVolume::IsEqual(other);
}

// ---------------------------------------------------------------------------

namespace exfatvolume {

// Has to run before a volume or analyser is asked for under fsExFAT, as it registers the functions
// that make them.
void registerFS() {
  LogFmt(TLogLevel::DEBUG, "exFATvolume: registerFS");
  RegisterVolumeClass(fsExFAT, [](TDisk* disk, TGeneralParams* scanParams, TRecovery* engine) -> std::unique_ptr<TVolume> {
    return std::make_unique<TExFATVolume>(disk, scanParams, engine);
  });
  RegisterAnalyserClass(fsExFAT, [](TRecovery* engine) -> std::unique_ptr<TAbstractAnalyser> {
    return std::make_unique<TexFATAnalyser>(engine);
  });
}

}  // namespace exfatvolume

}  // namespace vantrel
