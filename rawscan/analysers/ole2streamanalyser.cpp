#include "rawscan/analysers/ole2streamanalyser.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "foundation/bytes.h"
#include "foundation/logger.h"
#include "rawscan/analysers/streamreads.h"
#include "rawscan/sigmatcher.h"

namespace vantrel {

namespace {

const std::string kSignature("\xD0\xCF\x11\xE0", 4);
constexpr int kHeaderSize = 512;
constexpr int kHeaderFatSlots = 109;
constexpr uint32_t kEndOfChain = 0xFFFFFFFE;
constexpr uint32_t kFatSector = 0xFFFFFFFD;
constexpr uint32_t kDifatSector = 0xFFFFFFFC;
// The read of the kind search: a multiple of the 32-byte step.
constexpr uint32_t kKindChunk = 65536;
constexpr uint32_t kDirEntrySize = 128;
// The object type of the directory's first entry.
constexpr uint8_t kRootStorage = 5;
// More directory sectors than any document's; a longer chain is damage.
constexpr size_t kMaxDirSectors = 65536;

struct TKindPattern {
  std::string bytes;
  const char* mime;
  bool name;  // a directory entry's name, not a stream's text
};

std::string utf16(const char* ascii) {
  std::string s;
  for (const char* p = ascii; *p; ++p) {
    s.push_back(*p);
    s.push_back('\0');
  }
  return s;
}

const std::vector<TKindPattern>& kindPatterns() {
  static const std::vector<TKindPattern> patterns = {
      {utf16("Word"), "application/msword", true},
      {utf16("Power"), "application/mspowerpoint", true},
      {utf16("PP40"), "application/mspowerpoint", true},
      {utf16("Workb"), "application/msexcel", true},
      {utf16("Book"), "application/msexcel", true},
      {std::string("\x04\x00", 2) + utf16("JSRV_"), "application/ichitaro", true},
      {"Microsoft Publisher", "application/mspublisher", false},
  };
  return patterns;
}

}  // namespace

TOLE2StreamAnalyser::TOLE2StreamAnalyser() : TStreamAnalyser("TOLE2StreamAnalyser") {
  AddMime("application/ole2", "ole2", "ico_word", "OLE2/Word file");
  AddMime("application/msword", "doc", "ico_word", "OLE2/Word file");
  AddMime("application/msexcel", "xls", "ico_excel", "OLE2/Excel file");
  AddMime("application/mspowerpoint", "ppt", "ico_pwrpoint", "OLE2/Powerpoint file");
  AddMime("application/mspublisher", "pub", "ico_word", "OLE2/Publisher file");
  AddMime("application/ichitaro", "jtd", "ico_word", "OLE2/Ichitaro file");
}

void TOLE2StreamAnalyser::registerSignatures(TSigMatcher& matcher, uint8_t index) {
  matcher.AddSignature(index, kSignature, 0);
}

bool TOLE2StreamAnalyser::detect(TComfortDataStream& stream, TAnalyseResult& result) {
  const int64_t p = stream.position();
  uint8_t sig[4];
  if (p < 0 || !streamreads::readAt(stream, p, sig, 4) || std::memcmp(sig, kSignature.data(), 4) != 0) return false;
  LogFmt(TLogLevel::DEBUG, "ole2 found");
  stream.setLittleEndian(true);
  result.mime = "application/ole2";
  result.analyser = this;
  result.start = p;
  result.stop = 0;
  result.openEnd = false;
  measureCompoundFile(stream, result);
  return true;
}

bool TOLE2StreamAnalyser::fatSectors(TComfortDataStream& stream, int64_t start, const uint8_t* header, uint32_t shift,
                                     uint32_t count, std::vector<uint32_t>& sectors) {
  sectors.clear();
  for (uint32_t j = 0; j < count && j < kHeaderFatSlots; ++j) sectors.push_back(Get32(header + 76 + 4 * j));
  if (count <= kHeaderFatSlots) return true;
  // Each DIFAT sector holds the numbers of further FAT sectors and, in its
  // last slot, the number of the next DIFAT sector. The chain is followed at
  // most as many sectors as the FAT sector count needs, so a loop ends it.
  const uint32_t sectorSize = 1u << shift;
  const uint32_t perSector = sectorSize / 4 - 1;
  const uint32_t needed = (count - kHeaderFatSlots + perSector - 1) / perSector;
  std::vector<uint8_t> buffer(sectorSize);
  uint32_t difat = Get32(header + 68);
  for (uint32_t k = 0; k < needed; ++k) {
    const int64_t at = start + ((static_cast<int64_t>(difat) + 1) << shift);
    if (!streamreads::readAt(stream, at, buffer.data(), sectorSize)) return false;
    for (uint32_t i = 0; i < perSector && sectors.size() < count; ++i) sectors.push_back(Get32(buffer.data() + 4 * i));
    difat = Get32(buffer.data() + 4 * perSector);
  }
  return sectors.size() == count;
}

void TOLE2StreamAnalyser::measureCompoundFile(TComfortDataStream& stream, TAnalyseResult& result) {
  const int64_t p = result.start;
  uint8_t header[kHeaderSize];
  if (!streamreads::readAt(stream, p, header, kHeaderSize)) return;
  // Version 3 files have 512-byte sectors, version 4 files 4096-byte ones;
  // any other shift is damage and leaves the end to the next file start.
  const uint32_t shift = Get16(header + 30);
  if (shift != 9 && shift != 12) return;
  const uint32_t sectorSize = 1u << shift;
  const uint32_t entriesPerSector = sectorSize / 4;
  // The FAT of the largest file the scan lists needs no more sectors than this.
  const int64_t maxFatSectors = maxStreamSize / sectorSize / entriesPerSector + 1;
  const uint32_t nFat = Get32(header + 44);
  if (nFat == 0 || nFat > maxFatSectors) return;
  std::vector<uint32_t> sectors;
  if (!fatSectors(stream, p, header, shift, nFat, sectors)) return;
  const uint64_t entries = static_cast<uint64_t>(nFat) * entriesPerSector;
  uint64_t last = 0;
  std::vector<uint8_t> fat(sectorSize);
  for (uint32_t j = 0; j < nFat; ++j) {
    const int64_t at = p + ((static_cast<int64_t>(sectors[j]) + 1) << shift);
    if (!streamreads::readAt(stream, at, fat.data(), sectorSize)) break;
    for (uint32_t k = 0; k < entriesPerSector; ++k) {
      const uint32_t e = Get32(fat.data() + 4 * k);
      const uint64_t i = static_cast<uint64_t>(j) * entriesPerSector + k;
      if (e < entries)
        last = std::max({last, static_cast<uint64_t>(e), i});
      else if (e == kEndOfChain || e == kFatSector || e == kDifatSector)
        last = std::max(last, i);
    }
  }
  // The header (one sector's room) and sectors 0..last.
  const int64_t size = static_cast<int64_t>((last + 2) << shift);
  result.stop = result.start + size - 1;
  // The directory opens with the root storage. Where the FAT counts the
  // directory's sector in but other bytes stand there, the file was cut
  // short (writers that put the FAT first and the directory last leave a
  // cut file a whole FAT): its end is only claimed, and a file confirmed to
  // start inside it ends it there. So it is where the FAT that was read does
  // not reach the directory's sector: sectors of that FAT lay past the cut.
  const uint32_t directory = Get32(header + 48);
  bool soundRoot = false;
  if (directory <= last) {
    uint8_t root[kDirEntrySize];
    soundRoot = streamreads::readAt(stream, p + ((static_cast<int64_t>(directory) + 1) << shift), root,
                                    kDirEntrySize) &&
                root[66] == kRootStorage;
  }
  if (!soundRoot) result.claimedFrom = p + kHeaderSize;
  // A sound directory without an office kind's name is a compound file of
  // another kind (a mail message, a drawing, an installer): its streams'
  // text ("Book" in a mail's body) names no kind; only Publisher names
  // itself in a stream.
  if (!kindFromDirectory(stream, p, header, shift, sectors, last, result))
    findKind(stream, p, size, soundRoot, result);
}

bool TOLE2StreamAnalyser::kindFromDirectory(TComfortDataStream& stream, int64_t p, const uint8_t* header,
                                            uint32_t shift, const std::vector<uint32_t>& fatSectors, uint64_t last,
                                            TAnalyseResult& result) {
  // The directory's sectors: the chain the header's first directory sector
  // starts, followed no further than the file's sectors, so a loop ends it.
  const uint32_t sectorSize = 1u << shift;
  const uint32_t entriesPerSector = sectorSize / 4;
  const uint32_t dirEntriesPerSector = sectorSize / kDirEntrySize;
  std::vector<uint32_t> directory;
  for (uint32_t s = Get32(header + 48); s <= last && directory.size() <= last && directory.size() < kMaxDirSectors;) {
    directory.push_back(s);
    const uint32_t fatIndex = s / entriesPerSector;
    if (fatIndex >= fatSectors.size()) break;
    uint8_t next[4];
    const int64_t at = p + ((static_cast<int64_t>(fatSectors[fatIndex]) + 1) << shift) + 4 * (s % entriesPerSector);
    if (!streamreads::readAt(stream, at, next, 4)) break;
    s = Get32(next);
  }
  const uint64_t entryCount = static_cast<uint64_t>(directory.size()) * dirEntriesPerSector;
  const auto readEntry = [&](uint32_t i, uint8_t* entry) {
    if (i >= entryCount) return false;
    const int64_t at = p + ((static_cast<int64_t>(directory[i / dirEntriesPerSector]) + 1) << shift) +
                       static_cast<int64_t>(i % dirEntriesPerSector) * kDirEntrySize;
    return streamreads::readAt(stream, at, entry, kDirEntrySize);
  };
  // The streams and storages at the top of the file, the root entry's
  // children: a tree through their left and right sibling numbers. Names
  // further down belong to embedded objects (a worksheet in a letter), which
  // do not make the file what it is.
  uint8_t entry[kDirEntrySize];
  if (!readEntry(0, entry)) return false;
  std::vector<bool> seen(static_cast<size_t>(entryCount), false);
  std::vector<uint32_t> pending = {Get32(entry + 76)};
  std::vector<uint32_t> top;
  while (!pending.empty()) {
    const uint32_t i = pending.back();
    pending.pop_back();
    if (i == 0 || i >= entryCount || seen[i] || !readEntry(i, entry)) continue;
    seen[i] = true;
    top.push_back(i);
    pending.push_back(Get32(entry + 68));
    pending.push_back(Get32(entry + 72));
  }
  // In the order of the directory, the first name that matches decides.
  std::sort(top.begin(), top.end());
  for (const uint32_t i : top) {
    if (!readEntry(i, entry)) continue;
    for (const TKindPattern& pattern : kindPatterns())
      if (std::memcmp(entry, pattern.bytes.data(), pattern.bytes.size()) == 0) {
        result.mime = pattern.mime;
        return true;
      }
  }
  return false;
}

void TOLE2StreamAnalyser::findKind(TComfortDataStream& stream, int64_t p, int64_t size, bool textOnly,
                                   TAnalyseResult& result) {
  // The first directory entry name met in the file decides; the names are
  // looked for at every 32-byte step, read a chunk at a time.
  std::vector<uint8_t> chunk(kKindChunk);
  for (int64_t o = 0; o < size; o += kKindChunk) {
    int64_t n = std::min<int64_t>(kKindChunk, size - o);
    n = std::min<int64_t>(n, stream.size() - (p + o)) / 32 * 32;
    if (n <= 0 || !streamreads::readAt(stream, p + o, chunk.data(), static_cast<uint32_t>(n))) return;
    for (int64_t k = 0; k < n; k += 32)
      for (const TKindPattern& pattern : kindPatterns())
        if ((!textOnly || !pattern.name) &&
            std::memcmp(chunk.data() + k, pattern.bytes.data(), pattern.bytes.size()) == 0) {
          result.mime = pattern.mime;
          return;
        }
  }
}

}  // namespace vantrel
