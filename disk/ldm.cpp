/*
 * Finds the Windows Logical Disk Manager database on a disk and turns its simple volumes into
 * partitions. parse() reads the private header in the last block, uses it to locate a window
 * around the database area, finds the VMDB header there and sorts the VBLK records after it into
 * volumes, components, partitions and disks. The records refer to each other by id, not by
 * pointer. createPartitions() depends on those lists and on the private header, so parse() has to
 * run first on the same disk.
 */
#include "disk/ldm.h"

#include <cstring>

#include "disk/disks.h"
#include "foundation/datetime.h"
#include "foundation/format.h"

namespace vantrel {

namespace {

// Blocks before the database area that are read with it.
constexpr int64_t kWindowLead = 128;

// Compares as many bytes as magic has characters, without a terminator, so p must have at least
// that many readable: 8 for "PRIVHEAD", 4 for "VMDB".
bool magicAt(const uint8_t* p, const char* magic) { return std::memcmp(p, magic, std::strlen(magic)) == 0; }

// The byte offset of a block; false when it is negative or does not fit.
bool blockOffset(int64_t block, int64_t blockSize, int64_t& offset) {
  // The sign test comes first, so offset is left untouched for a negative block. With 512-byte
  // blocks, block 2^54 would give 2^63, one more than int64_t holds, and the answer is false.
  return block >= 0 && !__builtin_mul_overflow(block, blockSize, &offset);
}

// A disk that is a window on another (a partition) claims its blocks from a
// table on the medium: they must lie inside every disk below it.
bool insideParents(TDisk* disk, std::string& problem) {
  int64_t first = 0;
  const int64_t count = disk->getBlockCount();
  // Walks up the chain while first grows into the start block as seen from each parent. Example:
  // 1000 blocks at base 63 of a partition that itself starts at 2048 give the end 1063 to compare
  // with the partition, then 2048 + 63 + 1000 = 3111 to compare with the disk. A disk that is its
  // own parent ends the walk, which would otherwise never stop.
  for (TDisk* d = disk; d->parentDisk && d->parentDisk != d; d = d->parentDisk) {
    int64_t end = 0;
    if (d->parentBaseBlock < 0 || __builtin_add_overflow(first, d->parentBaseBlock, &first) ||
        __builtin_add_overflow(first, count, &end) || end > d->parentDisk->getBlockCount()) {
      problem = Format("its %d blocks from block %d lie past the end of \"%s\" (%d blocks)", count,
                       d->parentBaseBlock, d->parentDisk->getName(), d->parentDisk->getBlockCount());
      return false;
    }
  }
  return true;
}

}  // namespace

// Judges the decoded header before its fields are used. The block total is read from the medium,
// so one above the limit is refused; a total equal to the limit passes.
bool checkPrivHead(const TPrivHead& head) {
  if (head.magic != "PRIVHEAD") {
    LogFmt(TLogLevel::ERROR, "checkPrivHead: wrong magic");
    return false;
  }
  if (head.totalSizeBlks > kMaxPrivHeadTotalSizeBlks) {
    LogFmt(TLogLevel::ERROR, "checkPrivHead: totalSizeBlks > 16MB (%d > %d)", head.totalSizeBlks,
           kMaxPrivHeadTotalSizeBlks);
    return false;
  }
  return true;
}

TLDM::TLDM(TDisk* disk) : TBaseObject("TLDM"), disk_(disk) {
  volumes.reserve(16);
  components.reserve(16);
  partitions.reserve(16);
  disks.reserve(16);
}

TLDM::~TLDM() = default;

// Can be called again: the result and the four lists are emptied first, so records never pile up
// from two runs. When parseDatabase() throws, found_ stays false, the closing log line is still
// written and the exception goes on to the caller. The lists may hold records even when the answer
// is false.
bool TLDM::parse() {
  found_ = false;
  volumes.clear();
  components.clear();
  partitions.clear();
  disks.clear();
  const std::string diskName = disk_ ? disk_->getName() : std::string();
  try {
    found_ = parseDatabase();
  } catch (...) {
    logFmt(TLogLevel::INFO, "LDM parsing on \"%s\" - done. Result=%d", diskName, 0);
    throw;
  }
  logFmt(TLogLevel::INFO, "LDM parsing on \"%s\" - done. Result=%d", diskName, found_ ? 1 : 0);
  return found_;
}

// Runs from header to records and gives up at the first step that fails. Each position or size
// taken from the medium for the window is checked before it is used to read or to allocate.
bool TLDM::parseDatabase() {
  if (!disk_) {
    logFmt(TLogLevel::ERROR, "disk=nil!");
    return false;
  }
  const int64_t blockCount = disk_->getBlockCount();
  if (blockCount <= 0) {
    logFmt(TLogLevel::ERROR, "disk.blockCount=0! (disk.name=%s)", disk_->getName());
    return false;
  }
  std::string problem;
  if (!insideParents(disk_, problem)) {
    logFmt(TLogLevel::ERROR, "LDM on \"%s\" refused: %s", disk_->getName(), problem);
    return false;
  }
  const int64_t bs = disk_->getBlockSize();
  const int64_t lastBlock = blockCount - 1;
  int64_t privHeadOfs = 0;
  if (!blockOffset(lastBlock, bs, privHeadOfs)) {
    logFmt(TLogLevel::ERROR, "LDM on \"%s\" refused: block %d lies past any byte offset", disk_->getName(), lastBlock);
    return false;
  }
  if (!disk_->read(privHeadOfs, static_cast<int64_t>(kPrivHeadSize), rawPrivHead_.data())) {
    logFmt(TLogLevel::ERROR, "disk read error at block=%d (read WinLDM PRIVHEAD)", lastBlock);
    return false;
  }
  // A disk without this magic is not an error, merely one with no LDM header in its last block, so
  // the answer is false with no error logged.
  if (!magicAt(rawPrivHead_.data(), "PRIVHEAD")) return false;

  logFmt(TLogLevel::INFO, "LDM PRIVHEAD magic found on \"%s\" blk=%d", disk_->getName(), lastBlock);
  privHead_ = decodePrivHead(rawPrivHead_.data());
  const TPrivHead& ph = privHead_;
  if (!checkPrivHead(ph)) return false;

  logFmt(TLogLevel::INFO, "privhead");
  logFmt(TLogLevel::INFO, "time: %s", UnixTimeToLocalStr(FileTimeToUnixTime(ph.time)));
  logFmt(TLogLevel::INFO, "diskID_GUID: %s", ph.diskID_GUID);
  logFmt(TLogLevel::INFO, "hostID_GUID: %s", ph.hostID_GUID);
  logFmt(TLogLevel::INFO, "diskGroupID_GUID: %s", ph.diskGroupID_GUID);
  logFmt(TLogLevel::INFO, "diskGroupName: %s", ph.diskGroupName);
  logFmt(TLogLevel::INFO, "diskStartBlk=%d, diskSizeBlks=%d, configStartBlk=%d, totalSizeBlks=%d", ph.diskStartBlk,
         ph.diskSizeBlks, ph.configStartBlk, ph.totalSizeBlks);
  logFmt(TLogLevel::INFO, "numOfTocs=%d, tocSize=%d, numOfConfigs=%d, numOfLogs=%d", ph.numOfTocs, ph.tocSize,
         ph.numOfConfigs, ph.numOfLogs);
  logFmt(TLogLevel::INFO, "configSizeBlks=%d, logSize=%d, diskSignature=%x", ph.configSizeBlks, ph.logSize,
         ph.diskSignature);
  logFmt(TLogLevel::INFO, "diskSet_GUID: %s", GUIDToString(ph.diskSet_GUID));
  logFmt(TLogLevel::INFO, "diskSet_GUID_copy: %s", GUIDToString(ph.diskSet_GUID_copy));

  // The window: the database area and the 128 blocks before it. Its size
  // comes from the medium, so it is bounded before anything is reserved.
  if (ph.configSizeBlks > static_cast<uint64_t>(kMaxLdmWindowBytes / bs - kWindowLead)) {
    logFmt(TLogLevel::ERROR, "LDM database of %d blocks refused: the window would exceed %d bytes", ph.configSizeBlks,
           kMaxLdmWindowBytes);
    return false;
  }
  const int64_t windowBytes = (static_cast<int64_t>(ph.configSizeBlks) + kWindowLead) * bs;
  int64_t first = 0;
  // Example with 512-byte blocks, configStartBlk 1000 and configSizeBlks 2048: the window starts
  // at block 872 and spans 2176 blocks. A database at block 128 or lower has fewer blocks before
  // it, so the window starts at 0. A start past the end of the disk sets first to blockCount,
  // which makes count 0 and is refused below.
  if (ph.configStartBlk > static_cast<uint64_t>(kWindowLead)) {
    first = ph.configStartBlk >= static_cast<uint64_t>(blockCount) ? blockCount
                                                                     : static_cast<int64_t>(ph.configStartBlk) - kWindowLead;
  }
  // Cut at the end of the disk, so a database area that claims more blocks than remain gives a
  // shorter window rather than a failing read.
  const int64_t count = std::min(windowBytes / bs, blockCount - first);
  // count * bs is at most windowBytes; the start is the product to check.
  const int64_t size = count * bs;
  int64_t firstOfs = 0;
  if (count <= 0 || !blockOffset(first, bs, firstOfs)) {
    logFmt(TLogLevel::ERROR, "disk read error at block=%d (%d bytes) read WinLDM VMDB (ph.configStartBlk=%d, cfgSize=%d)",
           first, int64_t{0}, ph.configStartBlk, windowBytes);
    return false;
  }
  std::vector<uint8_t> window(static_cast<size_t>(size));
  if (!disk_->read(firstOfs, size, window.data())) {
    logFmt(TLogLevel::ERROR, "disk read error at block=%d (%d bytes) read WinLDM VMDB (ph.configStartBlk=%d, cfgSize=%d)",
           first, size, ph.configStartBlk, windowBytes);
    return false;
  }

  int64_t vmdbOfs = -1;
  // Looks only at block boundaries and takes the first match. The bound demands room for a whole
  // VMDB, so the decoder below never reads past the window.
  for (int64_t ofs = 0; ofs + static_cast<int64_t>(kVmdbSize) <= size; ofs += bs) {
    if (magicAt(window.data() + ofs, "VMDB")) {
      vmdbOfs = ofs;
      break;
    }
  }
  if (vmdbOfs < 0) {
    logFmt(TLogLevel::ERROR, "No VMDB found");
    return false;
  }
  const TVmdb vmdb = decodeVmdb(window.data() + vmdbOfs);
  logFmt(TLogLevel::INFO, "VMDB: blk=%d, OFS_VBLK=%d, DISKGROUPNAME=%s, DISKGROUPID_GUID=%s", first + vmdbOfs / bs,
         vmdb.OFS_VBLK, vmdb.DISKGROUPNAME, vmdb.DISKGROUPID_GUID);
  logFmt(TLogLevel::DEBUG, "VMDB: com_vol_vblks=%d, com_comp_vblks=%d, com_part_vblks=%d, , com_disk_vblks=%d",
         vmdb.com_vol_vblks, vmdb.com_comp_vblks, vmdb.com_part_vblks, vmdb.com_disk_vblks);
  logFmt(TLogLevel::DEBUG, "VMDB: pend_vol_vblks=%d, pend_comp_vblks=%d, pend_part_vblks=%d, , pend_disk_vblks=%d",
         vmdb.pend_vol_vblks, vmdb.pend_comp_vblks, vmdb.pend_part_vblks, vmdb.pend_disk_vblks);

  int64_t parseErrors = 0;
  int64_t processed = 0;
  int64_t skipped = 0;
  // The walk stays inside the window: at most one record per 128 bytes of it.
  for (int64_t ofs = vmdbOfs + vmdb.OFS_VBLK; ofs + static_cast<int64_t>(kVblkSize) <= size;
       ofs += static_cast<int64_t>(kVblkSize)) {
    const uint8_t* block = window.data() + ofs;
    // The first slot without the magic ends the table; records behind such a gap are not seen.
    if (!magicAt(block, "VBLK")) break;
    const TVblkHeader h = decodeVblkHeader(block);
    ++processed;
    TVblkResult result = TVblkResult::kept;
    switch (h.kind) {
      case vkVolume: {
        auto rec = std::make_unique<TVolInfo>();
        result = parseVolumeRecord(block, *rec);
        // Only a dropped record is thrown away and counted as an error; a record with any other
        // result is stored. The other three kinds follow the same rule.
        if (result != TVblkResult::dropped) volumes.push_back(std::move(rec));
        break;
      }
      case vkComponent: {
        auto rec = std::make_unique<TCompInfo>();
        result = parseComponentRecord(block, *rec);
        if (result != TVblkResult::dropped) components.push_back(std::move(rec));
        break;
      }
      case vkPartition: {
        auto rec = std::make_unique<TPartInfo>();
        result = parsePartitionRecord(block, *rec);
        if (result != TVblkResult::dropped) partitions.push_back(std::move(rec));
        break;
      }
      case vkDisk: {
        auto rec = std::make_unique<TDiskInfo>();
        result = parseDiskRecord(block, *rec);
        if (result != TVblkResult::dropped) disks.push_back(std::move(rec));
        break;
      }
      default:
        logFmt(TLogLevel::DEBUG, "Skipping VBLK no %d, type=0x%2x; vblksProcessed=%d", h.recordNo, h.kind, processed);
        ++skipped;
        // Continues the for loop, not the switch, so an unknown kind moves on to the next record
        // without counting as a parse error.
        continue;
    }
    if (result == TVblkResult::dropped) {
      ++parseErrors;
      logFmt(TLogLevel::ERROR,
             "Error parsing VBLK no %d, type=0x%2x; vblksProcessed=%d, vblksSkipped=%d, vblksParseError=%d", h.recordNo,
             h.kind, processed, skipped, parseErrors);
    }
  }
  logFmt(TLogLevel::INFO,
         "vblksProcessed=%d; vblksSkipped=%d; vblksParseError=%d; VolInfos=%d, CompInfos=%d, PartInfos=%d, DiskInfos=%d",
         processed, skipped, parseErrors, volumes.size(), components.size(), partitions.size(), disks.size());
  if (!volumes.empty()) logTree();

  // One dropped record is enough to fail the whole parse, since a volume tree with a hole in it
  // could describe a wrong layout. A database without volumes fails too.
  const bool ok = parseErrors == 0 && !volumes.empty();
  if (ok) disk_->setFlags(disk_->getFlags() | dfLDM);
  return ok;
}

// Joins the lists by id: a component's parentId names its volume, a partition's parentId its
// component, and its diskId a disk record. Records whose parent is not in the lists do not appear.
void TLDM::logTree() {
  for (const auto& vol : volumes) {
    logFmt(TLogLevel::INFO, "vol=%s, id=%d, numOfChildren=%d", vol->name, vol->id, vol->numOfChildren);
    for (const auto& comp : components) {
      if (comp->parentId != vol->id) continue;
      logFmt(TLogLevel::INFO, "  comp=%s, id=%d, active=%d, type=%s, numOfChildren=%d", comp->name, comp->id,
             comp->active ? 1 : 0, getComponentTypeName(comp->type), comp->numOfChildren);
      for (const auto& part : partitions) {
        if (part->parentId != comp->id) continue;
        logFmt(TLogLevel::INFO, "    part=%s, id=%d, compIdx=%d, startBlk=%d, blkSize=%d, volumeOfs=%d", part->name,
               part->id, part->compIdx, part->startBlk, part->blkSize, part->volumeOfs);
        for (const auto& d : disks) {
          if (d->id != part->diskId) continue;
          logFmt(TLogLevel::INFO, "      disk=%s, id=%d, GUID=%s", d->name, d->id, GUIDToString(d->GUID));
        }
      }
    }
  }
}

// Looks for the block where the volume's contents begin by trying a few distances from startBlk
// and taking the first block that ends its first 512 bytes with the boot signature 55 AA. The
// answer 0 means either a match at startBlk or no match at all. The buffer must hold one whole
// block of the disk, as each read overwrites it.
int64_t TLDM::findStartOffset(TDisk* disk, int64_t startBlk, std::vector<uint8_t>& block) {
  const int64_t bs = disk->getBlockSize();
  // The last entry is 1 MiB in blocks: 2048 for 512-byte blocks, the same as the third entry, but
  // 256 for 4096-byte blocks.
  const int64_t offsets[] = {0, 63, 2048, 1048576 / bs};
  if (block.size() < 512) return 0;
  for (const int64_t d : offsets) {
    // Subtracting from the block count avoids overflow in startBlk + d. On a disk of 2000 blocks
    // the distance 2048 gives a limit of -49, so it is skipped for every start.
    if (startBlk > disk->getBlockCount() - 1 - d) continue;
    if (!disk->readBlocks(startBlk + d, 1, block.data())) continue;
    if (block[510] == 0x55 && block[511] == 0xAA) return d;
  }
  return 0;
}

// Adds a partition for each volume made of one component with one extent on this disk; volumes
// with more children are only logged. The disk must be the one parse() read, because its GUID is
// taken from that private header. Without a usable GUID the tree is logged but nothing is added.
void TLDM::createPartitions(TDisk* disk) {
  if (!disk) return;
  std::vector<uint8_t> block(disk->getBlockSize());
  logFmt(TLogLevel::INFO, "LDM id=%s, mountpoint=%s", disk->getID(), disk->getMountPoint());
  if (!disk->open(false)) {
    logFmt(TLogLevel::ERROR, "createPartitions - cannot open %s", disk->getName());
    return;
  }
  // Only the volumes on this very disk: the database describes the whole group.
  TGUID thisDisk{};
  const bool haveGUID = StringToGUID(privHead_.diskID_GUID, thisDisk);
  if (!haveGUID) logFmt(TLogLevel::ERROR, "createPartitions - no disk GUID in the private header: %s", privHead_.diskID_GUID);
  try {
    for (const auto& vol : volumes) {
      logFmt(TLogLevel::INFO, "vol=%s, id=%d, numOfChildren=%d", vol->name, vol->id, vol->numOfChildren);
      if (vol->numOfChildren != 1) continue;
      for (const auto& comp : components) {
        if (comp->parentId != vol->id) continue;
        logFmt(TLogLevel::INFO, "  comp=%s, id=%d, active=%d, type=%s, numOfChildren=%d", comp->name, comp->id,
               comp->active ? 1 : 0, getComponentTypeName(comp->type), comp->numOfChildren);
        if (comp->numOfChildren != 1) continue;
        for (const auto& part : partitions) {
          if (part->parentId != comp->id) continue;
          logFmt(TLogLevel::INFO, "    part=%s, id=%d, compIdx=%d, startBlk=%d, blkSize=%d, volumeOfs=%d", part->name,
                 part->id, part->compIdx, part->startBlk, part->blkSize, part->volumeOfs);
          for (const auto& d : disks) {
            if (d->id != part->diskId) continue;
            logFmt(TLogLevel::INFO, "      disk=%s, id=%d, GUID=%s", d->name, d->id, GUIDToString(d->GUID));
            if (!haveGUID || d->GUID != thisDisk) {
              logFmt(TLogLevel::INFO, "      volume %s lies on another disk of the group", vol->name);
              continue;
            }
            if (part->startBlk < 0 || part->blkSize <= 0 || part->startBlk >= disk->getBlockCount()) {
              logFmt(TLogLevel::ERROR, "      volume %s: extent startBlk=%d, blkSize=%d outside the disk", vol->name,
                     part->startBlk, part->blkSize);
              continue;
            }
            const int64_t first = part->startBlk + findStartOffset(disk, part->startBlk, block);
            int64_t last = 0;
            // The last block is inclusive: an extent of 1000 blocks whose contents start at 2048
            // ends at 3047. blkSize is at least 1 here, so the subtraction cannot wrap.
            if (__builtin_add_overflow(first, part->blkSize - 1, &last)) {
              logFmt(TLogLevel::ERROR, "      volume %s: extent size %d too large", vol->name, part->blkSize);
              continue;
            }
            auto p = std::make_unique<TPartition>(Format("%s (%s)", vol->name, vol->volumeType), disk, first, last);
            p->setFlags(p->getFlags() | dfLDMpart);
            // Ownership moves to the disk, so p is empty afterwards.
            disk->addPartition(std::move(p));
          }
        }
      }
    }
  } catch (...) {
    // Balances the open() above when reading a block or adding a partition throws; the normal path
    // closes after the loop.
    disk->close();
    throw;
  }
  disk->close();
}

}  // namespace vantrel
