// ZIP archives, with their exact size from the archive's own structures (the
// central directory, the zip64 end records and the end record), and the
// Office Open XML and CorelDRAW documents told apart by their member names.
// A central directory is the archive's only when its first entry points back
// to a local entry of the archive; without one (an archive cut by a file
// written over its tail) the local entries are walked, and the end of the
// last one's data is a claimed end; a walk that stops inside an entry, or on
// a local header cut short after its "PK", leaves the end open, and so does a
// directory without its end record. The archive comment's bytes are taken on
// the end record's word: a file start inside them ends the archive. A
// directory is not the archive's either when its end record counts it from a
// later local header (the next copy of the archive, or a zip stored as a
// member).
#pragma once

#include <cstdint>
#include <string>

#include "rawscan/streamanalyser.h"

namespace vantrel {

class TZipStreamAnalyser : public TStreamAnalyser {
 public:
  static constexpr int64_t kDefaultReach = 16777216;

  TZipStreamAnalyser();
  void registerSignatures(TSigMatcher& matcher, uint8_t index) override;
  bool detect(TComfortDataStream& stream, TAnalyseResult& result) override;

  // The stream position of the central directory found by the last detect (0: none).
  int64_t centralDirOffset = 0;

 private:
  // From after the local signature: finds the central directory and reads its
  // entries one by one, each name tested as it is read; the document kind or "".
  std::string readCentralDirectory(TComfortDataStream& stream);
  // The archive's length from its start s (the stream's position).
  // directory: a central directory follows the entries.
  int64_t computeZipSize(TComfortDataStream& stream, bool& directory);
  // The position after the data descriptor of the entry whose data begin at
  // dataAt: the first one whose compressed size counts the bytes before it; -1: none.
  int64_t descriptorEnd(TComfortDataStream& stream, int64_t dataAt, int64_t reach);
  static constexpr int kDescriptorTries = 64;
  // Whether the central directory found points back into the archive at start.
  bool ownsDirectory(TComfortDataStream& stream, int64_t start);
  // The start of the end records of an encrypted central directory that
  // follows the entries ending entries bytes after s; -1: none.
  int64_t sealedDirectoryEnd(TComfortDataStream& stream, int64_t s, int64_t entries);
  // The minimum size of an archive from s cut in the entry whose header begins
  // size bytes in and whose data begin at dataAt, on a stream of end bytes.
  static int64_t headerKept(int64_t s, int64_t size, int64_t dataAt, int64_t end);
  bool zip64LocalOffset(TComfortDataStream& stream, const uint8_t* central, int64_t& offset);
  // The compressed size of the local entry at local (its 30-byte header
  // given) kept in its zip64 extra field; false: none there.
  bool localZip64Size(TComfortDataStream& stream, int64_t local, const uint8_t* header, int64_t& compressed);
  // The document kind the local entry names gave ("" none).
  std::string localKind_;
  // The walk of the local entries stopped inside an entry of unknown end.
  bool cutInEntry_ = false;
  // Where the archive comment begins, from the archive's start (0: none).
  int64_t commentFrom_ = 0;
};

}  // namespace vantrel
