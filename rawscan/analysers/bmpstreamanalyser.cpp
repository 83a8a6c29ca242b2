#include "rawscan/analysers/bmpstreamanalyser.h"

#include <cstdlib>

#include "foundation/bytes.h"
#include "rawscan/analysers/streamreads.h"
#include "rawscan/sigmatcher.h"

namespace vantrel {

namespace {

constexpr int kFileHeader = 14;
// Bytes a writer may leave between the pixel data and the stated end (row
// padding of the last row, an alignment gap, a trailing colour profile).
constexpr int64_t kSlack = 65536;

enum : uint32_t { kRGB = 0, kRLE8 = 1, kRLE4 = 2, kBitFields = 3, kJPEG = 4, kPNG = 5, kAlphaBitFields = 6 };

bool knownHeaderSize(uint32_t n) {
  return n == 12 || n == 16 || n == 40 || n == 52 || n == 56 || n == 64 || n == 108 || n == 124;
}

}  // namespace

TBMPStreamAnalyser::TBMPStreamAnalyser() : TStreamAnalyser("TBMPStreamAnalyser") {
  AddMime("image/bitmap", "bmp", "ico_bmp", "Bitmap file");
}

void TBMPStreamAnalyser::registerSignatures(TSigMatcher& matcher, uint8_t index) {
  matcher.AddSignature(index, "BM", 0);
}

bool TBMPStreamAnalyser::detect(TComfortDataStream& stream, TAnalyseResult& result) {
  const int64_t s = stream.position();
  uint8_t h[kFileHeader + 124] = {};
  if (s < 0 || !streamreads::readAt(stream, s, h, kFileHeader + 4)) return false;
  if (h[0] != 'B' || h[1] != 'M' || Get32(h + 6) != 0) return false;
  const uint32_t fileSize = Get32(h + 2);
  const uint32_t dataOffset = Get32(h + 10);
  const uint32_t infoSize = Get32(h + 14);
  if (!knownHeaderSize(infoSize) || dataOffset < kFileHeader + infoSize) return false;
  if (!streamreads::readAt(stream, s, h, kFileHeader + infoSize)) return false;
  const uint8_t* info = h + kFileHeader;
  int64_t width;
  int64_t height;
  uint16_t planes;
  uint16_t bits;
  uint32_t compression = kRGB;
  uint32_t imageSize = 0;
  if (infoSize == 12) {
    width = Get16(info + 4);
    height = Get16(info + 6);
    planes = Get16(info + 8);
    bits = Get16(info + 10);
  } else {
    width = static_cast<int32_t>(Get32(info + 4));
    height = static_cast<int32_t>(Get32(info + 8));
    planes = Get16(info + 12);
    bits = Get16(info + 14);
    if (infoSize >= 20) compression = Get32(info + 16);
    if (infoSize >= 24) imageSize = Get32(info + 20);
  }
  if (planes != 1 || width <= 0 || height == 0 || width > 65535 || std::llabs(height) > 65535) return false;
  if (compression > kAlphaBitFields) return false;
  if (bits == 0) {
    // An embedded JPEG or PNG picture has no depth of its own (bit count 0);
    // its signature at the data offset has to be there.
    if (compression != kJPEG && compression != kPNG) return false;
    uint8_t lead[4];
    if (!streamreads::readAt(stream, s + dataOffset, lead, sizeof lead)) return false;
    const bool jpeg = lead[0] == 0xFF && lead[1] == 0xD8 && lead[2] == 0xFF;
    const bool png = lead[0] == 0x89 && lead[1] == 'P' && lead[2] == 'N' && lead[3] == 'G';
    if (compression == kJPEG ? !jpeg : !png) return false;
  } else if (bits != 1 && bits != 2 && bits != 4 && bits != 8 && bits != 16 && bits != 24 && bits != 32) {
    return false;
  }
  if ((compression == kRLE8 && bits != 8) || (compression == kRLE4 && bits != 4)) return false;

  // The pixel bytes the header describes: whole rows of 4-byte units, or the
  // stated size of compressed data.
  int64_t pixels;
  if (compression == kRGB || compression == kBitFields || compression == kAlphaBitFields)
    pixels = (width * bits + 31) / 32 * 4 * std::llabs(height);
  else
    pixels = imageSize;
  const int64_t least = static_cast<int64_t>(dataOffset) + pixels;
  result.mime = "image/bitmap";
  result.start = s;
  result.analyser = this;
  if (pixels > 0 && fileSize >= least && fileSize <= least + kSlack && endWithin(s, fileSize) > 0) {
    result.stop = s + fileSize - 1;
    result.openEnd = false;
    result.claimedEnd = true;
    return true;
  }
  // Only a minimum: the raw analyser ends the file at the next detected start,
  // which also ends it when the minimum is dropped as damage.
  result.stop = endWithin(s, least);
  result.openEnd = true;
  return true;
}

}  // namespace vantrel
