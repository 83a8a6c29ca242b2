#include "rawscan/analysers/mp3streamanalyser.h"

#include <cstring>
#include <string>

#include "foundation/logger.h"
#include "rawscan/analysers/streamreads.h"
#include "rawscan/datastreams.h"
#include "rawscan/sigmatcher.h"

namespace vantrel {

namespace {

// kbit/s by bitrate index 1..14 (index 0 unused here).
constexpr uint16_t kMpeg1Layer1[15] = {0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448};
constexpr uint16_t kMpeg1Layer2[15] = {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384};
constexpr uint16_t kMpeg1Layer3[15] = {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320};
constexpr uint16_t kMpeg2Layer1[15] = {0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256};
constexpr uint16_t kMpeg2Layer23[15] = {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160};
// Hz by version (0 MPEG 2.5, 2 MPEG 2, 3 MPEG 1) and sampling index.
constexpr uint32_t kRates[4][3] = {{11025, 12000, 8000}, {0, 0, 0}, {22050, 24000, 16000}, {44100, 48000, 32000}};

// A stream that ends at the disk's end (or in its last, partial block) has
// no next header to read: that is the end, no read error.
bool readFour(TComfortDataStream& stream, uint8_t b[4]) {
  return stream.size() - stream.position() >= 4 && stream.Read(4, b) == 4;
}

uint32_t bigEndian32(const uint8_t* b) {
  return static_cast<uint32_t>(b[0]) << 24 | static_cast<uint32_t>(b[1]) << 16 | static_cast<uint32_t>(b[2]) << 8 | b[3];
}

// Whether the Layer III frame at at carries the Xing or Info header encoders
// write into a silent first frame, and it counts exactly the bytes and frames
// walked (the frames with or without that first one: writers differ).
bool infoFrameConfirms(TComfortDataStream& stream, int64_t at, int32_t frames, int64_t bytes) {
  uint8_t h[4];
  if (!streamreads::readAt(stream, at, h, 4) || ((h[1] >> 1) & 3) != 1) return false;
  const bool mpeg1 = ((h[1] >> 3) & 3) == 3;
  const bool mono = (h[3] >> 6) == 3;
  const int64_t sideInfo = mpeg1 ? (mono ? 17 : 32) : (mono ? 9 : 17);
  const int64_t offset = 4 + ((h[1] & 1) ? 0 : 2) + sideInfo;
  uint8_t x[16];
  if (!streamreads::readAt(stream, at + offset, x, sizeof x)) return false;
  const std::string id(reinterpret_cast<const char*>(x), 4);
  if (id != "Xing" && id != "Info") return false;
  // Flags: 1 the frame count follows, 2 the byte count after it.
  if ((x[7] & 3) != 3) return false;
  const uint32_t counted = bigEndian32(x + 8);
  return bigEndian32(x + 12) == bytes && (counted + 1 == static_cast<uint32_t>(frames) ||
                                          counted == static_cast<uint32_t>(frames));
}

// The length of an ID3v2.4 tag with a footer at at (header, body, footer), or
// 0. Written behind the frames it ends the file (the footer lets players find
// it from the end); one followed by a frame header is the leading tag of the
// next file.
int64_t appendedTagLength(TComfortDataStream& stream, int64_t at) {
  uint8_t h[10];
  if (!streamreads::readAt(stream, at, h, 10) || h[0] != 'I' || h[1] != 'D' || h[2] != '3' || h[3] != 4 ||
      !(h[5] & 0x10))
    return 0;
  int64_t size = 0;
  for (int i = 6; i < 10; ++i) {
    if (h[i] & 0x80) return 0;
    size = size << 7 | h[i];
  }
  uint8_t f[10];
  if (!streamreads::readAt(stream, at + 10 + size, f, 10) || f[0] != '3' || f[1] != 'D' || f[2] != 'I' ||
      std::memcmp(f + 3, h + 3, 7) != 0)
    return 0;
  uint8_t next[2];
  if (streamreads::readAt(stream, at + 20 + size, next, 2) && next[0] == 0xFF && (next[1] & 0xE0) == 0xE0) return 0;
  return 20 + size;
}

// The length of the APEv2 tag whose header (or, without one, whose footer)
// lies at at: its size counts the items and the footer, a header comes on
// top. 0 when no tag of a sane size is there.
int64_t apeTagLength(TComfortDataStream& stream, int64_t at) {
  uint8_t f[32];
  if (!streamreads::readAt(stream, at, f, 32) || std::memcmp(f, "APETAGEX", 8) != 0) return 0;
  const uint32_t size = static_cast<uint32_t>(f[12]) | f[13] << 8 | f[14] << 16 | static_cast<uint32_t>(f[15]) << 24;
  if (size < 32 || size >= (1u << 24)) return 0;
  return size + ((f[23] & 0x80) ? 32 : 0);
}

bool isID3v1At(TComfortDataStream& stream, int64_t at) {
  uint8_t t[3];
  return streamreads::readAt(stream, at, t, 3) && t[0] == 'T' && t[1] == 'A' && t[2] == 'G';
}

// The length of a Lyrics3 block at at, which always stands right before an
// ID3v1 tag, or 0. Version 1 ends with "LYRICSEND" within 5100 bytes of
// lyrics; version 2 with six digits counting its bytes up to them and
// "LYRICS200".
int64_t lyricsLength(TComfortDataStream& stream, int64_t at) {
  static const std::string kBegin = "LYRICSBEGIN";
  char b[11];
  if (!streamreads::readAt(stream, at, b, 11) || std::string(b, 11) != kBegin) return 0;
  if (stream.seek(at, TSeekOrigin::soBeginning) == at && stream.searchForward("LYRICS200", 1000000 + 20)) {
    const int64_t end = stream.position();
    char digits[6];
    if (end - at >= 17 && streamreads::readAt(stream, end - 6, digits, 6)) {
      int64_t size = 0;
      bool number = true;
      for (char c : digits) {
        number = number && c >= '0' && c <= '9';
        size = size * 10 + (c - '0');
      }
      if (number && size == end - 6 - at && isID3v1At(stream, end + 9)) return end + 9 - at;
    }
  }
  if (stream.seek(at, TSeekOrigin::soBeginning) == at && stream.searchForward("LYRICSEND", 11 + 5100 + 9)) {
    const int64_t end = stream.position();
    if (isID3v1At(stream, end + 9)) return end + 9 - at;
  }
  return 0;
}

}  // namespace

namespace id3 {

// Version 2 (three-letter frame names, as older iTunes wrote) has the same header and size.
bool isID3v2Header(const uint8_t b[4]) {
  return b[0] == 'I' && b[1] == 'D' && b[2] == '3' && (b[3] == 2 || b[3] == 3 || b[3] == 4);
}

bool skipID3v2Tag(TComfortDataStream& stream, uint8_t majorVersion) {
  uint8_t h[6];
  if (stream.size() - stream.position() < 6 || stream.Read(6, h) != 6 || h[0] == 0xFF) return false;
  int64_t size = 0;
  for (int i = 2; i < 6; ++i) {
    // A size byte with bit 7 set is no synchsafe integer: not a tag.
    if (h[i] & 0x80) return false;
    size = size << 7 | h[i];
  }
  // Version 4 may end with a 10-byte footer the size does not count.
  if (majorVersion == 4 && (h[1] & 0x10)) size += 10;
  const int64_t target = stream.position() + size;
  return stream.seek(size, TSeekOrigin::soCurrent) == target;
}

}  // namespace id3

TMP3StreamAnalyser::TMP3StreamAnalyser() : TStreamAnalyser("TMP3StreamAnalyser") {
  AddMime("audio/mp3", "mp3", "ico_audio", "MP3 audio");
}

void TMP3StreamAnalyser::registerSignatures(TSigMatcher& matcher, uint8_t index) {
  // One signature for the tag of every version (detect tells 2, 3 and 4 from
  // the rest): the raw matcher's 256 signatures leave room for rows of the
  // external signature file.
  matcher.AddSignature(index, "ID3", 0);
  matcher.AddSignature(index, std::string("\xFF", 1), 0);
}

bool TMP3StreamAnalyser::parseFrameHeader(const uint8_t b[4]) {
  if (b[0] != 0xFF || (b[1] & 0xE0) != 0xE0) return false;
  version = (b[1] >> 3) & 3;
  if (version == 1) return false;
  layer = (b[1] >> 1) & 3;
  if (layer == 0) return false;
  protection = b[1] & 1;
  bitrateIndex = b[2] >> 4;
  if (bitrateIndex == 0 || bitrateIndex == 15) return false;
  samplingIndex = (b[2] >> 2) & 3;
  if (samplingIndex == 3) return false;
  emphasis = b[3] & 3;
  if (emphasis == 2) return false;
  const uint16_t* table;
  if (version == 3)
    table = layer == 3 ? kMpeg1Layer1 : layer == 2 ? kMpeg1Layer2 : kMpeg1Layer3;
  else
    table = layer == 3 ? kMpeg2Layer1 : kMpeg2Layer23;
  bitrate = table[bitrateIndex];
  sampleRate = kRates[version][samplingIndex];
  padding = (b[2] >> 1) & 1;
  channelMode = b[3] >> 6;
  const int32_t kbps = bitrate;
  const auto rate = static_cast<int32_t>(sampleRate);
  if (layer == 3)
    frameLength = (kbps * 12000 / rate + padding) * 4;
  else if (layer == 1 && version != 3)
    // An MPEG-2 or 2.5 Layer III frame holds 576 samples, half of MPEG-1's 1152.
    frameLength = kbps * 72000 / rate + padding;
  else
    frameLength = kbps * 144000 / rate + padding;
  // The shortest frame a header can describe (MPEG 2 Layer III at 8 kbit/s
  // and 24000 Hz) is 24 bytes: header and side information fit in it.
  return frameLength >= 24;
}

void TMP3StreamAnalyser::logFrameHeader() const {
  static const char* const kVersions[] = {"2.5", "res", "2", "1"};
  static const char* const kLayers[] = {"res", "III", "II", "I"};
  static const char* const kModes[] = {"stereo", "joint stereo", "dual", "single"};
  LogFmt(TLogLevel::DEBUG, "Version:       %s", std::string(kVersions[version & 3]));
  LogFmt(TLogLevel::DEBUG, "Layer:         %s", std::string(kLayers[layer & 3]));
  LogFmt(TLogLevel::DEBUG, "CRC protected: %d", static_cast<int64_t>(protection));
  LogFmt(TLogLevel::DEBUG, "bit rate:      %d", static_cast<int64_t>(bitrate));
  LogFmt(TLogLevel::DEBUG, "sample rate:   %d", static_cast<int64_t>(sampleRate));
  LogFmt(TLogLevel::DEBUG, "padding:       %d", static_cast<int64_t>(padding));
  LogFmt(TLogLevel::DEBUG, "channel mode:  %s", std::string(kModes[channelMode & 3]));
  LogFmt(TLogLevel::DEBUG, "emphasis:      %d", static_cast<int64_t>(emphasis));
  LogFmt(TLogLevel::DEBUG, "frame length in bytes: %d", static_cast<int64_t>(frameLength));
  LogFmt(TLogLevel::DEBUG, "valid frames:  %d", static_cast<int64_t>(validFrames));
}

bool TMP3StreamAnalyser::detect(TComfortDataStream& stream, TAnalyseResult& result) {
  const int64_t p = stream.position();
  uint8_t b[4];
  if (p < 0 || !readFour(stream, b)) return false;
  int64_t skip = 0;
  // A tagger that writes a new tag in front of the old one leaves two (or
  // more) back to back before the frames.
  for (int tags = 0; tags < kMaxLeadingTags && id3::isID3v2Header(b); ++tags) {
    if (!id3::skipID3v2Tag(stream, b[3])) return false;
    skip = stream.position() - p;
    if (skip < 0 || !readFour(stream, b)) return false;
  }
  const bool tagged = skip > 0;
  const int64_t firstFrame = p + skip;
  validFrames = 0;
  int32_t lastLength = 0;
  bool steady = true;  // every frame of one version, layer and sampling rate
  bool endOfDisk = false;
  uint8_t firstVersion = 0;
  uint8_t firstLayer = 0;
  uint8_t firstSampling = 0;
  while (parseFrameHeader(b)) {
    if (validFrames == 0) {
      firstVersion = version;
      firstLayer = layer;
      firstSampling = samplingIndex;
    } else if (version != firstVersion || layer != firstLayer || samplingIndex != firstSampling) {
      steady = false;
    }
    ++validFrames;
    lastLength = frameLength;
    skip += frameLength;
    if (stream.seek(p + skip, TSeekOrigin::soBeginning) != p + skip || !readFour(stream, b)) {
      endOfDisk = true;
      break;
    }
  }
  if (validFrames < kMinFrames) {
    // A short stream is taken when it ends cleanly: a tag, or bytes that do
    // not even begin a frame header (a broken header is a cut, not an end).
    const bool cleanEnd = endOfDisk || (b[0] == 'T' && b[1] == 'A' && b[2] == 'G') ||
                          (b[0] == 'A' && b[1] == 'P' && b[2] == 'E' && b[3] == 'T') ||
                          !(b[0] == 0xFF && (b[1] & 0xE0) == 0xE0);
    const int32_t least = tagged ? kMinTaggedFrames : kMinShortFrames;
    if (!steady || !cleanEnd) return false;
    if (validFrames < least) {
      // Fewer frames make a file when its first frame's own counts confirm them.
      const int64_t after = stream.position();
      if (validFrames < 2 || !infoFrameConfirms(stream, firstFrame, validFrames, p + skip - firstFrame) ||
          stream.seek(after, TSeekOrigin::soBeginning) != after)
        return false;
    }
  }
  bool appendedTaken = false;
  const int64_t chainEnd = stream.position();
  // The tags behind the frames: APEv2, then Lyrics3 and ID3v1.
  const auto apeAndAfter = [&](int64_t at) {
    int64_t end = at + apeTagLength(stream, at);
    end += lyricsLength(stream, end);
    if (isID3v1At(stream, end)) end += 128;
    return end - p;
  };
  // A tag may also have been written over the end of a cut last frame: it
  // begins inside that frame, after its header.
  const int64_t cutFrameTail = chainEnd - lastLength;
  auto apeInCutFrame = [&]() -> int64_t {
    if (validFrames == 0 || cutFrameTail < 0 || stream.seek(cutFrameTail, TSeekOrigin::soBeginning) != cutFrameTail ||
        !stream.searchForward("APETAGEX", lastLength))
      return -1;
    const int64_t at = stream.position();
    return apeTagLength(stream, at) > 0 ? at : -1;
  };
  if (b[0] == 'A' && b[1] == 'P' && b[2] == 'E' && b[3] == 'T') {
    skip = apeAndAfter(p + skip);
  } else if (b[0] == 'T' && b[1] == 'A' && b[2] == 'G') {
    skip += 128;
  } else if (const int64_t lyrics = lyricsLength(stream, p + skip); lyrics > 0) {
    skip += lyrics + 128;
  } else if (const int64_t appended = appendedTagLength(stream, p + skip); appended > 0) {
    skip += appended;
    if (isID3v1At(stream, p + skip)) skip += 128;
    appendedTaken = true;
  } else if (const int64_t ape = apeInCutFrame(); ape >= 0) {
    skip = apeAndAfter(ape);
  } else {
    const int64_t back = cutFrameTail;
    if (back >= 0 && stream.seek(back, TSeekOrigin::soBeginning) == back && stream.searchForward("TAG", lastLength))
      skip = stream.position() - p + 128;
    // Nothing behind the last frame confirms its length: when the chain was
    // cut inside it, its end lies in the next file's first block.
    else if (!endOfDisk && validFrames > 0)
      result.claimedFrom = p + skip - lastLength;
  }
  // Some taggers append an ID3v2.4 tag behind the APEv2 or ID3v1 tag.
  if (!appendedTaken && result.claimedFrom == 0) skip += appendedTagLength(stream, p + skip);
  LogFmt(TLogLevel::DEBUG, "mp3 found");
  result.mime = "audio/mp3";
  result.start = p;
  logFrameHeader();
  result.stop = p + skip - 1;
  result.analyser = this;
  result.openEnd = false;
  return true;
}

}  // namespace vantrel
