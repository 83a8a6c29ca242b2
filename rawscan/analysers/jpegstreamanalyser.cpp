#include "rawscan/analysers/jpegstreamanalyser.h"

#include <algorithm>
#include <cstring>

#include "foundation/bytes.h"
#include "foundation/logger.h"
#include "rawscan/analysers/metadatatrailers.h"
#include "rawscan/analysers/streamreads.h"
#include "rawscan/datastreams.h"
#include "rawscan/sigmatcher.h"

namespace vantrel {

namespace {

// Segments one picture's header may have before its scan data; damaged data
// that keeps looking like segments ends the walk here.
constexpr int kMaxSegments = 65536;

const std::string kSOIAndMarker("\xFF\xD8\xFF", 3);
const std::string kEOI("\xFF\xD9", 2);

// The segments before the scan data looked at for an MPO index, and the
// index's bounds: APP2 bytes read, directory entries, pictures.
constexpr int kMaxIndexSegments = 32;
constexpr uint32_t kMaxIndexBytes = 4096;
constexpr uint32_t kMaxIndexEntries = 64;
constexpr uint32_t kMaxPictures = 16;

// The length from start of a multi-picture file, as the MP index in the first
// picture's APP2 "MPF" segment gives it: the end of its farthest picture, each
// picture after the first checked for its start marker. 0 without a usable index.
int64_t mpoIndexEnd(TComfortDataStream& stream, int64_t start) {
  int64_t at = start + 2;
  for (int n = 0; n < kMaxIndexSegments; ++n) {
    uint8_t m[4];
    if (!streamreads::readAt(stream, at, m, 4) || m[0] != 0xFF || m[1] == 0xDA || m[1] == 0xD9) return 0;
    const uint32_t length = static_cast<uint32_t>(m[2]) << 8 | m[3];
    if (length < 2) return 0;
    if (m[1] != 0xE2 || length < 2 + 4 + 8) {
      at += 2 + length;
      continue;
    }
    uint8_t b[kMaxIndexBytes];
    const uint32_t size = std::min(length - 2, kMaxIndexBytes);
    if (!streamreads::readAt(stream, at + 4, b, size) || std::memcmp(b, "MPF\0", 4) != 0) {
      at += 2 + length;
      continue;
    }
    // A TIFF header and directory; offsets count from the header.
    const uint8_t* t = b + 4;
    const uint32_t tn = size - 4;
    const bool little = t[0] == 'I' && t[1] == 'I';
    if (!(little || (t[0] == 'M' && t[1] == 'M'))) return 0;
    auto u16 = [&](uint32_t o) { return little ? Get16(t + o) : GetBe16(t + o); };
    auto u32 = [&](uint32_t o) { return little ? Get32(t + o) : GetBe32(t + o); };
    if (u16(2) != 42) return 0;
    const int64_t header = at + 8;
    const uint32_t dir = u32(4);
    if (static_cast<uint64_t>(dir) + 2 > tn) return 0;
    const uint32_t entries = std::min<uint32_t>(u16(dir), kMaxIndexEntries);
    for (uint32_t e = 0; e < entries; ++e) {
      const uint32_t o = dir + 2 + 12 * e;
      if (static_cast<uint64_t>(o) + 12 > tn) return 0;
      // MPEntry: 16 bytes a picture, the first at offset 0.
      if (u16(o) != 0xB002) continue;
      const uint32_t count = u32(o + 4), list = u32(o + 8);
      if (u16(o + 2) != 7 || count % 16 != 0 || count < 32 || count > 16 * kMaxPictures ||
          static_cast<uint64_t>(list) + count > tn)
        return 0;
      int64_t end = 0;
      for (uint32_t k = 0; k < count / 16; ++k) {
        const int64_t bytes = u32(list + 16 * k + 4), offset = u32(list + 16 * k + 8);
        if (bytes == 0 || (k == 0) != (offset == 0)) return 0;
        uint8_t soi[3];
        if (k > 0 && (!streamreads::readAt(stream, header + offset, soi, 3) || soi[0] != 0xFF || soi[1] != 0xD8 ||
                      soi[2] != 0xFF))
          return 0;
        end = std::max(end, k == 0 ? bytes : header - start + offset + bytes);
      }
      return end;
    }
    return 0;
  }
  return 0;
}

// Whether the picture at start is DCT-coded and holds no quantisation table
// before its scan data: the segment walk passes a DCT frame header and reaches
// SOS without passing a DQT. Such a stream (a strip of a JPEG-compressed TIFF,
// whose tables sit in the TIFF's own directory) cannot be shown alone; a
// lossless or JPEG-LS picture has no such table and stands alone. False when
// the walk does not reach SOS.
bool lacksQuantTables(TComfortDataStream& stream, int64_t start) {
  int64_t at = start + 2;
  bool dct = false;
  for (int n = 0; n < kMaxIndexSegments; ++n) {
    uint8_t m[4];
    if (!streamreads::readAt(stream, at, m, 4) || m[0] != 0xFF) return false;
    if (m[1] == 0xDB) return false;
    if (m[1] == 0xDA) return dct;
    // SOF0-2, 5-6, 9-10, 13-14: the DCT frames; 3, 7, 11 and 15 are lossless.
    if (m[1] >= 0xC0 && m[1] <= 0xCF && m[1] != 0xC4 && m[1] != 0xC8 && m[1] != 0xCC && (m[1] & 3) != 3) dct = true;
    const uint32_t length = static_cast<uint32_t>(m[2]) << 8 | m[3];
    if (length < 2) return false;
    at += 2 + length;
  }
  return false;
}

}  // namespace

TJPEGStreamAnalyser::TJPEGStreamAnalyser() : TStreamAnalyser("TJPEGStreamAnalyser") {
  AddMime("image/jpeg", "jpg", "ico_photoicon", "JPEG image");
  AddMime("image/mpo", "mpo", "ico_photoicon", "Fuji stereo image");
}

void TJPEGStreamAnalyser::registerSignatures(TSigMatcher& matcher, uint8_t index) {
  matcher.AddSignature(index, kSOIAndMarker, 0);
}

bool TJPEGStreamAnalyser::detect(TComfortDataStream& stream, TAnalyseResult& result) {
  const int64_t p = stream.position();
  if (p < 0 || !stream.matchString(kSOIAndMarker)) return false;
  result.mime = "image/jpeg";
  result.start = p;
  result.openEnd = true;
  result.analyser = this;
  // An MPO's index gives its end, also where a later picture starts on a
  // sector boundary (Fujifilm pads the first picture to one) and would else
  // be taken for a file of its own.
  const int64_t end = endWithin(p, mpoIndexEnd(stream, p));
  if (end > 0 && end < stream.size()) {
    result.mime = "image/mpo";
    result.stop = end;
    result.openEnd = false;
  } else if (lacksQuantTables(stream, p)) {
    // A stream without tables is part of another file: inside the bytes a
    // TIFF's header claims it must not end that TIFF.
    result.weakStart = true;
  }
  return true;
}

bool TJPEGStreamAnalyser::finishResult(TComfortDataStream& stream, TAnalyseResult& result) {
  // The end an MPO's index gave stands.
  if (result.mime == "image/mpo" && !result.openEnd) return false;
  if (stream.seek(result.start + 2, TSeekOrigin::soBeginning) != result.start + 2) return false;
  // The next file's start (or the disk's end) bounds every search: the bytes
  // from there on are another file's, whatever markers they hold.
  int64_t bound = result.stop > result.start ? result.stop + 1 : stream.size();
  auto within = [&](int64_t limit) { return std::max<int64_t>(0, std::min(limit, bound - stream.position())); };
  stream.setLittleEndian(false);
  bool mpo = false;
  int64_t sosPos = 0;
  bool walking = true;
  while (walking) {
    // The marker segments up to the scan data.
    for (int n = 0; n < kMaxSegments; ++n) {
      const int64_t at = stream.position();
      const uint32_t v = stream.readDWord();
      if ((v >> 24) != 0xFF) break;
      if (((v >> 16) & 0xFF) == 0xDA) {
        sosPos = at;
        logFmt(TLogLevel::DEBUG, "SOS marker found at %d", sosPos);
        break;
      }
      // A file of metadata alone (as a metadata editor writes one) ends its
      // segments with EOI, no scan data before it.
      if (((v >> 16) & 0xFF) == 0xD9 && !mpo) {
        logFmt(TLogLevel::DEBUG, "EOI marker before any scan data at %d", at);
        result.stop = at + 1;
        break;
      }
      const uint32_t length = v & 0xFFFF;
      if (length == 0) break;
      // A length below 2 would step back into the marker: damaged data.
      if (length < 2 || stream.seek(static_cast<int64_t>(length) - 2, TSeekOrigin::soCurrent) < 0) break;
    }
    walking = false;
    if (sosPos == 0) break;
    // The header's own segment lengths led past the next file's start to the
    // scan data: that start lay inside one of its segments (an EXIF or
    // Photoshop thumbnail on a sector boundary) and bounds nothing.
    if (!mpo && sosPos >= bound) bound = stream.size();
    if (!stream.searchForward(kEOI, within(kEOISearchLimit))) {
      // The disk ending inside the scan data (its last bytes beyond the
      // disk's last whole block, or cut by the disk's end) says nothing of
      // the picture's format: it is kept up to the disk's end.
      if (bound == stream.size() && stream.position() >= stream.size())
        logFmt(TLogLevel::INFO, "EOI marker not found before the disk's end at %d", stream.size());
      else
        logFmt(TLogLevel::WARNING, "EOI marker not found, wrong JPEG format, exiting");
      break;
    }
    const int64_t e = stream.position();
    logFmt(TLogLevel::DEBUG, "EOI marker found at %d", e);
    result.stop = e + 1;
    // Metadata a program appended behind the EOI is the picture's last part
    // (and a thumbnail inside it no second picture of an MPO).
    const int64_t tail = metadatatrailers::endOfTrailers(stream, result.start, e + 2, bound);
    if (tail > e + 2) {
      result.stop = tail - 1;
      break;
    }
    if (mpo) {
      result.mime = "image/mpo";
      break;
    }
    if (stream.seek(e + 2, TSeekOrigin::soBeginning) != e + 2) break;
    if (!stream.searchForward(kSOIAndMarker, within(kSecondPictureLimit))) break;
    const int64_t q = stream.position();
    if (q % 512 == 0) break;
    mpo = true;
    logFmt(TLogLevel::DEBUG, "MPO 3D jpeg file start found at %d", q);
    if (stream.seek(q + 2, TSeekOrigin::soBeginning) != q + 2) break;
    walking = true;
  }
  stream.setLittleEndian(true);
  return false;
}

}  // namespace vantrel
