// MPEG audio (MP3 and its Layer I and II kin): optional leading ID3v2 tags,
// then a chain of frames, each header giving its frame's length; the file ends
// where the chain breaks, with trailing APEv2, Lyrics3, ID3v1 and appended
// ID3v2.4 tags taken in (an APEv2 tag also where it was written over a cut
// last frame). At least kMinFrames frames make a file; a shorter stream does
// when its frames agree in version, layer and sampling rate, it ends cleanly
// (a tag, the disk's end, or bytes that do not begin a frame) and it has
// kMinShortFrames frames (kMinTaggedFrames after an ID3v2 tag), or at least
// two whose count and bytes the Xing or Info header of the first frame states.
#pragma once

#include <cstdint>

#include "rawscan/streamanalyser.h"

namespace vantrel {

class TMP3StreamAnalyser : public TStreamAnalyser {
 public:
  static constexpr int32_t kMinFrames = 100;
  static constexpr int32_t kMinShortFrames = 12;
  static constexpr int32_t kMinTaggedFrames = 3;
  // ID3v2 tags back to back in front of the frames that are stepped over.
  static constexpr int32_t kMaxLeadingTags = 4;

  TMP3StreamAnalyser();
  void registerSignatures(TSigMatcher& matcher, uint8_t index) override;
  bool detect(TComfortDataStream& stream, TAnalyseResult& result) override;

  // The fields of the last frame header examined.
  uint8_t version = 0;  // 0 MPEG 2.5, 1 reserved, 2 MPEG 2, 3 MPEG 1
  uint8_t layer = 0;    // 1 Layer III, 2 Layer II, 3 Layer I
  uint8_t protection = 0;
  uint8_t bitrateIndex = 0;
  uint8_t samplingIndex = 0;
  uint8_t emphasis = 0;
  uint16_t bitrate = 0;  // kbit/s
  uint32_t sampleRate = 0;
  uint8_t padding = 0;
  uint8_t channelMode = 0;
  int32_t frameLength = 0;
  int32_t validFrames = 0;

  // Public for the tests: whether b is a frame header, its fields kept.
  bool parseFrameHeader(const uint8_t b[4]);

 private:
  void logFrameHeader() const;
};

// The ID3v2 tag before MP3 frames and ADTS frames alike.
namespace id3 {
// "ID3" and major version 2, 3 or 4.
bool isID3v2Header(const uint8_t b[4]);
// From after the 4 header bytes: over the rest of the tag (and its footer,
// when the flags announce one). False on a bad size byte or a failed seek.
bool skipID3v2Tag(TComfortDataStream& stream, uint8_t majorVersion);
}  // namespace id3

}  // namespace vantrel
