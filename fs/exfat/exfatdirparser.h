// Walks the 32-byte entries of one exFAT directory, joins file, stream
// extension and name entries into entry sets, checks each entry, and hands
// what it accepts to a visitor. Deleted sets (in-use bit clear) are read like
// live ones and marked deleted.
//
// A directory is read as clusters (following the FAT or consecutively), from
// a disk offset, or from a caller's buffer continued on the disk. Every walk
// ends: at the end entry, after 8 invalid entries, at the entry limit, at the
// end of the chain, at a cluster already read, after as many clusters as the
// volume has, or when a read fails.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "foundation/baseobject.h"

namespace vantrel {

class TExFATVolume;
class TExFATVolumeItem;
class TExFATDirectoryParser;

class TExFATDirectoryVisitor {
 public:
  virtual ~TExFATDirectoryVisitor() = default;
  virtual void visitVolumeLabel(const std::string& name) = 0;
  virtual void visitBitmap() = 0;
  virtual void visitUpcaseTable(uint32_t tableChecksum) = 0;
  virtual void visitFile() = 0;

  TExFATDirectoryParser* parser = nullptr;  // not owned; set by parse
};

class TExFATDirectoryParser : public TBaseObject {
 public:
  // Most invalid entries a parse reads before it gives the directory up.
  static constexpr uint32_t kMaxInvalidEntries = 8;

  // The directory whose first cluster is cluster.
  static std::unique_ptr<TExFATDirectoryParser> forCluster(TExFATVolume* volume, bool contiguous, uint32_t cluster);
  // Entries from a disk offset on.
  static std::unique_ptr<TExFATDirectoryParser> forOffset(TExFATVolume* volume, bool contiguous, int64_t diskOffset);
  // Entries of the caller's buffer (which stays the caller's), taken to lie
  // at diskOffset, then of the disk after it.
  static std::unique_ptr<TExFATDirectoryParser> forBuffer(TExFATVolume* volume, int64_t diskOffset,
                                                          const uint8_t* buffer, int64_t size);
  ~TExFATDirectoryParser() override;

  void parse(TExFATDirectoryVisitor* visitor, bool readMore);
  void skip(int64_t n) { position_ += n; }
  void resetEntry();

  // --- source
  uint32_t startCluster = 0;
  uint32_t currentCluster = 0;
  int64_t startOffset = 0;
  // Offset of the entry being read: a disk offset when reading the disk, a
  // position in the cluster otherwise.
  int64_t fParserDiskOfs = 0;
  bool contiguous = false;
  TExFATVolume* volume = nullptr;  // not owned
  bool offsetMode = false;

  // --- the current entry set
  int64_t entryOffset = 0;  // disk offset of the set's file entry
  bool deleted = false;
  uint32_t firstCluster = 0;
  uint8_t nameLength = 0;
  uint16_t setChecksum = 0;
  int32_t secondariesLeft = -1;
  std::u16string nameUnits;
  std::string name;  // UTF-8, set when a set is accepted
  uint32_t creationTime = 0;
  uint32_t modificationTime = 0;
  uint32_t accessTime = 0;
  uint16_t attributes = 0;
  uint8_t secondaryFlags = 0;
  uint16_t nameHash = 0;
  int64_t validDataLength = 0;
  int64_t dataLength = 0;
  // The volume label entry being handled is in use (type 0x83, not 0x03).
  bool labelInUse = false;

  // --- counters of one parse
  int64_t lastGoodOffset = 0;
  uint32_t invalidCount = 0;
  int64_t filesFound = 0;
  int64_t filesReported = 0;
  bool invalid = false;
  uint32_t entriesParsed = 0;
  int32_t entryLimit = -1;
  // Most clusters to read (0: as many as the volume has); a directory without
  // a chain has no other end than its size.
  uint64_t clusterLimit = 0;
  uint32_t rootHeapFlags = 0;
  int64_t RootHeapFirstEntryOfs = 0;
  // Stop after this many entries without an accepted set (0: no limit): a
  // trial over entries that look valid but make no file ends all the same.
  uint32_t entriesWithoutSetLimit = 0;
  // fParserDiskOfs of the last entry of the last accepted set (-1: none yet).
  int64_t lastSetEndOffset = -1;
  // Bytes read from the disk in offset and buffer modes.
  int64_t diskBytesRead = 0;
  // Clusters read, in reading order (cluster mode).
  std::vector<uint32_t> clustersRead;
  // The last parse met the end-of-directory entry.
  bool endMet = false;

  // After a parse of a folder that ended at its end-of-directory entry or
  // at too many invalid entries: the cluster that holds a file entry in use
  // after where it ended (the rest of the cluster, the folder's further
  // clusters up to clusterLimit or its chain's end), else 0. Writers zero a
  // folder's clusters before they use them and write no entry that is none,
  // so such an entry means a stretch wiped or overwritten before it.
  uint32_t clusterWithFilesPastEnd();

 private:
  TExFATDirectoryParser(TExFATVolume* volume, bool contiguous);
  // Makes at least one whole entry available at position_; false ends the parse.
  bool refill(bool readMore);
  void handleEntry(uint8_t type, const uint8_t* entry);
  void judgeSet();

  TExFATDirectoryVisitor* visitor_ = nullptr;
  std::vector<uint8_t> buffer_;
  const uint8_t* external_ = nullptr;  // the caller's bytes in buffer mode
  int64_t externalSize_ = 0;
  int64_t position_ = 0;  // in the current bytes
  int64_t base_ = 0;      // disk offset of the current bytes (offset and buffer modes)
  // The next disk read in offset mode: small first (most trials end within a
  // few entries), doubling while the entries go on.
  int64_t nextChunk_ = 0;
  uint32_t entriesSinceSet_ = 0;
  bool haveCluster_ = false;
  uint8_t rawType_ = 0;  // the type byte of the entry being handled, before the in-use fold
  // The clusters read: clustersRead is searched while it is short, this set
  // (filled from it then) once it is longer.
  bool clusterRead(uint32_t cluster) const;
  void noteClusterRead(uint32_t cluster);
  std::unordered_set<uint32_t> visited_;
};

// Makes the children of a folder item from the accepted sets.
class TExFATVolumeItemVisitor : public TExFATDirectoryVisitor {
 public:
  explicit TExFATVolumeItemVisitor(TExFATVolumeItem* parentItem, uint64_t extraStatus = 0)
      : parentItem(parentItem), extraStatus(extraStatus) {}
  void visitVolumeLabel(const std::string&) override {}
  void visitBitmap() override {}
  void visitUpcaseTable(uint32_t) override {}
  void visitFile() override;

  TExFATVolumeItem* parentItem;  // not owned
  uint64_t extraStatus;
};

// Records the label, the allocation bitmap and the up-case table of a volume
// from its root directory.
class TExFATGetRootInfoVisitor : public TExFATDirectoryVisitor {
 public:
  explicit TExFATGetRootInfoVisitor(TExFATVolume* volume) : volume(volume) {}
  void visitVolumeLabel(const std::string& name) override;
  void visitBitmap() override;
  void visitUpcaseTable(uint32_t tableChecksum) override;
  void visitFile() override {}

  TExFATVolume* volume;  // not owned

 private:
  bool labelInUseSeen_ = false;
};

}  // namespace vantrel
