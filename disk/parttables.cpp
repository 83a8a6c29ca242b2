#include "disk/parttables.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

#include "foundation/bytes.h"

namespace vantrel {

namespace {

constexpr int64_t kInt64Max = std::numeric_limits<int64_t>::max();

// A zero-terminated text inside a field of n bytes.
std::string fieldText(const uint8_t* p, size_t n) {
  const void* zero = std::memchr(p, 0, n);
  const size_t len = zero ? static_cast<size_t>(static_cast<const uint8_t*>(zero) - p) : n;
  return std::string(reinterpret_cast<const char*>(p), len);
}

TGUID guidOf(const char* text) {
  TGUID g{};
  StringToGUID(text, g);
  return g;
}

struct TGptType {
  TGUID guid;
  TPartitionType type;
};

const std::vector<TGptType>& gptTypes() {
  static const std::vector<TGptType> types = {
      {guidOf("52414944-0000-11AA-AA11-00306543ECAC"), TPartitionType::Apple_RAID},
      {guidOf("48465300-0000-11AA-AA11-00306543ECAC"), TPartitionType::Apple_HFS},
      {guidOf("A19D880F-05FC-4D3B-A006-743F0F84911E"), TPartitionType::Linux_RAID},
      {guidOf("0657FD6D-A4AB-43C4-84E5-0933C84B4F4F"), TPartitionType::Linux_Swap},
      {guidOf("E6D6D379-F507-44C2-A23C-238F2A3DF928"), TPartitionType::Linux_LVM},
      {guidOf("E3C9E316-0B5C-4DB8-817D-F92DF00215AE"), TPartitionType::Win_Reserved},
      {guidOf("EBD0A0A2-B9E5-4433-87C0-68B6B72699C7"), TPartitionType::Win_Basic_Data},
      {guidOf("5808C8AA-7E8F-42E0-85D2-E1E90434CFB3"), TPartitionType::Win_LVM_Meta},
      {guidOf("AF9B60A0-1431-4F62-BC68-3311714A69AD"), TPartitionType::Win_LVM_Data},
  };
  return types;
}

const char* typeName(TPartitionType type) { return PartitionTypeNames[static_cast<size_t>(type)]; }

bool isExtended(uint8_t systemId) { return systemId == 0x05 || systemId == 0x0F || systemId == 0x85; }

}  // namespace

TPartitionType gptPartitionType(const TGUID& typeGuid) {
  for (const auto& t : gptTypes())
    if (t.guid == typeGuid) return t.type;
  return TPartitionType::Unknown;
}

TPartitionType mbrPartitionType(uint8_t systemId) {
  switch (systemId) {
    case 0x01:
    case 0x04:
    case 0x06:
    case 0x0B:
    case 0x0C:
    case 0x0E:
      return TPartitionType::FAT;
    case 0x07:
      return TPartitionType::NTFS;
    case 0x42:
      return TPartitionType::Win_LVM_Data;
    case 0x82:
      return TPartitionType::Linux_Swap;
    case 0x83:
      return TPartitionType::Linux_Data;
    case 0xAF:
      return TPartitionType::Apple_HFS;
    default:
      return TPartitionType::Unknown;
  }
}

TPartitionType irixPartitionType(uint32_t irixType) {
  switch (irixType) {
    case 4:
      return TPartitionType::SGI_BSD42;
    case 5:
      return TPartitionType::SGI_SysV;
    case 7:
      return TPartitionType::SGI_EFS;
    case 10:
      return TPartitionType::SGI_XFS;
    case 11:
      return TPartitionType::SGI_XFSLog;
    case 12:
      return TPartitionType::SGI_XLV;
    default:
      return TPartitionType::Other;
  }
}

// --- life cycle ---------------------------------------------------------------

TPartitionTableParser::TPartitionTableParser()
    : TBaseObject("TPartitionTableParser"), ldmReader(std::make_unique<TLDM>(nullptr)) {}

TPartitionTableParser::~TPartitionTableParser() = default;

std::unique_ptr<TPartition> TPartitionTableParser::newPartition(TDisk* disk, int64_t first, int64_t last) {
  if (partitionCounter >= kMaxTablePartitions) {
    if (!capLogged_)
      logFmt(TLogLevel::ERROR, "partition limit of %d reached - further table entries ignored", kMaxTablePartitions);
    capLogged_ = true;
    return nullptr;
  }
  return std::make_unique<TPartition>(Format("Part%.2d", partitionCounter), disk->getBaseDisk(), first, last);
}

void TPartitionTableParser::listPartition(std::unique_ptr<TPartition> partition) {
  partitionList.push_back(std::move(partition));
  ++partitionCounter;
}

void TPartitionTableParser::runLDM(TDisk* disk) {
  ldmReader->bind(disk);
  try {
    ldmReader->parse();
  } catch (...) {
    ldmReader->bind(nullptr);
    throw;
  }
  // The disk read here may not outlive the parse (a partition that the disk
  // refuses, a cache of one scan); the records and the result stay.
  ldmReader->bind(nullptr);
}

// --- entry point --------------------------------------------------------------

bool TPartitionTableParser::parsePartitionTable(TDisk* disk) {
  if (!disk) return false;
  logFmt(TLogLevel::INFO, "parsePartitionTable - %s", disk->getName());
  if (!disk->open(false)) {
    logFmt(TLogLevel::ERROR, "disk open error while reading partition table");
    return false;
  }
  partitionCounter = 0;
  visitedMBRBlocks_.clear();
  mbrScale_ = 1;
  capLogged_ = false;
  try {
    if (!parseGUIDPartitionMap(disk) && !parseApplePartitionMap(disk)) {
      if (parseMBRPartitionTable(disk, 0, 0, 0))
        runLDM(disk);
      else
        parseIrixPartitionMap(disk);
    }
  } catch (...) {
    logFmt(TLogLevel::INFO, "parserPartitionTable - closing disk");
    disk->close();
    throw;
  }
  logFmt(TLogLevel::INFO, "parserPartitionTable - closing disk");
  disk->close();
  logFmt(TLogLevel::INFO, "parserPartitionTable - done");
  return true;
}

// --- GPT ----------------------------------------------------------------------

namespace {

constexpr int64_t kSmallSector = 512;
constexpr int64_t kLargeSector = 4096;
constexpr uint8_t kProtectiveType = 0xEE;

// The disk blocks of count table sectors from first: false when the start
// is no block boundary. An end inside a block ends before that block.
bool sectorsToBlocks(int64_t first, int64_t count, int64_t sector, int64_t bs, int64_t& firstBlock,
                     int64_t& lastBlock) {
  if (first * sector % bs != 0) return false;
  firstBlock = first * sector / bs;
  lastBlock = (first + count) * sector / bs - 1;
  return lastBlock >= firstBlock;
}

// What block 0 holds when it is an MBR (the 55 AA mark): whether an entry is
// a GPT's protective one, and whether an entry lists a partition.
struct MbrSummary {
  bool protective = false;
  bool listsPartitions = false;
  // The first sectors of the partitions the MBR lists.
  std::vector<uint32_t> starts;
};

MbrSummary readMbrSummary(TDisk* disk) {
  MbrSummary m;
  uint8_t mbr[512] = {};
  if (!disk->read(0, sizeof mbr, mbr) || mbr[510] != 0x55 || mbr[511] != 0xAA) return m;
  for (int i = 0; i < 4; ++i) {
    const uint8_t* e = mbr + 446 + 16 * i;
    m.protective = m.protective || e[4] == kProtectiveType;
    if (e[4] != 0 && Get32(e + 12) != 0) {
      m.listsPartitions = true;
      m.starts.push_back(Get32(e + 8));
    }
  }
  return m;
}

// Whether block 0 is an MBR with a GPT's protective entry.
bool hasProtectiveEntry(TDisk* disk) { return readMbrSummary(disk).protective; }

// Whether block 0 is an MBR that lists partitions and no protective entry:
// its GPT header is stale (left by an earlier table) when it lists nothing,
// and the MBR is the table in use, as the kernel, sfdisk and mmls read it.
bool mbrListsPartitionsWithoutProtectiveEntry(TDisk* disk) {
  const MbrSummary m = readMbrSummary(disk);
  return !m.protective && m.listsPartitions;
}

// The first sector of a partition that an MBR without a protective entry
// lists and the GPT does not (gptStarts: the first LBAs of the GPT's
// entries), or -1. Such an MBR was written after the GPT: a stick that held
// a hybrid installer image and was partitioned again keeps the image's GPT
// header, and the kernel, sfdisk and mmls read the MBR. The MBR of a hybrid
// image (isohybrid) lists partitions of its own GPT, and that GPT is read.
int64_t mbrStartOutsideGpt(TDisk* disk, const std::vector<uint64_t>& gptStarts) {
  const MbrSummary m = readMbrSummary(disk);
  if (m.protective) return -1;
  for (const uint32_t start : m.starts)
    if (std::find(gptStarts.begin(), gptStarts.end(), start) == gptStarts.end()) return start;
  return -1;
}

}  // namespace

bool TPartitionTableParser::parseGUIDPartitionMap(TDisk* disk) {
  logFmt(TLogLevel::INFO, "parseGUIDPartitionMap on \"%s\"", disk->getName());
  const int64_t bs = disk->getBlockSize();
  uint8_t header[96] = {};
  if (!disk->read(bs, sizeof header, header)) {
    logFmt(TLogLevel::ERROR, "parseGUIDPartitionTable - error reading block 1");
    return false;
  }
  // The table's LBAs count sectors of the disk that wrote it. An image file
  // is read in blocks of 512 bytes, but the image of a disk of 4 KiB logical
  // sectors keeps its header at byte 4096; a hybrid ISO image (blocks of 2048
  // bytes) keeps one written for 512-byte sectors at byte 512. Other sizes
  // are tried behind a protective entry.
  int64_t sector = bs;
  if (std::memcmp(header, "EFI PART", 8) != 0 && hasProtectiveEntry(disk)) {
    for (const int64_t other : {kSmallSector, kLargeSector}) {
      if (other == bs || !disk->read(other, sizeof header, header) || std::memcmp(header, "EFI PART", 8) != 0) continue;
      sector = other;
      logFmt(TLogLevel::INFO, "parseGUIDPartitionMap - header of %d-byte sectors on a disk of %d-byte blocks", sector,
             bs);
      break;
    }
  }
  if (std::memcmp(header, "EFI PART", 8) != 0) {
    logFmt(TLogLevel::INFO, "parseGUIDPartitionMap - no header");
    return false;
  }
  const uint64_t entryLBA = Get64(header + 72);
  uint32_t entryCount = Get32(header + 80);
  const uint32_t entrySize = Get32(header + 84);
  // Entries are at least 128 bytes, and their size is a multiple of 8: any
  // other size would walk the entries out of step.
  if (entrySize < 128 || entrySize % 8 != 0) {
    logFmt(TLogLevel::ERROR, "parseGUIDPartitionMap - invalid entry size %d", entrySize);
    return false;
  }
  TGUID diskGuid;
  std::memcpy(diskGuid.data(), header + 56, diskGuid.size());
  disk->setGUID(diskGuid);
  logFmt(TLogLevel::INFO, "Physical disk GUID=%s", GUIDToString(diskGuid));
  tableRanges.addRange(disk, 0, 0);

  logFmt(TLogLevel::INFO, "parseGUIDPartitionMap - entryCount=%d", entryCount);
  if (entryCount > kMaxGPTEntries) {
    logFmt(TLogLevel::WARNING, "parseGUIDPartitionMap - entryCount > %d. Corrected to %d.", kMaxGPTEntries,
           kMaxGPTEntries);
    entryCount = kMaxGPTEntries;
  }
  if (entryCount == 0) {
    logFmt(TLogLevel::INFO, "parseGUIDPartitionMap - entries ofs=%d (lba=%d, hdr_entsz=%d)", entryLBA * sector,
           entryLBA, entrySize);
    return !gptEmptyBesideMBR(disk);
  }
  if (entryLBA >= static_cast<uint64_t>(disk->getSize() / sector)) {
    logFmt(TLogLevel::ERROR, "parseGUIDPartitionTable - entries at lba=%d lie outside the disk", entryLBA);
    return false;
  }
  int64_t ofs = static_cast<int64_t>(entryLBA) * sector;
  logFmt(TLogLevel::INFO, "parseGUIDPartitionMap - entries ofs=%d (lba=%d, hdr_entsz=%d)", ofs, entryLBA, entrySize);
  disk->setFlags(disk->getFlags() | dfGUID);

  const size_t listedBefore = partitionList.size();
  const int32_t counterBefore = partitionCounter;
  std::vector<uint64_t> gptStarts;
  // Dynamic-disk metadata partitions are read once the GPT is known to be the table in use.
  std::vector<TPartition*> ldmMetas;
  for (uint32_t i = 0; i < entryCount; ++i, ofs += entrySize) {
    uint8_t entry[128] = {};
    if (!disk->read(ofs, sizeof entry, entry)) {
      logFmt(TLogLevel::ERROR, "parseGUIDPartitionTable - error reading at ofs %d", ofs);
      for (TPartition* meta : ldmMetas) runLDM(meta);
      return false;
    }
    tableRanges.addRange(disk, ofs / bs, ofs / bs);
    logFmt(TLogLevel::DEBUG, "parseGUIDPartitionTable - entry at lba=%d", ofs / bs);
    TGUID typeGuid;
    std::memcpy(typeGuid.data(), entry, typeGuid.size());
    if (typeGuid == TGUID{}) continue;
    const uint64_t first = Get64(entry + 32);
    const uint64_t last = Get64(entry + 40);
    gptStarts.push_back(first);
    logFmt(TLogLevel::INFO, "LBA_start->LBA_end: %d -> %d - GUID: %s", first, last, GUIDToString(typeGuid));
    // Blocks of another size go through byte counts, which must not overflow.
    const uint64_t lastAllowed = sector == bs ? static_cast<uint64_t>(kInt64Max) : kInt64Max / sector - 1;
    if (last < first || last > lastAllowed) {
      logFmt(TLogLevel::WARNING, "parseGUIDPartitionMap - entry %d dropped: LBA_end %d before LBA_start %d", i, last,
             first);
      continue;
    }
    auto firstBlock = static_cast<int64_t>(first);
    auto lastBlock = static_cast<int64_t>(last);
    if (sector != bs && !sectorsToBlocks(firstBlock, lastBlock + 1 - firstBlock, sector, bs, firstBlock, lastBlock)) {
      logFmt(TLogLevel::INFO, "parseGUIDPartitionMap - entry %d skipped: LBA_start %d is no %d-byte block", i, first,
             bs);
      continue;
    }
    auto p = newPartition(disk, firstBlock, lastBlock);
    if (!p) break;
    p->setFlags(p->getFlags() | dfGUIDpart);
    p->partitionType = gptPartitionType(typeGuid);
    p->setName(p->getName() + Format(" (%s)", typeName(p->partitionType)));
    p->tableEntryBlock = ofs / bs;
    p->tableEntryOfs = ofs;
    p->setGUID(typeGuid);
    if (p->partitionType == TPartitionType::Win_LVM_Meta) ldmMetas.push_back(p.get());
    listPartition(std::move(p));
  }
  if (partitionList.size() == listedBefore && gptEmptyBesideMBR(disk)) return false;
  if (const int64_t start = mbrStartOutsideGpt(disk, gptStarts); start >= 0) {
    logFmt(TLogLevel::INFO,
           "parseGUIDPartitionMap - the MBR lists a partition at sector %d that the GPT does not, without a "
           "protective entry: the GPT is left from an earlier table and the MBR is read",
           start);
    partitionList.resize(listedBefore);
    partitionCounter = counterBefore;
    disk->setFlags(disk->getFlags() & ~dfGUID);
    return false;
  }
  for (TPartition* meta : ldmMetas) runLDM(meta);
  logFmt(TLogLevel::INFO, "parseGUIDPartitionMap on \"%s\" - done. Partitions.count=%d", disk->getName(),
         partitionList.size());
  return true;
}

bool TPartitionTableParser::gptEmptyBesideMBR(TDisk* disk) {
  if (!mbrListsPartitionsWithoutProtectiveEntry(disk)) return false;
  logFmt(TLogLevel::INFO, "parseGUIDPartitionMap - the GPT lists nothing and the MBR lists partitions without a "
                          "protective entry: the MBR is read");
  disk->setFlags(disk->getFlags() & ~dfGUID);
  return true;
}

// --- Apple partition map ------------------------------------------------------

bool TPartitionTableParser::parseApplePartitionMap(TDisk* disk) {
  logFmt(TLogLevel::INFO, "parseApplePartitionMap on \"%s\"", disk->getName());
  const int64_t bs = disk->getBlockSize();
  uint8_t block[512] = {};
  if (!disk->read(0, sizeof block, block)) {
    logFmt(TLogLevel::ERROR, "parseApplePartitionMap - error reading block 0");
    return false;
  }
  const uint16_t signature = GetBe16(block);
  if (signature != 0x4552) {
    logFmt(TLogLevel::DEBUG, "parseApplePartitionMap - no partition map (%04X)", signature);
    return false;
  }
  // The map counts in its own block size, which need not be the disk's: an
  // isohybrid image keeps 512-byte entries on a disk of 2048-byte blocks.
  int64_t sbBlkSize = GetBe16(block + 2);
  if (sbBlkSize < 512 || sbBlkSize % 512 != 0) {
    logFmt(TLogLevel::WARNING, "parseApplePartitionMap - block size %d taken as 512", sbBlkSize);
    sbBlkSize = 512;
  }
  tableRanges.addRange(disk, 0, 0);
  logFmt(TLogLevel::DEBUG, "-----------Scanning Apple Partition Map------------");
  uint32_t mapblocks = 0;
  int invalid = 0;
  int64_t b = 1;
  do {
    const int64_t ofs = b * sbBlkSize;
    std::memset(block, 0, sizeof block);
    if (!disk->read(ofs, sizeof block, block)) {
      logFmt(TLogLevel::ERROR, "parseApplePartitionMap - error reading block %d\\n", b);
      return false;
    }
    const uint16_t sig = GetBe16(block);
    if (sig == 0x504D) {
      // The map counts in its own block size; the ranges are blocks of the disk.
      tableRanges.addRange(disk, ofs / bs, (ofs + 511) / bs);
      if (mapblocks == 0) {
        mapblocks = GetBe32(block + 4);
        if (mapblocks > kMaxAppleMapBlocks) {
          logFmt(TLogLevel::ERROR, "parseApplePartitionMap - %d map entries. Corrected to %d.", mapblocks,
                 kMaxAppleMapBlocks);
          mapblocks = kMaxAppleMapBlocks;
        }
      }
      invalid = 0;
      const std::string type = fieldText(block + 48, 32);
      // macOS types a case-sensitive HFS Plus (HFSX) volume Apple_HFSX.
      if (type == "Apple_HFS" || type == "Apple_HFSX" || type == "Apple_RAID") {
        const int64_t startByte = static_cast<int64_t>(GetBe32(block + 8)) * sbBlkSize;
        const int64_t bytes = static_cast<int64_t>(GetBe32(block + 12)) * sbBlkSize;
        if (bytes == 0 || startByte % bs != 0) {
          logFmt(TLogLevel::WARNING, "Apple map entry %d: partition at byte %d does not start on a disk block", b,
                 startByte);
          ++b;
          continue;
        }
        auto p = newPartition(disk, startByte / bs, (startByte + bytes) / bs - 1);
        if (!p) break;
        p->setName(MediaText(fieldText(block + 16, 32)));
        p->setFlags(p->getFlags() | dfAppleMapPart);
        disk->setFlags(disk->getFlags() | dfAppleMAP);
        p->partitionType = type == "Apple_RAID" ? TPartitionType::Apple_RAID : TPartitionType::Apple_HFS;
        p->setName(p->getName() + Format(" (%s)", typeName(p->partitionType)));
        p->tableEntryBlock = ofs / bs;
        p->tableEntryOfs = ofs;
        listPartition(std::move(p));
      }
    } else {
      logFmt(TLogLevel::ERROR, "invalid map entry signature (%04X)", sig);
      ++invalid;
    }
    ++b;
  } while (b <= mapblocks && invalid <= 10);
  logFmt(TLogLevel::INFO, "parseApplePartitionMap on \"%s\" - done. mapblocks=%d. Partitions.count=%d", disk->getName(),
         mapblocks, partitionList.size());
  return mapblocks != 0;
}

// --- MBR and extended boot records --------------------------------------------

namespace {

// The sector size a volume boot record declares (FAT and NTFS in the BIOS
// parameter block, exFAT as a shift); 0 when the sector is none.
int64_t declaredSectorSize(const uint8_t* s) {
  if (s[510] != 0x55 || s[511] != 0xAA) return 0;
  if (std::memcmp(s + 3, "EXFAT   ", 8) == 0) return s[108] >= 9 && s[108] <= 12 ? int64_t{1} << s[108] : 0;
  const int64_t size = Get16(s + 11);
  return size == 512 || size == 1024 || size == 2048 || size == 4096 ? size : 0;
}

// Whether an extended partition's entry counts 4 KiB sectors: no EBR lies
// where 512-byte sectors put it, one lies where 4 KiB sectors do, and a
// logical partition of it holds a volume that declares 4 KiB sectors (the
// disk's primary volumes may declare none, ext4 or XFS).
bool extendedOfLargeSectors(TDisk* disk, int64_t start, int64_t scale) {
  const int64_t bs = disk->getBlockSize();
  const int64_t blocks = disk->getBlockCount();
  uint8_t ebr[512] = {};
  if (start < blocks && disk->read(start * bs, sizeof ebr, ebr) && ebr[510] == 0x55 && ebr[511] == 0xAA) return false;
  if (start * scale >= blocks || !disk->read(start * scale * bs, sizeof ebr, ebr) || ebr[510] != 0x55 ||
      ebr[511] != 0xAA)
    return false;
  for (int i = 0; i < 4; ++i) {
    const uint8_t* e = ebr + 446 + 16 * i;
    if (e[4] == 0 || isExtended(e[4]) || Get32(e + 8) == 0 || Get32(e + 12) == 0) continue;
    const int64_t at = (start + Get32(e + 8)) * scale;
    uint8_t vbr[512] = {};
    if (at < blocks && disk->read(at * bs, sizeof vbr, vbr) && declaredSectorSize(vbr) == kLargeSector) return true;
  }
  return false;
}

}  // namespace

bool TPartitionTableParser::checkMBRPartitionTable(const uint8_t* sector, int64_t block, TLogLevel problemLevel) {
  for (int i = 0; i < 4; ++i) {
    const uint8_t* e = sector + 446 + 16 * i;
    if (e[4] == 0) continue;
    const uint8_t boot = e[0];
    // More than one active entry is no damage: sfdisk and fdisk mark as many
    // as asked, and the kernel and mmls read such a table. Only a flag other
    // than 0x00 or 0x80 tells a sector that is no table.
    if (boot & 0x7F) {
      logFmt(problemLevel, "invalid MBR partition table - invalid boot flag entry: %d", i);
      return false;
    }
    const int64_t start = block + Get32(e + 8);
    const int64_t count = Get32(e + 12);
    for (int j = 0; j < 4; ++j) {
      const uint8_t* o = sector + 446 + 16 * j;
      if (j == i || o[4] == 0) continue;
      // An EBR's link counts from the first EBR, its partition from the EBR
      // itself: the two cannot be compared here. A chain out of disk order
      // (fdisk makes one when a logical partition fills a gap before others)
      // has links that would seem to fall inside the partition.
      if (block != 0 && (isExtended(e[4]) || isExtended(o[4]))) continue;
      const int64_t other = block + Get32(o + 8);
      if (start <= other && other < start + count) {
        logFmt(problemLevel, "invalid MBR partition table - partition entries overlap: %d, %d", i, j);
        return false;
      }
    }
  }
  return true;
}

int64_t TPartitionTableParser::mbrBlocksPerSector(TDisk* disk, const uint8_t* mbr) {
  // The image of a disk of 4 KiB logical sectors (a 4Kn drive, many USB
  // enclosures) is read in blocks of 512 bytes, and nothing in its MBR tells
  // the sector size. Its volumes do: one that starts where 4 KiB sectors put
  // it and declares 4 KiB sectors, with no volume where 512-byte sectors
  // would put any, marks such a disk.
  const int64_t bs = disk->getBlockSize();
  if (bs != kSmallSector || disk->getDiskType() == TDiskType::CD_DVD) return 1;
  const int64_t scale = kLargeSector / kSmallSector;
  bool large = false;
  for (int i = 0; i < 4; ++i) {
    const uint8_t* e = mbr + 446 + 16 * i;
    const int64_t start = Get32(e + 8);
    if (e[4] == 0 || start == 0 || Get32(e + 12) == 0) continue;
    // Entries that 4 KiB sectors would put past the disk's end are of 512-byte sectors.
    if ((start + Get32(e + 12)) * scale > disk->getBlockCount()) return 1;
    if (isExtended(e[4])) {
      large = large || extendedOfLargeSectors(disk, start, scale);
      continue;
    }
    uint8_t vbr[512] = {};
    if (start < disk->getBlockCount() && disk->read(start * bs, sizeof vbr, vbr) && declaredSectorSize(vbr) != 0)
      return 1;
    if (start * scale < disk->getBlockCount() && disk->read(start * scale * bs, sizeof vbr, vbr) &&
        declaredSectorSize(vbr) == kLargeSector)
      large = true;
  }
  if (large)
    logFmt(TLogLevel::INFO, "parseMBRPartitionTable - the entries count sectors of %d bytes (a volume declares them)",
           kLargeSector);
  return large ? scale : 1;
}

bool TPartitionTableParser::parseMBRPartitionTable(TDisk* disk, uint16_t reclevel, int64_t block,
                                                   int64_t firstEbrBlock) {
  logFmt(TLogLevel::INFO, "parseMBRPartitionTable on \"%s\" (block=%d, firstEbrBlock=%d, reclevel=%d)", disk->getName(),
         block, firstEbrBlock, reclevel);
  if (reclevel > kMaxMBRRecursion) {
    logFmt(TLogLevel::ERROR, "error: max. recursion level reached while parsing MBR partition table");
    return false;
  }
  // A chain that comes back to a sector it has read would never end.
  if (!visitedMBRBlocks_.insert(block).second) {
    logFmt(TLogLevel::ERROR, "parseMBRPartitionTable - block %d already read: extended boot records form a loop", block);
    return false;
  }
  const int64_t bs = disk->getBlockSize();
  uint8_t sector[512] = {};
  if (block < 0 || block >= disk->getBlockCount() || !disk->read(block * bs, sizeof sector, sector)) {
    logFmt(TLogLevel::ERROR, "disk read error while parsing MBR partition table");
    return false;
  }
  if (sector[510] != 0x55 || sector[511] != 0xAA) {
    // At the disk's start this is a probe that found no table (a volume may
    // lie on the whole disk); inside an extended chain a link is broken.
    logFmt(reclevel == 0 ? TLogLevel::DEBUG : TLogLevel::WARNING, "invalid MBR partition table signature: %02X,%02X",
           sector[510], sector[511]);
    return false;
  }
  // A disk that holds one volume without a table (a stick or card formatted
  // whole, an image of one volume) starts with the volume's boot record,
  // whose code runs on over the table's place: no damaged table.
  const TLogLevel problemLevel =
      reclevel == 0 && declaredSectorSize(sector) != 0 ? TLogLevel::DEBUG : TLogLevel::WARNING;
  const uint16_t nulls = Get16(sector + 444);
  if (nulls != 0) logFmt(problemLevel, "invalid MBR partition table - nulls: %04X", nulls);
  if (!checkMBRPartitionTable(sector, block, problemLevel)) return false;

  tableRanges.addRange(disk, block, block);
  if (reclevel == 0) mbrScale_ = mbrBlocksPerSector(disk, sector);
  logFmt(TLogLevel::DEBUG, "parsing entries...");
  // A table on an optical disc or its image (a hybrid ISO, blocks of 2048
  // bytes) is written for 512-byte sectors, as the USB sticks it boots from
  // have them.
  const int64_t unit = disk->getDiskType() == TDiskType::CD_DVD && bs > kSmallSector ? kSmallSector : bs;
  bool extendedFollowed = false;
  for (int i = 0; i < 4; ++i) {
    const uint8_t* e = sector + 446 + 16 * i;
    const uint8_t systemId = e[4];
    const int64_t start = Get32(e + 8) * mbrScale_;
    const int64_t count = Get32(e + 12) * mbrScale_;
    if (count == 0) continue;
    if (isExtended(systemId)) {
      if (unit != bs) {
        logFmt(TLogLevel::INFO, "parseMBRPartitionTable - extended entry %d of 512-byte sectors not followed", i);
        continue;
      }
      // One link per EBR: a chain, not a tree that a crafted disk could make
      // explode. The MBR may hold more than one extended partition, each the
      // head of a chain of its own (the kernel and mmls read them all).
      if (extendedFollowed && reclevel > 0) {
        logFmt(TLogLevel::WARNING, "parseMBRPartitionTable - further extended entry %d in block %d ignored", i, block);
        continue;
      }
      extendedFollowed = true;
      parseMBRPartitionTable(disk, static_cast<uint16_t>(reclevel + 1), firstEbrBlock + start,
                             firstEbrBlock != 0 ? firstEbrBlock : start);
      continue;
    }
    if (systemId == 0) continue;
    int64_t firstBlock = block + start;
    int64_t lastBlock = block + start + count - 1;
    if (unit != bs && !sectorsToBlocks(start, count, unit, bs, firstBlock, lastBlock)) {
      logFmt(TLogLevel::INFO, "parseMBRPartitionTable - entry %d skipped: sector %d is no %d-byte block", i, start, bs);
      continue;
    }
    auto p = newPartition(disk, firstBlock, lastBlock);
    if (!p) break;
    p->setFlags(p->getFlags() | dfMBRpart);
    disk->setFlags(disk->getFlags() | dfMBR);
    p->partitionType = mbrPartitionType(systemId);
    if (p->partitionType != TPartitionType::Unknown)
      p->setName(p->getName() + Format(" (%s)", typeName(p->partitionType)));
    p->tableEntryBlock = block;
    p->tableEntryOfs = block * bs;
    logFmt(TLogLevel::DEBUG, "parseMBRPartitionTable: adding \"%s\" at ofs=%d", p->getName(), p->tableEntryOfs);
    listPartition(std::move(p));
  }
  logFmt(TLogLevel::INFO, "parseMBRPartitionTable on \"%s\" - done. Partitions.count=%d", disk->getName(),
         partitionList.size());
  return true;
}

// --- IRIX volume header -------------------------------------------------------

bool TPartitionTableParser::parseIrixPartitionMap(TDisk* disk) {
  logFmt(TLogLevel::INFO, "parseIrixPartitionMap on \"%s\"", disk->getName());
  uint8_t header[512] = {};
  if (!disk->read(0, sizeof header, header)) {
    logFmt(TLogLevel::ERROR, "disk read error while parsing IRIX partition table");
    return false;
  }
  const uint32_t magic = GetBe32(header);
  if (magic != 0x0BE5A941) {
    logFmt(TLogLevel::DEBUG, "invalid IRIX partition table signature: %X", magic);
    return false;
  }
  tableRanges.addRange(disk, 0, 0);
  logFmt(TLogLevel::DEBUG, "parsing entries...");
  for (int i = 0; i < 16; ++i) {
    const uint8_t* e = header + 312 + 12 * i;
    const int64_t count = GetBe32(e);
    const int64_t first = GetBe32(e + 4);
    const uint32_t type = GetBe32(e + 8);
    // Entries at block 0 are the volume header itself and the whole volume.
    if (first == 0) continue;
    auto p = newPartition(disk, first, first + count - 1);
    if (!p) break;
    p->setFlags(p->getFlags() | dfIRIXpart);
    disk->setFlags(disk->getFlags() | dfIRIX);
    p->partitionType = irixPartitionType(type);
    if (p->partitionType != TPartitionType::Other)
      p->setName(p->getName() + Format(" (%s)", typeName(p->partitionType)));
    p->tableEntryBlock = 0;
    p->tableEntryOfs = 0;
    logFmt(TLogLevel::DEBUG, "parseIRIXPartitionTable: adding \"%s\" at ofs=%d", p->getName(), p->tableEntryOfs);
    listPartition(std::move(p));
  }
  logFmt(TLogLevel::INFO, "parseIRIXPartitionTable on \"%s\" - done. Partitions.count=%d", disk->getName(),
         partitionList.size());
  return true;
}

}  // namespace vantrel
