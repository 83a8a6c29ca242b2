// The HFS Plus reader's hook into the engine's block-by-block scan.
//
// A lost-volumes scan recognises HFS Plus volume headers, proves each by
// mounting a temporary volume and adds a lost partition for it.
//
// A lost-files scan also recognises catalog leaf nodes anywhere on the disk,
// turns their folder and file records into lost items, and places them under
// the volume their headers show (a primary header opens a volume, an
// alternate one - a copy 1024 bytes before the volume's end - closes it),
// with items whose folder was never found gathered under folders named
// after their parent's CNID.
//
// Every 512-byte position of a scan block is looked at, so what is found
// does not depend on the scan-block size other analysers ask for.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/analyser.h"
#include "fs/hfs/hfsformat.h"

namespace vantrel {

class THFSVolume;
class THFSVolumeItem;

class THFSAnalyser : public TAbstractAnalyser {
 public:
  explicit THFSAnalyser(TRecovery* engine);
  ~THFSAnalyser() override;

  void ScanBegin() override;
  void scan() override;
  void ScanEnd() override;
  int32_t GetPreferredAnalyseSize() override;
  bool CheckAllocationBlockUsed(bool used) override { return used; }

  // What a volume header at disk byte ofs proves: where its volume starts,
  // where in it the header lies (1024 for a primary header), its name and
  // its size in bytes.
  struct TFoundHeader {
    int64_t volOfs = 0;
    int64_t volHdrOfs = 0;
    std::string name;
    int64_t bytes = 0;
  };
  bool checkVolumeHeader(const uint8_t* p, int64_t count, int64_t ofs, TFoundHeader& found);
  // Whether the bytes hold a catalog leaf node; its size in 512-byte units.
  static bool isLeafNode(const uint8_t* p, int64_t count, int32_t& units);
  // The records of a raw leaf node (every key length from its record).
  static bool parseLeafRecords(const uint8_t* node, int32_t nodeSize, std::vector<TKeyedRecord>& records);
  // Makes lost items of the folder and file records; whether any was new.
  bool addLostRecords(const std::vector<TKeyedRecord>& records);
  // Places the pending items into the current volume's tree.
  void assignLostItems();

  THFSVolume* currentVolume = nullptr;  // owned by the engine
  int32_t lastNodeSize = 0;
  int64_t nodesFound = 0;

 private:
  void examine(const uint8_t* p, int64_t avail, int64_t ofs);
  void headerFound(const TFoundHeader& found, int64_t ofs);
  void openVolume(const TFoundHeader& found);
  bool mountProbe(THFSVolume& volume);

  struct TPending {
    int64_t parentID = 0;
    std::unique_ptr<THFSVolumeItem> item;
  };
  std::map<uint64_t, THFSVolumeItem*> folderMap_;
  std::map<uint64_t, THFSVolumeItem*> fileMap_;
  std::vector<TPending> pending_;
  // Disk offset before which no node starts (the rest of a node already read).
  int64_t resumeAt_ = 0;
  std::vector<uint8_t> scratch_;
};

}  // namespace vantrel
