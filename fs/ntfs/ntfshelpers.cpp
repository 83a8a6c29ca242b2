#include "fs/ntfs/ntfshelpers.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <stdexcept>

#include "disk/disks.h"
#include "foundation/bytes.h"

namespace vantrel {


bool IsRangeInBuffer(const void* a, const void* b, int64_t lengthA, int64_t lengthB) {
  if (lengthA < 0 || lengthA > 0x7FFFFFFF || lengthB < 0 || lengthB > 0x7FFFFFFF)
    throw std::range_error("Range check error");
  if (!a || !b) return false;
  const auto pa = reinterpret_cast<uintptr_t>(a);
  const auto pb = reinterpret_cast<uintptr_t>(b);
  if (pa < pb) return false;
  return pa - pb + static_cast<uint64_t>(lengthA) <= static_cast<uint64_t>(lengthB);
}

bool IsNTFSBootSector(const uint8_t* sector) {
  if (!sector || sector[0x1FE] != 0x55 || sector[0x1FF] != 0xAA || sector[0] != 0xEB) return false;
  const uint16_t bps = Get16(sector + 0x0B);
  if (bps != 512 && bps != 1024 && bps != 2048 && bps != 4096 && bps != 8192) return false;
  const char* oem = reinterpret_cast<const char*>(sector + 3);
  return std::string(oem, strnlen(oem, 8)) == "NTFS    ";
}

int64_t NtfsBackupGapSectors(const uint8_t* bootSector) {
  const int64_t spc = bootSector[0x0D];
  return spc >= 1 && spc <= 128 && (spc & (spc - 1)) == 0 ? spc : 1;
}

int64_t NtfsBackupVolumeStart(TDisk* disk, const uint8_t* bootSector, int64_t backupOfs) {
  const int64_t bytesPerSec = Get16(bootSector + 0x0B);
  const uint64_t totalSec = Get64(bootSector + 0x28);
  if (bytesPerSec <= 0 || backupOfs < 0 || totalSec == 0 || totalSec > static_cast<uint64_t>(backupOfs / bytesPerSec))
    return -1;
  const int64_t counted = backupOfs - static_cast<int64_t>(totalSec) * bytesPerSec;
  const int64_t gaps = NtfsBackupGapSectors(bootSector);
  if (!disk) return counted;
  auto recordAt = [&](int64_t start, int64_t recordOfs) {
    uint8_t signature[4] = {};
    return start >= 0 && recordOfs <= disk->getSize() - start - 4 && disk->read(start + recordOfs, 4, signature) &&
           std::memcmp(signature, "FILE", 4) == 0;
  };
  // The start under which the MFT's first record lies where the boot sector
  // says; where that record is gone at every candidate, the start under
  // which its copy in $MFTMirr does.
  for (const int field : {0x30, 0x38}) {
    int64_t recordOfs = -1;
    const auto lcn = static_cast<int64_t>(Get64(bootSector + field) & 0x7FFFFFFFFFFFFFFFull);
    if (__builtin_mul_overflow(lcn, gaps * bytesPerSec, &recordOfs)) continue;
    for (int64_t gap = 0; gap < gaps; ++gap)
      if (recordAt(counted - gap * bytesPerSec, recordOfs)) return counted - gap * bytesPerSec;
  }
  return counted;
}

const std::vector<std::string>& NTFSMetaFileNames() {
  static const std::vector<std::string> names = {
      "$MFT",   "$MFTMirr", "$LogFile", "$Volume", "$AttrDef", ".",        "$Bitmap",     "$Boot",   "$BadClus",
      "$Secure", "$UpCase", "$Extend",  "$Quota",  "$ObjId",   "$Reparse", "$RmMetadata", "$Repair", "$Tops"};
  return names;
}

namespace {

std::string asciiLower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

const std::vector<std::string>& lowerMetaFileNames() {
  static const std::vector<std::string> lower = [] {
    std::vector<std::string> v;
    for (const auto& n : NTFSMetaFileNames()) v.push_back(asciiLower(n));
    return v;
  }();
  return lower;
}

}  // namespace

bool IsNTFSSystemName(const std::string& name) {
  if (name.empty() || (name[0] != '$' && name[0] != '.')) return false;
  const std::string lower = asciiLower(name);
  if (lower.rfind("$txf", 0) == 0) return true;
  const auto& names = lowerMetaFileNames();
  return std::find(names.begin(), names.end(), lower) != names.end();
}

bool ApplyFixups(uint8_t* buffer, uint32_t size) {
  if (!buffer || size < kFixupStride || size % kFixupStride != 0) return false;
  const uint32_t usaOfs = Get16(buffer + 4);
  const uint32_t usaCount = Get16(buffer + 6);
  // One array slot for the sequence number, one per 512-byte stride: any
  // other count describes another size, and a torn structure is no structure.
  if (usaCount != size / kFixupStride + 1 || usaOfs % 2 != 0 || usaOfs < 8 ||
      static_cast<uint64_t>(usaOfs) + 2ull * usaCount > kFixupStride - 2)
    return false;
  const uint16_t usn = Get16(buffer + usaOfs);
  for (uint32_t i = 1; i < usaCount; ++i)
    if (Get16(buffer + kFixupStride * i - 2) != usn) return false;
  for (uint32_t i = 1; i < usaCount; ++i) std::memcpy(buffer + kFixupStride * i - 2, buffer + usaOfs + 2 * i, 2);
  return true;
}

uint32_t NtfsSizeFromClustersField(uint32_t v, uint32_t bytesPerClus, int64_t maxShift) {
  if (v < 128) return v * bytesPerClus;
  const int64_t d = 256 - static_cast<int64_t>(v);
  if (d > maxShift) return 4096;
  // A value above 256 gives a negative exponent: only its low five bits are
  // taken as the shift, so that no shift is undefined.
  return 1u << (static_cast<uint64_t>(d) & 31);
}

// ---------------------------------------------------------------------------

TNTFSParams::TNTFSParams(TDisk* disk) : TDataManagerObject("TNTFSParams"), Disk(disk) {
  const uint32_t blockSize = disk ? disk->getBlockSize() : 512;
  if (blockSize > 65535) throw std::range_error("Range check error");
  BytesPerSectorBPB = static_cast<uint16_t>(blockSize);
  BytesPerClus = 4096;
  BytesPerFileRecord = blockSize > 512 ? 4096 : 1024;
  BytesPerIndexBlock = 4096;
  deriveRecordSizes();
  TotalBytes = diskSize();
  CountOfClusters = TotalBytes / BytesPerClus;
}

uint16_t TNTFSParams::diskSectorSize() const {
  const uint32_t b = Disk ? Disk->getBlockSize() : 512;
  return isPow2InRange(b, kMinSectorSize, kMaxSectorSize) ? static_cast<uint16_t>(b) : 512;
}

int64_t TNTFSParams::diskSize() const { return Disk ? Disk->getSize() : 0; }

void TNTFSParams::deriveRecordSizes() {
  ClusPerFileRecordMinOneClus = std::max<uint32_t>(1, BytesPerFileRecord / BytesPerClus);
  uint32_t bytes = 0;
  if (__builtin_mul_overflow(BytesPerClus, ClusPerFileRecordMinOneClus, &bytes))
    throw std::overflow_error("Arithmetic overflow");
  BytesPerFileRecordMinOneClus = bytes;
}

bool TNTFSParams::CalcParamsFromBootB() {
  logFmt(TLogLevel::DEBUG, "CalcParamsFromBootB: entered for NTFS volume %s, TotalBytes=%d --------------",
         Disk ? Disk->getName() : std::string(), TotalBytes);
  bool corrected = false;
  bool result = false;
  try {
    const uint8_t* b = BootSector.data();
    BytesPerSectorBPB = Get16(b + 0x0B);
    // Anything but 512 to 4096 bytes would let the fixups and the cluster
    // arithmetic run on sizes no NTFS uses.
    if (!isPow2InRange(BytesPerSectorBPB, kMinSectorSize, kMaxSectorSize)) {
      BytesPerSectorBPB = diskSectorSize();
      corrected = true;
      logFmt(TLogLevel::DEBUG, "CalcParamsFromBootB: BytesPerSectorBPB corrected: %d", BytesPerSectorBPB);
    }
    uint32_t sectorsPerCluster = b[0x0D];
    if (!isPow2InRange(sectorsPerCluster, 1, 128)) {
      sectorsPerCluster = 8;
      corrected = true;
      logFmt(TLogLevel::DEBUG, "CalcParamsFromBootB: SectorsPerCluster corrected: %d", 8);
    }
    BytesPerClus = BytesPerSectorBPB * sectorsPerCluster;
    BytesPerFileRecord = NtfsSizeFromClustersField(Get32(b + 0x40), BytesPerClus, 12);
    BytesPerIndexBlock = NtfsSizeFromClustersField(Get32(b + 0x44), BytesPerClus, 16);
    logFmt(TLogLevel::DEBUG, "CalcParamsFromBootB: BytesPerFileRecord= %d (typ. 1024)", BytesPerFileRecord);
    logFmt(TLogLevel::DEBUG, "CalcParamsFromBootB: BytesPerIndexBlock= %d (typ. 4096)", BytesPerIndexBlock);
    if (!isPow2InRange(BytesPerFileRecord, kMinFileRecordSize, kMaxRecordSize)) {
      BytesPerFileRecord = 4096;
      corrected = true;
      logFmt(TLogLevel::DEBUG, "CalcParamsFromBootB: BytesPerFileRecord corrected: %d", BytesPerFileRecord);
    }
    if (!isPow2InRange(BytesPerIndexBlock, kMinIndexBlockSize, kMaxRecordSize)) {
      BytesPerIndexBlock = 4096;
      corrected = true;
      logFmt(TLogLevel::DEBUG, "CalcParamsFromBootB: BytesPerIndexBlock corrected: %d", BytesPerIndexBlock);
    }
    int64_t totalSectors = static_cast<int64_t>(Get64(b + 0x28));
    if (totalSectors == 0) {
      totalSectors = diskSize() / BytesPerSectorBPB;
      corrected = true;
      logFmt(TLogLevel::DEBUG,
             "CalcParamsFromBootB: error: lTotalSectors<=0; corrected to disk.size div BytesPerSectorBPB=%d",
             totalSectors);
    }
    int64_t total = 0;
    if (__builtin_mul_overflow(static_cast<int64_t>(BytesPerSectorBPB), totalSectors, &total))
      throw std::overflow_error("Arithmetic overflow");
    TotalBytes = total;
    // A volume ends one sector before its partition (the backup boot sector
    // lies there): only an NTFS boot sector of a volume larger than its disk
    // is worth a warning. Automount tries every partition, and the sector of
    // another file system (cramfs, UBIFS) may pass the field checks here.
    if (diskSize() != TotalBytes) {
      const bool ntfsSector = std::memcmp(b + 3, "NTFS    ", 8) == 0;
      logFmt(diskSize() < TotalBytes && ntfsSector && !corrected ? TLogLevel::WARNING : TLogLevel::DEBUG,
             "CalcParamsFromBootB: warning: TotalSectors*BytesPerSector <> volume.disk.size: %d<>%d", TotalBytes,
             diskSize());
    }
    deriveRecordSizes();
    CountOfClusters = TotalBytes / BytesPerClus;
    logFmt(TLogLevel::DEBUG,
           "CalcParamsFromBootB: ClusPerFileRecordMinOneClus=%d; totalBytes=%d, totalSectors=%d, countOfClusters=%d",
           ClusPerFileRecordMinOneClus, TotalBytes, totalSectors, CountOfClusters);
    MetaMftStartLcn = static_cast<int64_t>(Get64(b + 0x30));
    MetaMftMirrorStartLcn = static_cast<int64_t>(Get64(b + 0x38));
    logFmt(TLogLevel::DEBUG, "CalcParamsFromBootB: MetaMftStartLcn=%d; MetaMftMirrorStartLcn=%d", MetaMftStartLcn,
           MetaMftMirrorStartLcn);
    BootSecValid = !corrected;
    result = BootSecValid;
    // Mount checks try sectors that hold no NTFS at all: a sector that does not
    // describe a volume is what such a probe expects to find, no error.
    if (corrected)
      log(TLogLevel::DEBUG, "CalcParamsFromBootB: boot sector seems to be invalid!");
    else
      OutputValuesToLog();
  } catch (const std::exception& e) {
    logFmt(TLogLevel::DEBUG, "CalcParamsFromBootB: BLOCK1-EXCEPTION occured: %s at address: %p", std::string(e.what()),
           static_cast<const void*>(this));
  }
  log(TLogLevel::DEBUG, "CalcParamsFromBootB: done");
  return result;
}

void TNTFSParams::PrepareParams(int64_t bytesPerIndexBlock, int64_t bytesPerClus, int64_t totalBytes) {
  if (bytesPerClus <= 0 || bytesPerClus > 65536) {
    logFmt(TLogLevel::DEBUG, "Prepareparams: aBytesPerClus=%d is wrong. Correcting to 4096.", bytesPerClus);
    bytesPerClus = 4096;
  }
  BytesPerClus = static_cast<uint32_t>(bytesPerClus);
  if (!isPow2InRange(static_cast<uint64_t>(std::max<int64_t>(bytesPerIndexBlock, 0)), kMinIndexBlockSize,
                     kMaxRecordSize)) {
    BytesPerIndexBlock = 4096;
    logFmt(TLogLevel::DEBUG, "PrepareParams: BytesPerIndexBlock=0 corrected to BytesPerIndexBlock=%d",
           BytesPerIndexBlock);
  } else {
    BytesPerIndexBlock = static_cast<uint32_t>(bytesPerIndexBlock);
  }
  deriveRecordSizes();
  MetaMftStartLcn = 0;
  MetaMftMirrorStartLcn = 0;
  if (totalBytes < 0) throw std::range_error("Range check error");
  TotalBytes = totalBytes;
  CountOfClusters = totalBytes / BytesPerClus;
}

void TNTFSParams::OutputValuesToLog() {
  logFmt(TLogLevel::DEBUG, "OutputValuesToLog: BytesPerSectorBPB=%d, BytesPerClus=%d", BytesPerSectorBPB, BytesPerClus);
  logFmt(TLogLevel::DEBUG, "OutputValuesToLog: BytesPerIndexBlock=%d, BytesPerFileRecord=%d", BytesPerIndexBlock,
         BytesPerFileRecord);
  logFmt(TLogLevel::DEBUG, "OutputValuesToLog: ClusPerFileRecordMinOneClus=%d", ClusPerFileRecordMinOneClus);
  logFmt(TLogLevel::DEBUG, "OutputValuesToLog: MetaMftStartLcn=%d, MetaMftMirrorStartLcn=%d", MetaMftStartLcn,
         MetaMftMirrorStartLcn);
  logFmt(TLogLevel::DEBUG, "OutputValuesToLog: TotalBytes=%d, CountOfClusters=%d", TotalBytes, CountOfClusters);
}

TScanStateFields TNTFSParams::GetStreamFields() {
  uint8_t* b = BootSector.data();
  // The boot sector in the pieces of its published fields (0x22..0x27 left
  // out; the sectors-per-cluster field overlaps the next by one byte).
  return {{b + 0x00, 3},   {b + 0x03, 8},   {b + 0x0B, 2},   {b + 0x0D, 2},   {b + 0x0E, 2},
          {b + 0x10, 1},   {b + 0x11, 2},   {b + 0x13, 2},   {b + 0x15, 1},   {b + 0x16, 2},
          {b + 0x18, 2},   {b + 0x1A, 2},   {b + 0x1C, 4},   {b + 0x20, 2},   {b + 0x28, 8},
          {b + 0x30, 8},   {b + 0x38, 8},   {b + 0x40, 4},   {b + 0x44, 4},   {b + 0x48, 8},
          {b + 0x50, 430}, {b + 0x1FE, 2},  {&BytesPerFileRecord, 4}, {&ClusPerFileRecordMinOneClus, 4},
          {&BytesPerFileRecordMinOneClus, 4}, {&BytesPerIndexBlock, 4}, {&BytesPerClus, 4},
          {&BytesPerSectorBPB, 2}, {&TotalBytes, 8}, {&CountOfClusters, 8}, {&MetaMftStartLcn, 8},
          {&MetaMftMirrorStartLcn, 8}, {&BootSecValid, 1}, {&BootSecOfs, 8}, {&BootSecMirrorOfs, 8}};
}

void TNTFSParams::WriteToStream(uint32_t, uint32_t, TStream& stream, TCustomScanDataManager*) {
  WriteFieldsToStream(*this, stream);
}

void TNTFSParams::ReadFromStream(uint32_t, uint32_t, TStream& stream, TCustomScanDataManager*) {
  ReadFieldsFromStream(*this, stream);
}

int64_t TNTFSParams::GetStreamSize() { return GetFieldsStreamSize(*this); }

}  // namespace vantrel
