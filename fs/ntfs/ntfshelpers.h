// What the whole NTFS reader leans on: the boot sector and the geometry taken
// from it (TNTFSParams), the update sequence fixups of FILE records and INDX
// blocks, bounds tests, and the names of the NTFS metafiles.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/datamanagerobject.h"
#include "foundation/utf8.h"

namespace vantrel {

class TDisk;

// Whether lengthA bytes at a lie inside the lengthB bytes at b. Both lengths
// must lie in 0 .. 2^31 - 1, else std::range_error.
bool IsRangeInBuffer(const void* a, const void* b, int64_t lengthA, int64_t lengthB);
// The quick test of the boot-sector search: 0x55 0xAA, a jump, a plausible
// sector size and the OEM name "NTFS    ".
bool IsNTFSBootSector(const uint8_t* sector);
// Sectors that may lie between the last sector a boot sector counts and the
// backup copy in the partition's last sector: mkntfs and Windows count every
// sector before the backup, ntfsresize whole clusters only, so up to a
// cluster's sectors less one. The boot sector's sectors per cluster (1 when
// it gives no power of two of 1 to 128).
int64_t NtfsBackupGapSectors(const uint8_t* bootSector);
// The disk offset of the volume whose backup boot sector (bootSector) lies at
// backupOfs: its counted sectors before it or, where the $MFT the boot sector
// gives does not begin with a record there, the first start up to
// NtfsBackupGapSectors - 1 sectors earlier where it does (where the MFT's
// first record is gone at each, where its copy in $MFTMirr does). -1 when
// the counts put the volume before the disk's start.
int64_t NtfsBackupVolumeStart(TDisk* disk, const uint8_t* bootSector, int64_t backupOfs);
inline int64_t MakeInt64(uint32_t low, int32_t high) {
  return static_cast<int64_t>((static_cast<uint64_t>(static_cast<uint32_t>(high)) << 32) | low);
}
// A name of units UTF-16 units (little-endian) at p, of which only the units
// that lie wholly in the available bytes are read.
inline std::string NtfsNameToUTF8(const uint8_t* p, int64_t units, int64_t available) {
  if (!p || units <= 0 || available < 2) return {};
  return UTF16ToUTF8(p, static_cast<size_t>(std::min<int64_t>(units, available / 2)), false);
}

// The MFT number in a 64-bit file reference (the sequence number above it).
inline constexpr int64_t kMftRefMask = 0xFFFFFFFFFFFFll;
// The MFT number of a volume's root folder.
inline constexpr int64_t kRootMftNo = 5;

// An address as the logs print it.
inline const void* addressOf(const void* p) { return p; }

// The 18 metafile names in MFT order ("$MFT" ... "$Tops").
const std::vector<std::string>& NTFSMetaFileNames();
// "." and "$..." names of metafiles (any case) and of $Txf files.
bool IsNTFSSystemName(const std::string& name);

// The update sequence fixups of a FILE record or an INDX block of size bytes,
// in place: the last word of every 512-byte stride is put back from the
// array. False, with nothing changed, when the array's count does not fit the
// size, the array does not lie in the first stride, or a stride does not end
// with the update sequence number (a torn write).
inline constexpr uint32_t kFixupStride = 512;
bool ApplyFixups(uint8_t* buffer, uint32_t size);

// Whether a size is a power of two from low to high.
inline bool isPow2InRange(uint64_t v, uint64_t low, uint64_t high) {
  return v >= low && v <= high && (v & (v - 1)) == 0;
}
// The limits the reader accepts for its geometry: sectors 512 .. 4096 bytes,
// file records and index blocks 512 .. 64 KiB.
inline constexpr uint32_t kMinSectorSize = 512;
inline constexpr uint32_t kMaxSectorSize = 4096;
inline constexpr uint32_t kMinFileRecordSize = 512;
inline constexpr uint32_t kMinIndexBlockSize = 512;
inline constexpr uint32_t kMaxRecordSize = 65536;

// The geometry of one NTFS volume, from its boot sector or set by a scan.
class TNTFSParams : public TDataManagerObject {
 public:
  explicit TNTFSParams(TDisk* disk);

  // Derives the geometry from BootSector; implausible values are replaced by
  // safe ones. True (and BootSecValid) when nothing had to be corrected.
  bool CalcParamsFromBootB();
  // The geometry without a boot sector (cluster size changed, rebuilt volumes).
  void PrepareParams(int64_t bytesPerIndexBlock, int64_t bytesPerClus, int64_t totalBytes);
  void OutputValuesToLog();
  // The cluster-rounded record sizes, after BytesPerFileRecord or BytesPerClus changed.
  void deriveRecordSizes();

  TScanStateFields GetStreamFields() override;
  void WriteToStream(uint32_t list, uint32_t index, TStream& stream, TCustomScanDataManager* dataManager) override;
  void ReadFromStream(uint32_t list, uint32_t index, TStream& stream, TCustomScanDataManager* dataManager) override;
  int64_t GetStreamSize() override;

  std::array<uint8_t, 512> BootSector{};
  TDisk* Disk;  // not owned
  uint32_t BytesPerFileRecord = 1024;
  uint32_t ClusPerFileRecordMinOneClus = 1;
  uint32_t BytesPerFileRecordMinOneClus = 4096;
  uint32_t BytesPerIndexBlock = 4096;
  uint32_t BytesPerClus = 4096;
  uint16_t BytesPerSectorBPB = 512;
  int64_t TotalBytes = 0;
  int64_t CountOfClusters = 0;
  int64_t MetaMftStartLcn = 0;
  int64_t MetaMftMirrorStartLcn = 0;
  bool BootSecValid = false;
  int64_t BootSecOfs = -1;
  int64_t BootSecMirrorOfs = -1;

 private:
  // The disk's block size when it is a sector size the reader accepts, else 512.
  uint16_t diskSectorSize() const;
  int64_t diskSize() const;
};

// The size of a file record or index block from the boot-sector value v:
// below 128 a count of clusters, else 2^(256 - v) bytes. Values beyond
// maxShift give 4096. A negative exponent (v above 256) is masked to its low
// five bits.
uint32_t NtfsSizeFromClustersField(uint32_t v, uint32_t bytesPerClus, int64_t maxShift);

}  // namespace vantrel
