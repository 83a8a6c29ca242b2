// Turns the 32-byte entries of one FAT directory into items, joining long
// names to their short entries and, when asked, listing deleted entries too.
// A directory is read as a cluster chain of a mounted volume, or (the FAT12/16
// root directory, folders found by a raw scan) as consecutive blocks from a
// byte offset.
//
// Every walk ends: after kFatMaxDirEntries entries, at a cluster already read,
// at a failed read or at the end entry.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "foundation/baseobject.h"

namespace vantrel {

class TVolume;
class TFATVolumeItem;

// One accepted short entry and the item made from it.
struct TFATDirRecord {
  int32_t index = 0;
  // Owned until the caller takes it.
  std::unique_ptr<TFATVolumeItem> item;
  std::array<uint8_t, 32> entry{};
};

class TFATDirParser : public TBaseObject {
 public:
  // Reads the directory at firstCluster (or, with firstCluster 0, at the
  // volume-relative byte offset ofs) and parses it at once. A folder of the
  // mounted volume's own tree (ofMountedTree) lists its live entries whatever
  // their stamps say: devices that write no real dates leave values no date
  // can have, and their folders are still folders. Stamps still judge deleted
  // entries and bytes a scan only guesses are a folder.
  TFATDirParser(TVolume* volume, int32_t clusterSize, uint32_t firstCluster, int64_t ofs, bool parseDeleted,
                bool followChain, bool ofMountedTree = false);
  // Parses directory bytes the caller has read already (the clusters of one
  // folder joined in their order), so that entries crossing a cluster boundary
  // are read as one directory; at most kFatMaxDirEntries entries.
  TFATDirParser(TVolume* volume, std::vector<uint8_t> bytes, bool parseDeleted);
  ~TFATDirParser() override;

  // Reads one block into the buffer (zero-filled first).
  bool readCluster(uint32_t cluster, int64_t ofs);
  void getRecords();

  bool parseDeleted;
  bool followChain;
  bool ofMountedTree = false;
  int64_t dirEndOfs = 0;
  uint32_t nextCluster;
  uint32_t curCluster = 0;
  int32_t clusterSize;
  int64_t curOfs = 0;
  uint16_t entryIndex = 0;
  std::vector<uint8_t> buffer;
  uint32_t dotCluster;
  uint32_t dotDotCluster = 0;
  std::vector<TFATDirRecord> records;
  std::string volumeLabel;
  TVolume* volume;
  // Clusters read (chains only), in reading order.
  std::vector<uint32_t> clustersRead;
  // A folder of the mounted tree whose end mark comes before entries in use
  // (in the same cluster or one further along its chain): the cluster that
  // holds the first of them, else 0. Writers zero a folder's clusters before
  // they use them, so this is a stretch wiped or overwritten with zeros; the
  // entries past the mark are not listed.
  uint32_t entriesPastEnd = 0;

 private:
  // Looks for entries in use after the end mark at entry `mark` of the
  // cluster held and in the rest of its chain (entriesPastEnd).
  void findEntriesPastEnd(int64_t mark, std::unordered_set<uint32_t>& clustersSeen);

  int64_t firstOfs_ = 0;
  // The cluster last read came back with unreadable sectors (as zeros).
  bool unreadCluster_ = false;
};

}  // namespace vantrel
