// TIFF pictures and the camera RAW kinds built on TIFF. The image file
// directories are walked from the header (sub-IFDs, Exif, GPS, maker notes,
// at most six levels; the pages of a multi-page file through their links);
// the strips or tiles, the embedded JPEG, the directories and the out-of-line
// tag data give the size, and the Make and Model tags pick the RAW kind. A
// plain TIFF whose strips or tiles were walked ends exactly there; for the
// RAW kinds the size is a minimum.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "rawscan/streamanalyser.h"

namespace vantrel {

class TTiffStreamAnalyser : public TStreamAnalyser {
 public:
  static constexpr uint32_t kMaxEntries = 5000;        // per IFD
  static constexpr int64_t kMaxTags = 5000;            // per detection, over all levels
  static constexpr int kMaxLevel = 5;                  // levels 0..5
  static constexpr uint32_t kMaxStripOffsets = 4194304;
  static constexpr uint32_t kMaxSubIFDs = 10;          // offsets of tag 330
  static constexpr uint32_t kMaxExifIFDs = 2;          // offsets of tag 34665
  static constexpr int kMaxPages = 4096;               // directories chained at level 0
  static constexpr uint32_t kMaxTagValues = 196608;    // numbers in an array of a tag not known

  TTiffStreamAnalyser();
  void registerSignatures(TSigMatcher& matcher, uint8_t index) override;
  bool detect(TComfortDataStream& stream, TAnalyseResult& result) override;

 private:
  bool readTiffHeader(TComfortDataStream& stream);
  void walkIFD(int level, uint32_t ifdOffset, uint32_t parentTag);
  // The text of a string tag (inline when it fits the value field), cut at
  // its first zero byte after its first `blanks` bytes were made blanks;
  // false when it could not be read in full.
  bool readText(int64_t inlinePos, uint32_t value, uint32_t size, uint32_t limit, std::string& text, int blanks = 0);
  // Value index of an array tag whose values have width 2 or 4 (1 for any other width).
  bool readArrayValue(int64_t at, uint32_t width, uint32_t index, uint32_t& value);
  // Whether one strip or tile of this many bytes fits the picture the
  // directory describes (true while its size is not known).
  bool plausibleStripBytes(uint32_t bytes) const;
  void makerRules();
  void modelRules(const std::string& model);
  bool plainPictureOfACamera() const;

  std::vector<char> textBuffer_ = std::vector<char>(32768);
  TComfortDataStream* stream_ = nullptr;
  uint32_t maxStripOffset_ = 0;
  int32_t maxStripIndex_ = 0;
  uint32_t lastStripBytes_ = 0;
  uint32_t stripWidth_ = 4;  // width of one StripOffsets value
  uint32_t bitsPerSample_ = 8;
  uint32_t samplesPerPixel_ = 4;
  int64_t fileSize_ = 0;
  int64_t tiffStart_ = 0;
  std::string mime_;
  std::string maker_;
  std::string hasselbladXml_;
  uint32_t width_ = 0;
  uint32_t length_ = 0;
  uint32_t tileWidth_ = 0;
  uint32_t tileLength_ = 0;
  uint32_t jpegOffset_ = 0;
  uint32_t firstIFD_ = 0;
  uint16_t magic_ = 0;
  int64_t minEnd_ = 0;
  int pages_ = 0;
  bool dataWalked_ = false;  // strip or tile offsets and byte counts were read
  bool stripsDoubtful_ = false;  // a byte count more than its picture can hold
  int makerNoteDepth_ = 0;       // walks inside a maker note
  bool sizeUnknown_ = false;
  // The first picture's photometric, compression and subfile type, and whether
  // a sub-directory holds a picture that is not a reduced one (a thumbnail):
  // what tells a camera's raw from a picture an editor or the camera wrote as
  // a plain TIFF.
  uint32_t photometric_ = 0;
  uint32_t compression_ = 1;
  uint32_t subFileType_ = 0;
  bool fullSubIFD_ = false;
  // A directory outside a maker note lay inside the header or held an entry
  // no writer makes (no values, or more than 2 GB of them).
  bool damagedDirectory_ = false;
  bool cr2Mark_ = false;  // "CR" and version 2 behind the header, as Canon's raws have
  int64_t tagCount_ = 0;
  std::set<uint32_t> visited_;  // IFD offsets walked in this detection
};

}  // namespace vantrel
