#include "rawscan/analysers/zipstreamanalyser.h"

#include <algorithm>
#include <cctype>
#include <vector>

#include "foundation/bytes.h"
#include "foundation/logger.h"
#include "rawscan/datastreams.h"
#include "rawscan/sigmatcher.h"

namespace vantrel {

namespace {

constexpr uint32_t kLocalSig = 0x04034B50;
constexpr uint32_t kCentralSig = 0x02014B50;
constexpr uint32_t kEndSig = 0x06054B50;
constexpr uint32_t kZip64EndSig = 0x06064B50;
constexpr uint32_t kZip64LocatorSig = 0x07064B50;
constexpr uint32_t kDescriptorSig = 0x08074B50;
constexpr uint32_t kDigitalSignatureSig = 0x05054B50;
constexpr uint32_t kExtraDataSig = 0x08064B50;
constexpr uint32_t kZip64Marker = 0xFFFFFFFF;
constexpr int kLocalSize = 30;
constexpr int kCentralSize = 46;
constexpr int kEndSize = 22;
constexpr int kZip64LocatorSize = 20;
// The fixed part of a zip64 end record is 44 bytes after its 12-byte lead;
// its extensible data is small in practice. A larger size field is damage.
constexpr uint64_t kZip64EndMin = 44;
constexpr uint64_t kZip64EndMax = 65536;
// Pieces of a file lie at sector starts: a file written between two pieces of
// an archive moves the second piece by whole sectors.
constexpr int64_t kSectorSize = 512;

struct TKind {
  const char* member;
  const char* mime;
};
constexpr TKind kKinds[] = {
    {"word/document.xml", "application/zip-msword"},
    {"ppt/presentation.xml", "application/zip-mspowerpoint"},
    {"xl/workbook.xml", "application/zip-msexcel"},
    {"content/riffdata.cdr", "image/cdr"},
};

// The signatures of the records an archive holds besides its local entries:
// bytes that carry one begin a record, not a local header cut short.
bool isRecordSignature(uint32_t signature) {
  return signature == kLocalSig || signature == kCentralSig || signature == kEndSig || signature == kZip64EndSig ||
         signature == kZip64LocatorSig || signature == kDescriptorSig || signature == kDigitalSignatureSig ||
         signature == kExtraDataSig;
}

// count bytes at absolute position into buffer; false when fewer are there.
bool readAt(TComfortDataStream& stream, int64_t position, uint8_t* buffer, uint32_t count) {
  if (position < 0 || position > stream.size() - count) return false;
  if (stream.seek(position, TSeekOrigin::soBeginning) != position) return false;
  return stream.Read(count, buffer) == static_cast<int32_t>(count);
}

std::string lowerName(const uint8_t* p, size_t n) {
  std::string s(reinterpret_cast<const char*>(p), n);
  const size_t zero = s.find('\0');
  if (zero != std::string::npos) s.resize(zero);
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string shownName(const uint8_t* p, size_t n) {
  std::string s(reinterpret_cast<const char*>(p), n);
  const size_t zero = s.find('\0');
  if (zero != std::string::npos) s.resize(zero);
  for (char& c : s)
    if (static_cast<unsigned char>(c) < 0x20) c = ' ';
  return s;
}

}  // namespace

TZipStreamAnalyser::TZipStreamAnalyser() : TStreamAnalyser("TZipStreamAnalyser") {
  maxStreamSize = kDefaultReach;
  AddMime("application/zip-compressed", "zip", "ico_zip", "ZIP archive");
  AddMime("application/zip-msword", "docx", "ico_word", "Word file");
  AddMime("application/zip-msexcel", "xlsx", "ico_excel", "Excel file");
  AddMime("application/zip-mspowerpoint", "pptx", "ico_pwrpoint", "Powerpoint file");
  AddMime("image/cdr", "cdr", "ico_bmp", "Corel file");
}

void TZipStreamAnalyser::registerSignatures(TSigMatcher& matcher, uint8_t index) {
  matcher.AddSignature(index, std::string("PK\x03\x04", 4), 0);
}

bool TZipStreamAnalyser::detect(TComfortDataStream& stream, TAnalyseResult& result) {
  const int64_t p = stream.position();
  uint8_t sig[4];
  if (p < 0 || stream.size() - p < 4 || stream.Read(4, sig) != 4 || Get32(sig) != kLocalSig) return false;
  stream.setLittleEndian(true);
  LogFmt(TLogLevel::DEBUG, "zip found");
  result.mime = "application/zip-compressed";
  result.analyser = this;
  result.start = p;
  result.openEnd = false;
  centralDirOffset = 0;
  localKind_.clear();
  std::string kind = readCentralDirectory(stream);
  if (centralDirOffset != 0 && !ownsDirectory(stream, p)) {
    // The next archive's directory, this one's being lost: neither its end nor its kind is ours.
    LogFmt(TLogLevel::DEBUG, "central directory at %d does not point back to the archive at %d", centralDirOffset, p);
    centralDirOffset = 0;
    kind.clear();
  }
  if (stream.seek(p, TSeekOrigin::soBeginning) != p) return false;
  bool directory = false;
  cutInEntry_ = false;
  const int64_t size = computeZipSize(stream, directory);
  if (kind.empty()) kind = localKind_;
  if (!kind.empty()) result.mime = kind;
  result.stop = p + size - 1;
  if (cutInEntry_) {
    // Cut inside an entry whose end is not known: the entries before it are
    // a minimum, and the archive runs on to the next file start.
    result.openEnd = true;
    result.stop = size > 0 ? p + size - 1 : 0;
    return true;
  }
  // Without a directory the archive was cut: the last entry's stated size
  // may run into the file written over it.
  result.claimedEnd = !directory;
  // Nothing vouches for the archive comment's bytes but the length before
  // them: a file written over a long comment ends the archive there.
  if (commentFrom_ > 0 && !result.claimedEnd) result.claimedFrom = p + commentFrom_;
  return true;
}

int64_t TZipStreamAnalyser::descriptorEnd(TComfortDataStream& stream, int64_t dataAt, int64_t reach) {
  int64_t from = dataAt;
  for (int tries = 0; tries < kDescriptorTries; ++tries) {
    if (stream.seek(from, TSeekOrigin::soBeginning) != from ||
        !stream.searchForward(std::string("PK\x07\x08", 4), reach - (from - dataAt)))
      return -1;
    const int64_t at = stream.position();
    uint8_t d[16];
    if (!readAt(stream, at, d, 16)) return -1;
    if (static_cast<int64_t>(Get32(d + 8)) == at - dataAt) {
      // A zip64 descriptor holds 8-byte sizes: 24 bytes, told by the record behind it.
      uint8_t n[4];
      if (!(readAt(stream, at + 16, n, 4) && isRecordSignature(Get32(n))) && readAt(stream, at + 24, n, 4) &&
          isRecordSignature(Get32(n)))
        return at + 24;
      return at + 16;
    }
    from = at + 1;
  }
  return -1;
}

// A zip64 writer may store the local header's offset only in the entry's
// zip64 extra field (id 1), the 32-bit field holding all ones: the field
// holds, in this order, each of the uncompressed size, the compressed size and
// the offset whose 32-bit field is all ones.
bool TZipStreamAnalyser::zip64LocalOffset(TComfortDataStream& stream, const uint8_t* central, int64_t& offset) {
  const uint16_t nameLength = Get16(central + 28);
  const uint16_t extraLength = Get16(central + 30);
  std::vector<uint8_t> extra(extraLength);
  if (extraLength == 0 || !readAt(stream, centralDirOffset + kCentralSize + nameLength, extra.data(), extraLength))
    return false;
  for (size_t at = 0; at + 4 <= extra.size();) {
    const uint16_t id = Get16(extra.data() + at);
    const size_t length = Get16(extra.data() + at + 2);
    if (at + 4 + length > extra.size()) return false;
    if (id == 1) {
      size_t field = at + 4;
      if (Get32(central + 24) == kZip64Marker) field += 8;
      if (Get32(central + 20) == kZip64Marker) field += 8;
      if (field + 8 > at + 4 + length) return false;
      const uint64_t value = Get64(extra.data() + field);
      if (value > static_cast<uint64_t>(INT64_MAX / 2)) return false;
      offset = static_cast<int64_t>(value);
      return true;
    }
    at += 4 + length;
  }
  return false;
}

// A zip64 writer puts a local entry's sizes in its zip64 extra field (id 1),
// the 32-bit fields holding all ones: the uncompressed size, then the
// compressed one.
bool TZipStreamAnalyser::localZip64Size(TComfortDataStream& stream, int64_t local, const uint8_t* header,
                                        int64_t& compressed) {
  const uint16_t nameLength = Get16(header + 26);
  const uint16_t extraLength = Get16(header + 28);
  std::vector<uint8_t> extra(extraLength);
  if (extraLength == 0 || !readAt(stream, local + kLocalSize + nameLength, extra.data(), extraLength)) return false;
  for (size_t at = 0; at + 4 <= extra.size();) {
    const uint16_t id = Get16(extra.data() + at);
    const size_t length = Get16(extra.data() + at + 2);
    if (at + 4 + length > extra.size()) return false;
    if (id == 1) {
      if (length < 16) return false;
      const uint64_t value = Get64(extra.data() + at + 12);
      if (value > static_cast<uint64_t>(INT64_MAX / 2)) return false;
      compressed = static_cast<int64_t>(value);
      return true;
    }
    at += 4 + length;
  }
  return false;
}

// An encrypted central directory has no header signatures to walk: its end
// is where the end records begin whose directory offset and size put the
// directory right after the entries. The end record holds them, or (all ones
// there) the zip64 end record its locator points to; a zip64 end record and
// locator may stand between the directory and the end record either way.
int64_t TZipStreamAnalyser::sealedDirectoryEnd(TComfortDataStream& stream, int64_t s, int64_t entries) {
  int64_t from = s + entries;
  uint8_t e[kEndSize];
  uint8_t z[56];
  for (int tries = 0; tries < kDescriptorTries; ++tries) {
    const int64_t reach = maxStreamSize - (from - s);
    if (reach <= 0 || stream.seek(from, TSeekOrigin::soBeginning) != from ||
        !stream.searchForward(std::string("PK\x05\x06", 4), reach))
      return -1;
    const int64_t at = stream.position();
    if (!readAt(stream, at, e, kEndSize)) return -1;
    // The zip64 end record the locator before the end record points to (-1: none).
    int64_t end64 = -1;
    if (readAt(stream, at - kZip64LocatorSize, z, kZip64LocatorSize) && Get32(z) == kZip64LocatorSig) {
      const uint64_t offset = Get64(z + 8);
      if (offset < static_cast<uint64_t>(at - s)) end64 = s + static_cast<int64_t>(offset);
    }
    uint64_t directoryOffset = Get32(e + 16);
    uint64_t directorySize = Get32(e + 12);
    if (end64 > 0 && readAt(stream, end64, z, sizeof z) && Get32(z) == kZip64EndSig) {
      if (directoryOffset == kZip64Marker) directoryOffset = Get64(z + 48);
      if (directorySize == kZip64Marker) directorySize = Get64(z + 40);
    } else {
      end64 = -1;
    }
    if (directoryOffset == static_cast<uint64_t>(entries) && directorySize > 0 &&
        directorySize <= static_cast<uint64_t>(at - (s + entries))) {
      const int64_t directoryEnd = s + entries + static_cast<int64_t>(directorySize);
      if (directoryEnd == at || directoryEnd == end64) return directoryEnd;
    }
    from = at + 1;
  }
  return -1;
}

bool TZipStreamAnalyser::ownsDirectory(TComfortDataStream& stream, int64_t start) {
  uint8_t c[kCentralSize];
  uint8_t l[kLocalSize];
  // Whether the directory entry at centralAt names the local header its
  // offset points to from start.
  const auto pointsBack = [&](int64_t centralAt, int64_t offset) {
    const int64_t local = start + offset;
    if (local + kLocalSize > centralDirOffset) return false;
    if (!readAt(stream, local, l, kLocalSize) || Get32(l) != kLocalSig) return false;
    const uint16_t nameLength = Get16(c + 28);
    if (Get16(l + 26) != nameLength) return false;
    if (nameLength == 0) return true;
    std::vector<uint8_t> a(nameLength);
    std::vector<uint8_t> b(nameLength);
    return readAt(stream, centralAt + kCentralSize, a.data(), nameLength) &&
           readAt(stream, local + kLocalSize, b.data(), nameLength) && a == b;
  };
  if (!readAt(stream, centralDirOffset, c, kCentralSize) || Get32(c) != kCentralSig) return false;
  int64_t offset = static_cast<int64_t>(Get32(c + 42));
  if (offset == kZip64Marker && !zip64LocalOffset(stream, c, offset)) return false;
  if (!pointsBack(centralDirOffset, offset)) return false;
  // The last entry too: the packages of one writer all begin with the same
  // member, so the directory of a later one passes the first entry's test
  // from a cut archive's start.
  int64_t last = centralDirOffset;
  int64_t after = centralDirOffset;
  for (int64_t at = centralDirOffset; at - centralDirOffset < maxStreamSize;) {
    if (!readAt(stream, at, c, kCentralSize) || Get32(c) != kCentralSig) break;
    last = at;
    at += kCentralSize + static_cast<int64_t>(Get16(c + 28)) + Get16(c + 30) + Get16(c + 32);
    after = at;
  }
  // The end record right behind the directory states where the directory
  // begins, counted from its archive's start: the directory of the next copy
  // of the same archive, or of a zip stored as this one's first member, counts
  // from a later start where a local header stands, though its entries'
  // offsets point back here. A directory that lies whole sectors further
  // from this start than its end record says lies behind sectors the archive
  // never held (a file written between two pieces of it): this archive ends
  // in them, whatever its entries' offsets point to. (A few bytes off is a
  // writer's slip, not a gap.)
  // A zip64 end record, when there is one, stands there instead and holds it.
  uint8_t e[56];
  uint64_t stated = kZip64Marker;
  if (readAt(stream, after, e, kEndSize) && Get32(e) == kEndSig)
    stated = Get32(e + 16);
  else if (readAt(stream, after, e, sizeof e) && Get32(e) == kZip64EndSig)
    stated = Get64(e + 48);
  if (stated != kZip64Marker && stated < static_cast<uint64_t>(centralDirOffset - start)) {
    const int64_t owner = centralDirOffset - static_cast<int64_t>(stated);
    if (readAt(stream, owner, l, 4) && Get32(l) == kLocalSig) return false;
    if ((owner - start) % kSectorSize == 0) return false;
  }
  if (last == centralDirOffset || !readAt(stream, last, c, kCentralSize)) return true;
  offset = static_cast<int64_t>(Get32(c + 42));
  // An offset kept in a zip64 extra field is left to the first entry's test.
  return offset == kZip64Marker || pointsBack(last, offset);
}

std::string TZipStreamAnalyser::readCentralDirectory(TComfortDataStream& stream) {
  std::string kind;
  if (!stream.searchForward(std::string("PK\x01\x02", 4), maxStreamSize)) return kind;
  LogFmt(TLogLevel::DEBUG, "central dir signature found");
  centralDirOffset = stream.position();
  int64_t position = centralDirOffset;
  int64_t total = 0;
  uint8_t header[kCentralSize];
  std::vector<uint8_t> name;
  while (total < maxStreamSize) {
    if (!readAt(stream, position, header, kCentralSize) || Get32(header) != kCentralSig) break;
    const uint16_t nameLength = Get16(header + 28);
    const uint16_t extraLength = Get16(header + 30);
    const uint16_t commentLength = Get16(header + 32);
    if (nameLength > 0) {
      name.resize(nameLength);
      if (!readAt(stream, position + kCentralSize, name.data(), nameLength)) break;
      LogFmt(TLogLevel::DEBUG, "zip entry: %s", shownName(name.data(), name.size()));
      const std::string lower = lowerName(name.data(), name.size());
      for (const TKind& k : kKinds)
        if (lower == k.member) kind = k.mime;
    }
    const int64_t entry = kCentralSize + static_cast<int64_t>(nameLength) + extraLength + commentLength;
    position += entry;
    total += entry;
  }
  return kind;
}

// The minimum size of an archive from s cut in the entry whose header begins
// size bytes in and whose data begin at dataAt: the header too when it lies
// inside one sector, so that the scan does not take it, at a sector start, for
// another archive; else the entries before it. A header across a sector
// boundary may be cut there by a file written over it, one past the disk's
// end (the stream's size end) by the disk.
int64_t TZipStreamAnalyser::headerKept(int64_t s, int64_t size, int64_t dataAt, int64_t end) {
  constexpr int64_t kSector = 512;
  return dataAt <= end && (s + size) / kSector == (dataAt - 1) / kSector ? dataAt - s : size;
}

int64_t TZipStreamAnalyser::computeZipSize(TComfortDataStream& stream, bool& directory) {
  const int64_t s = stream.position();
  const int64_t end = stream.size();
  int64_t size = 0;
  uint8_t b[kCentralSize];
  std::vector<uint8_t> name;
  if (centralDirOffset != 0) {
    size = centralDirOffset - s;
  } else {
    while (s + size < end && size < maxStreamSize && readAt(stream, s + size, b, kLocalSize) &&
           Get32(b) == kLocalSig) {
      const uint16_t nameLength = Get16(b + 26);
      if (nameLength > 0) {
        name.resize(nameLength);
        if (readAt(stream, s + size + kLocalSize, name.data(), nameLength)) {
          const std::string lower = lowerName(name.data(), name.size());
          for (const TKind& k : kKinds)
            if (lower == k.member) localKind_ = k.mime;
        }
      }
      const int64_t dataAt = s + size + kLocalSize + nameLength + Get16(b + 28);
      const bool descriptor = (Get16(b + 6) & 0x8) != 0;
      // 32-bit sums as stored; with 16-bit name and extra lengths they cannot wrap an int64.
      int64_t stated = static_cast<int64_t>(Get32(b + 18));
      int64_t compressed64 = 0;
      if (stated == kZip64Marker && localZip64Size(stream, s + size, b, compressed64)) stated = compressed64;
      int64_t next = dataAt + stated;
      if (descriptor && stated == 0) {
        // The sizes follow the data: the descriptor is found by its signature
        // and must count the bytes up to itself, or it is another entry's
        // (of this archive's lost tail or of another archive).
        next = descriptorEnd(stream, dataAt, maxStreamSize - size);
        if (next < 0) {
          cutInEntry_ = true;
          size = headerKept(s, size, dataAt, end);
          break;
        }
      } else if (next > end) {
        // The entry's data run past the disk: where the archive ends is not known.
        cutInEntry_ = true;
        size = headerKept(s, size, dataAt, end);
        break;
      } else if (descriptor) {
        uint8_t d[4];
        next += readAt(stream, next, d, 4) && Get32(d) == kDescriptorSig ? 16 : 12;
      }
      size = next - s;
    }
    // The walk stopped on the start of a record's signature that the bytes
    // after it spoil: a file written over the archive cut the next local
    // header there, and the archive's bytes run on into that header.
    if (!cutInEntry_ && readAt(stream, s + size, b, 4) && b[0] == 'P' && b[1] == 'K' && !isRecordSignature(Get32(b)))
      cutInEntry_ = true;
  }
  directory = readAt(stream, s + size, b, kCentralSize) && Get32(b) == kCentralSig;
  if (!directory && !cutInEntry_ && size > 0) {
    // Still a claimed end: nothing vouches for the bytes between the entries
    // and the end records, and a file written over them ends the archive.
    const int64_t sealedEnd = sealedDirectoryEnd(stream, s, size);
    if (sealedEnd > 0) size = sealedEnd - s;
  }
  // Where the last directory entry begins (-1: none walked).
  int64_t lastCentral = -1;
  while (readAt(stream, s + size, b, kCentralSize) && Get32(b) == kCentralSig) {
    lastCentral = size;
    size += kCentralSize + static_cast<int64_t>(Get16(b + 28)) + Get16(b + 30) + Get16(b + 32);
  }
  // zip64: the end record and its locator stand between the directory and the end record.
  if (readAt(stream, s + size, b, 12) && Get32(b) == kZip64EndSig) {
    const uint64_t recordSize = Get64(b + 4);
    if (recordSize >= kZip64EndMin && recordSize <= kZip64EndMax) size += 12 + static_cast<int64_t>(recordSize);
  }
  if (readAt(stream, s + size, b, kZip64LocatorSize) && Get32(b) == kZip64LocatorSig) size += kZip64LocatorSize;
  commentFrom_ = 0;
  if (readAt(stream, s + size, b, kEndSize) && Get32(b) == kEndSig) {
    if (Get16(b + 20) > 0) commentFrom_ = size + kEndSize;
    size += kEndSize + Get16(b + 20);
  } else if (lastCentral > 0 && !cutInEntry_) {
    // A directory without its end record: a file written over the directory
    // cut it, inside the last entry walked, whose stated lengths ran into
    // that file. The entries before it are a minimum, and the archive runs
    // on to the next file start.
    size = lastCentral;
    cutInEntry_ = true;
  }
  return size;
}

}  // namespace vantrel
