#include "fs/fat/fatformat.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "foundation/format.h"
#include "foundation/unicodestream.h"

namespace vantrel {

// ---------------------------------------------------------------------------
// Types and table values

const char* FatTypeName(TFatType type) {
  switch (type) {
    case TFatType::FAT12: return "FAT12";
    case TFatType::FAT16: return "FAT16";
    case TFatType::FAT32: return "FAT32";
    default: return "FAT n/a";
  }
}

TFatType FatTypeForClusterCount(uint64_t clusterCount) {
  if (clusterCount < 4085) return TFatType::FAT12;
  if (clusterCount < 65525) return TFatType::FAT16;
  return TFatType::FAT32;
}

const char* FatEntryClassName(int32_t entryClass) {
  switch (entryClass) {
    case fecUsed: return "used";
    case fecFree: return "free";
    case fecBad: return "bad";
    case fecEOF: return "eof";
    default: return "";
  }
}

bool isFatStart(const uint8_t* buffer, int64_t length, TFatType type) {
  if (!buffer || length < 1) return false;
  if (std::find(FatMediaBytes.begin(), FatMediaBytes.end(), buffer[0]) == FatMediaBytes.end()) return false;
  auto allFF = [&](int64_t from, int64_t to) {
    if (length <= to) return false;
    for (int64_t i = from; i <= to; ++i)
      if (buffer[i] != 0xFF) return false;
    return true;
  };
  switch (type) {
    case TFatType::FAT12: return allFF(1, 7);
    case TFatType::FAT16: return allFF(1, 3);
    case TFatType::FAT32:
      // The root directory's cluster 2 ends its chain with any end mark
      // (mkfs.fat writes 0x0FFFFFF8, Windows 0x0FFFFFFF).
      if (length < 12) return false;
      return (fatGet32(buffer) & 0x0FFFFF00) == 0x0FFFFF00 && (fatGet32(buffer + 4) & 0x0FFFFFFF) == 0x0FFFFFFF &&
             fatEntryClass(TFatType::FAT32, fatGet32(buffer + 8) & 0x0FFFFFFF) == fecEOF;
    default: return false;
  }
}

bool looksLikeFatStart(const uint8_t* buffer, int64_t length) {
  return isFatStart(buffer, length, TFatType::FAT32) || isFatStart(buffer, length, TFatType::FAT12) ||
         isFatStart(buffer, length, TFatType::FAT16);
}

uint32_t fatEntryInBuffer(const uint8_t* buffer, int64_t length, TFatType type, uint64_t n) {
  if (!buffer || length <= 0) return 0;
  const uint64_t offset = fatEntryOffset(type, n);
  const uint64_t need = type == TFatType::FAT32 ? 3 : 1;
  if (offset + need >= static_cast<uint64_t>(length)) return 0;
  return decodeFatEntry(type, buffer + offset, n);
}

namespace {

// Entries of a type that lie wholly inside length bytes.
uint64_t entriesInBuffer(TFatType type, int64_t length) {
  if (length <= 0) return 0;
  const auto len = static_cast<uint64_t>(length);
  switch (type) {
    case TFatType::FAT32: return len / 4;
    case TFatType::FAT16: return len / 2;
    default: {
      uint64_t n = (2 * len) / 3 + 1;
      while (n > 0 && fatEntryOffset(TFatType::FAT12, n - 1) + 1 >= len) --n;
      return n;
    }
  }
}

// The values of used entries seen so far, in one allocation sized for at
// most `most` of them (open addressing; 0, a free entry, marks an empty slot).
class TUsedValues {
 public:
  explicit TUsedValues(uint64_t most) {
    while ((uint64_t{1} << bits_) < 2 * most) ++bits_;
    // A set of the usual size takes the slots the thread's last one used: a
    // scan asks for one at every block it tries as a table.
    thread_local std::vector<uint32_t> spare;
    if ((size_t{1} << bits_) <= kKeptSlots) slots_ = &spare;
    slots_->assign(size_t{1} << bits_, 0);
  }
  // False when the value was there already.
  bool insert(uint32_t value) {
    std::vector<uint32_t>& slots = *slots_;
    const size_t mask = slots.size() - 1;
    for (size_t i = (value * UINT64_C(0x9E3779B97F4A7C15)) >> (64 - bits_);; i = (i + 1) & mask) {
      if (slots[i] == value) return false;
      if (slots[i] == 0) {
        slots[i] = value;
        return true;
      }
    }
  }

