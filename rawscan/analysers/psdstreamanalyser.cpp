#include "rawscan/analysers/psdstreamanalyser.h"

#include <algorithm>
#include <vector>

#include "foundation/bytes.h"
#include "foundation/logger.h"
#include "rawscan/analysers/metadatatrailers.h"
#include "rawscan/datastreams.h"
#include "rawscan/sigmatcher.h"

namespace vantrel {

namespace {

const std::string kSignature("8BPS\x00\x01\x00\x00\x00\x00\x00\x00", 12);

}  // namespace

TPSDStreamAnalyser::TPSDStreamAnalyser() : TStreamAnalyser("TPSDStreamAnalyser") {
  AddMime("image/psd", "psd", "ico_bmp", "Photoshop file");
}

void TPSDStreamAnalyser::registerSignatures(TSigMatcher& matcher, uint8_t index) {
  matcher.AddSignature(index, kSignature, 0);
}

bool TPSDStreamAnalyser::detect(TComfortDataStream& stream, TAnalyseResult& result) {
  const int64_t s = stream.position();
  if (s < 0 || !stream.matchString(kSignature)) return false;
  stream.setLittleEndian(false);
  const uint32_t channels = stream.readWord();
  const uint32_t height = stream.readDWord();
  const uint32_t width = stream.readDWord();
  const uint32_t depth = stream.readWord();
  const uint32_t mode = stream.readWord();
  if (height >= 100001 || channels > 24 || depth > 64 || mode > 32) {
    stream.setLittleEndian(true);
    return false;
  }
  // Colour mode data, image resources, layer and mask information.
  bool sections = true;
  for (int i = 0; i < 3 && sections; ++i) {
    const uint32_t length = stream.readDWord();
    if (length > 0) sections = stream.seek(length, TSeekOrigin::soCurrent) >= 0;
  }
  fileSize_ = 0;
  const uint32_t compression = sections ? stream.readWord() : 0xFFFF;
  if (compression == 0) {
    // Raw: the rows of every channel one after the other, each of width x
    // depth bits in whole bytes (ImageMagick writes layered pictures so).
    const uint64_t rowBytes = (static_cast<uint64_t>(width) * depth + 7) / 8;
    fileSize_ = static_cast<int64_t>(static_cast<uint64_t>(stream.position() - s) +
                                     static_cast<uint64_t>(channels) * height * rowBytes);
  } else if (compression == 1) {
    // The row byte counts (16-bit, one per row of each channel), read in bulk.
    const uint64_t rows = static_cast<uint64_t>(channels) * height;
    uint64_t size = static_cast<uint64_t>(stream.position() - s) + rows * 2;
    // PackBits at its worst (every byte a literal of its own) doubles a row:
    // a larger count is no row count (sections whose lengths run past the
    // file's end led the read into the next file's bytes) and would make an
    // end that hides that file.
    const uint64_t rowBytes = (static_cast<uint64_t>(width) * depth + 7) / 8;
    const uint64_t maxRow = 2 * rowBytes + 2;
    std::vector<uint8_t> buffer(TDataStream::kMaxRead);
    bool complete = true;
    bool plausible = true;
    for (uint64_t done = 0; done < rows && complete && plausible;) {
      const auto want = static_cast<uint32_t>(std::min<uint64_t>((rows - done) * 2, TDataStream::kMaxRead));
      const int32_t got = stream.Read(want, buffer.data());
      complete = got == static_cast<int32_t>(want);
      for (int32_t i = 0; i + 1 < got; i += 2) {
        const uint32_t count = GetBe16(buffer.data() + i);
        plausible = plausible && count <= maxRow;
        size += count;
      }
      done += want / 2;
    }
    // Row counts cut off by the disk's end give no size.
    if (complete && plausible) fileSize_ = static_cast<int64_t>(size);
  }
  // Photo Mechanic's record appended behind the image data is the file's last part.
  if (fileSize_ > 0) fileSize_ = metadatatrailers::endOfTrailers(stream, s, s + fileSize_, stream.size()) - s;
  result.found("image/psd", s, fileSize_ > 0 ? s + fileSize_ - 1 : 0, this);
  // Raw pixels are counted from the header, not walked: in a PSD cut short
  // (its sections claiming bytes it no longer has) a file found inside them
  // ends it there.
  result.claimedEnd = fileSize_ > 0 && compression == 0;
  stream.setLittleEndian(true);
  log(TLogLevel::DEBUG, "mimeType: image/psd");
  return true;
}

}  // namespace vantrel
