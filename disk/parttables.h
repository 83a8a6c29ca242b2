// The partition-table reader: finds the partitions of one disk in a GUID
// partition table, an Apple partition map, an MBR with its chain of extended
// boot records, or an IRIX volume header, records the blocks that hold table
// structures, and hands a disk with an MBR (or a GPT partition of the
// dynamic-disk metadata type) to the dynamic-disk reader. Tables are only read.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <vector>

#include "disk/disks.h"
#include "disk/ldm.h"
#include "disk/ranges.h"
#include "foundation/baseobject.h"

namespace vantrel {

// Most partitions one parse lists, whatever the tables claim.
inline constexpr int32_t kMaxTablePartitions = 256;
// Deepest EBR level followed; the MBR is level 0. Each EBR of a real chain
// holds one logical partition (fdisk and sfdisk make dozens), so the chain may
// be as long as the partitions listed; the cap only ends a crafted chain.
inline constexpr uint16_t kMaxMBRRecursion = kMaxTablePartitions;
// Most GPT entries read: 2 MiB of 128-byte entries. Tables larger than the
// usual 128 entries are valid (sgdisk -S, xorriso's 248), and a partition may
// sit in any entry of them.
inline constexpr uint32_t kMaxGPTEntries = 16384;
// Most Apple map entries walked.
inline constexpr uint32_t kMaxAppleMapBlocks = 4096;

// The partition type of a GPT type GUID (as stored on disk), an MBR system id
// and an IRIX partition type.
TPartitionType gptPartitionType(const TGUID& typeGuid);
TPartitionType mbrPartitionType(uint8_t systemId);
TPartitionType irixPartitionType(uint32_t irixType);

class TPartitionTableParser : public TBaseObject {
 public:
  TPartitionTableParser();
  ~TPartitionTableParser() override;

  // Reads the tables of the disk; true when it could be opened, whether or not a table was found.
  bool parsePartitionTable(TDisk* disk);

  bool parseGUIDPartitionMap(TDisk* disk);
  // A GPT that lists nothing beside an MBR that lists partitions without a
  // protective entry gives way to the MBR: answers true (and takes dfGUID
  // off the disk) when it does.
  bool gptEmptyBesideMBR(TDisk* disk);
  bool parseApplePartitionMap(TDisk* disk);
  bool parseIrixPartitionMap(TDisk* disk);
  // One MBR or EBR sector at block, following one extended entry further.
  bool parseMBRPartitionTable(TDisk* disk, uint16_t reclevel, int64_t block, int64_t firstEbrBlock);
  // The entry checks of one 512-byte MBR or EBR sector.
  // problemLevel: the level of the line that says why the table is refused.
  bool checkMBRPartitionTable(const uint8_t* sector, int64_t block, TLogLevel problemLevel = TLogLevel::WARNING);

  // The partitions found, in the order found; the disk takes them over.
  std::vector<std::unique_ptr<TPartition>> takePartitions() { return std::move(partitionList); }

  std::vector<std::unique_ptr<TPartition>> partitionList;
  int32_t partitionCounter = 0;
  TRangeCollection tableRanges;
  std::unique_ptr<TLDM> ldmReader;

 private:
  // The new partition over first..last of the innermost disk, or null once the cap is reached.
  std::unique_ptr<TPartition> newPartition(TDisk* disk, int64_t first, int64_t last);
  void listPartition(std::unique_ptr<TPartition> partition);
  void runLDM(TDisk* disk);

  // Disk blocks per sector of the MBR's entries: 8 for the image of a disk
  // of 4 KiB logical sectors read in 512-byte blocks, else 1.
  int64_t mbrBlocksPerSector(TDisk* disk, const uint8_t* mbr);

  std::set<int64_t> visitedMBRBlocks_;
  int64_t mbrScale_ = 1;
  bool capLogged_ = false;
};

}  // namespace vantrel
