// The soft-updates journal of a UFS2 volume (the file ".sujournal"): its
// records grouped by segment sequence number, the files it shows created and
// removed again in a folder, and its lines in the volume's dump.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fs/ufs/ufsformat.h"

namespace vantrel {

class TUFSInode;
class TUFSVolume;
class TUFSVolumeItem;

struct TUFSJournalGroup {
  uint64_t seqNum = 0;
  std::vector<ufs::TJournalRecord> records;
  ufs::TJournalRecord header;

  // The new-block records' blocks become the inode's data, one block each.
  void assignNewBlocks(TUFSInode& inode, uint32_t blockSize) const;
  void dumpRecords(std::vector<std::string>& lines) const;
};

class TUFSJournal {
 public:
  explicit TUFSJournal(TUFSVolume* volume) : volume_(volume) {}

  // Replaces the groups with those of the journal's bytes: every 512 bytes
  // start with a segment header whose count says how many of the sector's
  // 15 records are valid.
  void parse(const std::string& bytes);
  // Adds to the folder an item for every file the journal shows added to it
  // and removed again.
  void recoverDeleted(TUFSVolumeItem* folder);
  void dump(std::vector<std::string>& lines) const;
  void clear() { groups.clear(); }

  std::vector<std::unique_ptr<TUFSJournalGroup>> groups;

 private:
  TUFSJournalGroup* findOrAddGroup(uint64_t seqNum);
  TUFSVolume* volume_;
};

}  // namespace vantrel