 private:
  static constexpr size_t kKeptSlots = size_t{1} << 16;
  int bits_ = 4;
  std::vector<uint32_t> own_;
  std::vector<uint32_t>* slots_ = &own_;
};

}  // namespace

bool detectFatType(const uint8_t* buffer, int64_t length, bool& isStart, TFatType& type, uint32_t& maxValue) {
  if (!buffer || length <= 0) return false;
  // One set for the whole call, on purpose: a value seen under one type counts for the next.
  TUsedValues seen(entriesInBuffer(TFatType::FAT32, length) + entriesInBuffer(TFatType::FAT16, length) +
                   entriesInBuffer(TFatType::FAT12, length));
  for (TFatType t : {TFatType::FAT32, TFatType::FAT16, TFatType::FAT12}) {
    const uint64_t count = entriesInBuffer(t, length);
    const bool start = isFatStart(buffer, length, t);
    int64_t links = 0;
    uint32_t maxSeen = 0;
    const uint64_t first = start ? 2 : 0;
    // Each entry is decoded once: the second of a pair is the first of the next.
    uint32_t e2 = first + 1 < count ? fatEntryInBuffer(buffer, length, t, first) : 0;
    for (uint64_t j = first; j + 1 < count; ++j) {
      const uint32_t e1 = e2;
      e2 = fatEntryInBuffer(buffer, length, t, j + 1);
      const bool used1 = fatEntryClass(t, e1) == fecUsed;
      if (used1 && fatEntryClass(t, e2) == fecUsed && e2 == e1 + 1) ++links;
      maxSeen = std::max(maxSeen, std::max(e1, e2));
      if (used1) {
        if (!seen.insert(e1)) {
          links = 0;
          break;
        }
      }
    }
    if (links > 32) {
      type = t;
      maxValue = maxSeen;
      isStart = start;
      return true;
    }
  }
  return false;
}

// ---------------------------------------------------------------------------
// Boot sector

TFATBootSector TFATBootSector::decode(const uint8_t* p) {
  TFATBootSector b;
  b.bytesPerSector = fatGet16(p + 11);
  b.sectorsPerCluster = p[13];
  b.reservedSectors = fatGet16(p + 14);
  b.numFATs = p[16];
  b.rootEntCnt = fatGet16(p + 17);
  b.totSec16 = fatGet16(p + 19);
  b.media = p[21];
  b.fatSz16 = fatGet16(p + 22);
  b.totSec32 = fatGet32(p + 32);
  b.fatSz32 = fatGet32(p + 36);
  std::memcpy(b.label16.data(), p + 43, 11);
  b.rootClus = fatGet32(p + 44);
  b.backupBootSector = fatGet16(p + 50);
  std::memcpy(b.label32.data(), p + 71, 11);
  b.sig510 = p[510];
  b.sig511 = p[511];
  return b;
}

bool TFATBootSector::signatureValid() const {
  return sig510 == 0x55 && sig511 == 0xAA && (media == 0xF0 || media >= 0xF8);
}

bool computeFATGeometry(const TFATBootSector* bs, bool tolerant, uint32_t diskBlockSize, int64_t diskBlockCount,
                        TFATGeometry& g, std::vector<std::string>& errors) {
  const bool rebuilt = bs == nullptr;
  // Logs the line; true when the mount goes on with a default.
  auto refuse = [&](std::string line) {
    errors.push_back(std::move(line));
    return tolerant;
  };

  uint32_t sectorSize = rebuilt ? diskBlockSize : bs->bytesPerSector;
  if (fatSectorSizeLog(sectorSize) < 0) {
    if (!refuse(Format("bootb blockSize=%d => exiting", sectorSize))) return false;
    sectorSize = 512;
  }

  uint32_t spc = rebuilt ? (diskBlockSize ? g.presetClusterSize / diskBlockSize : 0) : bs->sectorsPerCluster;
  // A boot sector gives at most 128 sectors a cluster. A rebuilt volume counts its clusters in
  // the disk's blocks: one of 4096-byte sectors has clusters of up to 1,024 blocks of 512 bytes
  // (mkfs.fat -S 4096 -s 32 makes 128 KiB clusters).
  const uint32_t maxSpcLog = rebuilt ? kFatMaxClusterLog - static_cast<uint32_t>(fatSectorSizeLog(sectorSize)) : 7;
  if (fatSizeLog(spc, 0, maxSpcLog) < 0) {
    if (!refuse(Format("secPerClus=%d => exiting", spc))) return false;
    spc = 8;
  }
  g.sectorSizeField = rebuilt ? diskBlockSize : bs->bytesPerSector;
  const uint32_t clusterSize = sectorSize * spc;

  // The disk's size in sectors of this volume (equal to its block count when the sizes agree).
  const int64_t diskSectors = diskBlockCount * static_cast<int64_t>(diskBlockSize) / sectorSize;
  int64_t blockCount = rebuilt ? diskBlockCount : (bs->totSec16 != 0 ? bs->totSec16 : bs->totSec32);
  if (blockCount == 0) {
    if (!refuse("fBlockCount=0 => exiting")) return false;
    blockCount = diskSectors;
  }
  g.blockCount = blockCount;
  const int64_t volumeBytes = static_cast<int64_t>(sectorSize) * blockCount;

  int64_t rootDirSize = 0;
  if (!rebuilt) rootDirSize = (static_cast<int64_t>(bs->rootEntCnt) * 32 + sectorSize - 1) / sectorSize * sectorSize;
  if (rootDirSize >= volumeBytes) {
    if (!refuse(Format("fRootDirSize=%d => exiting", rootDirSize))) return false;
    rootDirSize = 0;
  }
  g.rootDirSize = static_cast<uint32_t>(rootDirSize);

  int64_t fatSize = 0;
  int64_t reserved = 0;
  int32_t fatCount = 1;
  if (!rebuilt) {
    fatSize = static_cast<int64_t>(bs->fatSz16 != 0 ? bs->fatSz16 : bs->fatSz32) * sectorSize;
    reserved = static_cast<int64_t>(bs->reservedSectors) * sectorSize;
    fatCount = bs->numFATs;
  }
  // A table of no sectors cannot describe a volume read from its boot sector.
  if (volumeBytes < fatSize || (!rebuilt && fatSize == 0)) {
    if (!refuse(Format("fatSize=%d => exiting", fatSize))) return false;
    fatSize = 0;
  }
  if (fatCount != 1 && fatCount != 2) {
    if (!refuse(Format("fatCount=%d => exiting", fatCount))) return false;
    fatCount = 2;
  }
  g.fatSize = fatSize;
  g.reservedBytes = reserved;
  g.fatCount = fatCount;
  const int64_t volDataOfs = rebuilt ? g.presetVolDataOfs : fatSize * fatCount + reserved + rootDirSize;

  int64_t clusters = (blockCount - volDataOfs / sectorSize) / spc;
  if (clusters <= 0) {
    errors.push_back(Format("not a FAT volume (countOfclusters=%d)!", clusters));
    if (!tolerant) return false;
    clusters = blockCount / spc;
  }
  if (clusters >= 0xFFFFFFFFLL || volDataOfs < 0) {
    errors.push_back(Format("not a FAT volume (countOfclusters=%d)!", clusters));
    return false;
  }
  if (!g.clusters.set(sectorSize, clusterSize, static_cast<uint32_t>(clusters), volDataOfs)) return false;
  g.fatType = FatTypeForClusterCount(g.clusterCount());
  // A boot sector of the FAT32 layout is FAT32 whatever its cluster count, as the Linux driver reads
  // it: mkfs.fat -F 32 makes such volumes of fewer than 65,525 clusters,
  // whose 32-bit table read as a 16-bit one gives wrong chains.
  if (!rebuilt && bs->hasFat32Layout()) g.fatType = TFatType::FAT32;

  if (g.fatType == TFatType::FAT32) {
    if (!rebuilt) {
      g.rootDirCluster = bs->rootClus;
      g.backupBootSector = bs->backupBootSector;
    }
    g.rootDirOfs = 0;
  } else {
    g.rootDirCluster = 0;
    if (!rebuilt) g.rootDirOfs = reserved + fatCount * fatSize;
  }
  return true;
}

int64_t FatLastDiskBlock(int64_t firstBlock, int64_t fsSectors, uint32_t sectorSize, uint32_t diskBlockSize) {
  if (diskBlockSize == 0 || fsSectors <= 0) return firstBlock - 1;
  const int64_t bytes = fsSectors * static_cast<int64_t>(sectorSize);
  const int64_t blocks = (bytes + diskBlockSize - 1) / diskBlockSize;
  return firstBlock + blocks - 1;
}

// ---------------------------------------------------------------------------
// Directory entries

TFATDirEntry TFATDirEntry::decode(const uint8_t* p) {
  TFATDirEntry e;
  std::memcpy(e.name.data(), p, 11);
  e.attributes = p[11];
  e.caseFlags = p[12];
  e.createTenMs = p[13];
  e.createTime = fatGet16(p + 14);
  e.createDate = fatGet16(p + 16);
  e.accessDate = fatGet16(p + 18);
  e.clusterHigh = fatGet16(p + 20);
  e.writeTime = fatGet16(p + 22);
  e.writeDate = fatGet16(p + 24);
  e.clusterLow = fatGet16(p + 26);
  e.size = fatGet32(p + 28);
  return e;
}

namespace {

bool invalidShortNameChar(uint8_t b) {
  switch (b) {
    case '"': case '*': case '/': case ':': case '<': case '>': case '?': case '\\': case '|': return true;
    default: return false;
  }
}

bool nameIs(const uint8_t* entry, const char* eleven) { return std::memcmp(entry, eleven, 11) == 0; }

}  // namespace

bool isValidShortName(const uint8_t* entry) {
  if (entry[0] == '.') {
    const int dots = entry[1] == '.' ? 2 : 1;
    for (int i = dots; i < 11; ++i)
      if (entry[i] != ' ') return false;
    return true;
  }
  bool spaceSeen = false;
  for (int i = 0; i < 11; ++i) {
    if (i == 8) spaceSeen = false;
    const uint8_t b = entry[i];
    if (b == ' ') {
      if (i == 0) return false;
      spaceSeen = true;
      continue;
    }
    const bool ok = (i == 0 && (b == 0xE5 || b == 0x05)) || (b >= 0x20 && !invalidShortNameChar(b));
    if (!ok || spaceSeen) return false;
  }
  return true;
}

bool entryTimesValid(const uint8_t* entry) {
  return isValidDosTime(fatGet16(entry + 22)) && isValidDosTime(fatGet16(entry + 14)) &&
         isValidDosDate(fatGet16(entry + 24)) && isValidDosDate(fatGet16(entry + 16)) &&
         isValidDosDate(fatGet16(entry + 18));
}

bool hasValidFirstCluster(const uint8_t* entry) {
  const uint16_t low = fatGet16(entry + 26);
  const uint16_t high = fatGet16(entry + 20);
  if (entry[0] == 0xE5) return low > 1;
  const uint32_t cluster = (static_cast<uint32_t>(high) << 16) | low;
  return cluster > 1 && high < 0x1000;
}

bool isValidLabelName(const uint8_t* entry) {
  if (entry[0] == ' ') return false;
  for (int i = 0; i < 11; ++i) {
    const uint8_t b = entry[i];
    const bool ok = (i == 0 && (b == 0xE5 || b == 0x05)) || (b >= 0x20 && !invalidShortNameChar(b));
    if (!ok) return false;
  }
  return true;
}

std::string labelToText(const uint8_t* eleven) {
  int end = 11;
  while (end > 0 && (eleven[end - 1] == ' ' || eleven[end - 1] == 0)) --end;
  std::string raw;
  // A label entry keeps a first 0xE5 (CP850 "Õ") as 0x05, since 0xE5 there
  // marks a deleted entry; a boot sector holds it as it is.
  for (int i = 0; i < end; ++i) {
    const uint8_t b = i == 0 && eleven[0] == 0x05 ? 0xE5 : eleven[i];
    raw.push_back(b < 0x20 ? '_' : static_cast<char>(b));
  }
  return Cp850ToAnsi(raw);
}

std::string shortNameToText(const uint8_t* name, bool addDot) {
  std::string out;
  for (int i = 0; i < 11; ++i) {
    uint8_t b = name[i];
    if (b == ' ' || b == 0) continue;
    if (i == 8 && addDot) out.push_back('.');
    if (i == 0 && b == 0xE5) {
      out.push_back('_');  // the deletion mark
      continue;
    }
    // A name that starts with 0xE5 (CP850 "Õ") keeps it as 0x05.
    if (i == 0 && b == 0x05) b = 0xE5;
    out.push_back(b < 0x20 ? '_' : static_cast<char>(b));
  }
  return out;
}

namespace {

// The lower-case letter of a CP850 capital, or the byte itself.
uint8_t cp850Lower(uint8_t b) {
  if (b >= 'A' && b <= 'Z') return static_cast<uint8_t>(b + ('a' - 'A'));
  static constexpr uint8_t kPairs[][2] = {
      {0x80, 0x87}, {0x8E, 0x84}, {0x8F, 0x86}, {0x90, 0x82}, {0x92, 0x91}, {0x99, 0x94}, {0x9A, 0x81},
      {0x9D, 0x9B}, {0xA5, 0xA4}, {0xB5, 0xA0}, {0xB6, 0x83}, {0xB7, 0x85}, {0xC7, 0xC6}, {0xD1, 0xD0},
      {0xD2, 0x88}, {0xD3, 0x89}, {0xD4, 0x8A}, {0xD6, 0xA1}, {0xD7, 0x8C}, {0xD8, 0x8B}, {0xDE, 0x8D},
      {0xE0, 0xA2}, {0xE2, 0x93}, {0xE3, 0x95}, {0xE5, 0xE4}, {0xE8, 0xE7}, {0xE9, 0xA3}, {0xEA, 0x96},
      {0xEB, 0x97}, {0xED, 0xEC}};
  for (const auto& pair : kPairs)
    if (pair[0] == b) return pair[1];
  return b;
}

}  // namespace

std::string shortNameToDisplayName(const uint8_t* entry) {
  const bool label = (entry[11] & faVolumeAttr) != 0;
  std::array<uint8_t, 11> name;
  std::memcpy(name.data(), entry, 11);
  if (!label) {
    // Windows keeps an all-lower-case base or extension as upper case plus a
    // flag, letters beyond ASCII too (mcopy "übung.txt" stores "ÜBUNG TXT"
    // with both flags); Windows and Linux give those back in lower case.
    const uint8_t flags = entry[12];
    for (int i = 0; i < 11; ++i) {
      const bool lower = i < 8 ? (flags & 0x08) != 0 : (flags & 0x10) != 0;
      if (!lower) continue;
      if (i == 0 && name[0] == 0x05) {
        name[0] = 0xE4;  // "Õ", kept as 0x05 since 0xE5 marks a deleted entry: "õ"
      } else if (i > 0 || name[0] != 0xE5) {
        name[i] = cp850Lower(name[i]);
      }
    }
  }
  const std::string text = Cp850ToAnsi(shortNameToText(name.data(), !label));
  return MakeSafeFileName(text, false);
}

int lfnEntryCharsTo(const uint8_t* entry, char16_t* out) {
  int n = 0;
  auto part = [&](int offset, int units) {
    for (int i = 0; i < units; ++i) {
      const uint16_t u = fatGet16(entry + offset + 2 * i);
      if (u == 0x0000 || u == 0xFFFF) return;
      out[n++] = static_cast<char16_t>(u);
    }
  };
  part(1, 5);
  part(14, 6);
  part(28, 2);
  return n;
}

std::u16string lfnEntryChars(const uint8_t* entry) {
  char16_t units[13];
  return std::u16string(units, static_cast<size_t>(lfnEntryCharsTo(entry, units)));
}

bool isValidLfnEntry(const uint8_t* entry) {
  // Inside, text is UTF-8, which holds every code unit; a "?" is the one
  // character a name cannot carry and the sign of a unit lost in conversion.
  static constexpr int kOffsets[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
  for (int offset : kOffsets)
    if (fatGet16(entry + offset) == u'?') return false;
  return true;
}

uint8_t lfnChecksum(const uint8_t* name) {
  uint8_t sum = 0;
  for (int i = 0; i < 11; ++i) sum = static_cast<uint8_t>(((sum & 1) ? 0x80 : 0) + (sum >> 1) + name[i]);
  return sum;
}

bool isDotDirStart(const uint8_t* buffer, int64_t length) {
  if (!buffer || length < 2 * kFatDirEntrySize) return false;
  return (buffer[11] & faDirectoryAttr) != 0 && nameIs(buffer, ".          ") && (buffer[32 + 11] & faDirectoryAttr) != 0 &&
         nameIs(buffer + 32, "..         ");
}

bool getDotClusters(const uint8_t* buffer, int64_t length, uint32_t& dotCluster, uint32_t& dotDotCluster) {
  dotCluster = 0;
  dotDotCluster = 0;
  if (!buffer || length < kFatDirEntrySize) return false;
  if (!((buffer[11] & faDirectoryAttr) != 0 && nameIs(buffer, ".          "))) return false;
  dotCluster = TFATDirEntry::decode(buffer).firstCluster();
  if (length < 2 * kFatDirEntrySize) return false;
  const uint8_t* e1 = buffer + 32;
  if (!((e1[11] & faDirectoryAttr) != 0 && nameIs(e1, "..         "))) return false;
  dotDotCluster = TFATDirEntry::decode(e1).firstCluster();
  return true;
}

namespace {

// busybox's mkdosfs pads the label entry of the root folder with NULs where
// the other formatters put blanks: still a label, so the block is a folder.
bool isNulPaddedLabel(const uint8_t* e) {
  if (e[11] != faVolumeAttr) return false;
  uint8_t name[11];
  std::memcpy(name, e, sizeof name);
  int end = 11;
  while (end > 0 && name[end - 1] == 0) name[--end] = ' ';
  return end > 0 && end < 11 && isValidLabelName(name);
}

}  // namespace

bool isDirCluster(const uint8_t* buffer, int64_t length) {
  if (!buffer || length < kFatDirEntrySize) return false;
  const int64_t entries = length / kFatDirEntrySize;
  int64_t counted = 0;
  for (int64_t i = isDotDirStart(buffer, length) ? 2 : 0; i < entries; ++i) {
    const uint8_t* e = buffer + i * kFatDirEntrySize;
    if (e[0] == 0x00) break;
    if ((e[11] & faLongNameMask) == faLongNameMask) {
      if (fatGet16(e + 26) != 0 || !isValidLfnEntry(e)) return false;
    } else if ((!isValidShortName(e) && !isNulPaddedLabel(e)) || !entryTimesValid(e)) {
      return false;
    }
    if (e[11] & faReservedBits) return false;
    ++counted;
  }
  return counted > 0;
}

}  // namespace vantrel
