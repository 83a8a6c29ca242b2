// One inode of a UFS volume with its data blocks in file order, and one
// directory block parsed into its live entries and the entries earlier
// removals left in the slack behind them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "fs/ufs/ufsformat.h"

namespace vantrel {

// A file's data blocks in file order, holes as 0. Runs of holes take no room:
// a sparse file, or a damaged inode whose size claims terabytes the volume
// may hold, lists only the blocks its pointers name.
class TUFSBlockList {
 public:
  // The blocks listed, holes counted.
  uint64_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  // The fragment of block i (0 for a hole or past the end).
  uint64_t operator[](uint64_t i) const;
  // The blocks that are not holes, in file order: (block index, fragment).
  const std::vector<std::pair<uint64_t, uint64_t>>& mapped() const { return mapped_; }
  void push(uint64_t fragment) {
    if (fragment != 0) mapped_.emplace_back(count_, fragment);
    ++count_;
  }
  void addHoles(uint64_t n) { count_ += n; }
  void clear() {
    mapped_.clear();
    count_ = 0;
  }

 private:
  std::vector<std::pair<uint64_t, uint64_t>> mapped_;
  uint64_t count_ = 0;
};

class TUFSVolume;
class TVolumeItem;

class TUFSInode {
 public:
  // Reads inode n (nothing for 0 and 1); an unreadable inode stays all zero.
  TUFSInode(TUFSVolume* volume, uint32_t inodeNumber);

  // The data blocks (fragment numbers; 0 for a hole) in file order: direct,
  // then what the single, double and triple indirect blocks reach, as many
  // as the size needs, then the extra blocks.
  void buildBlockList();
  const TUFSBlockList& blocks();
  bool isDirectory() const { return ufs::isDirectoryMode(rec.mode); }
  // A symbolic link whose target is kept in the block-pointer area of the
  // inode (shorter than that area and owning no blocks): the target.
  bool hasInlineTarget() const { return inlineTarget_ != nullptr; }
  const std::string& inlineTarget() const { return *inlineTarget_; }
  void forceDirectoryMode() { rec.mode = static_cast<uint16_t>((rec.mode & 0x0FFF) | ufs::kModeDirectory); }
  // The fragment that holds the inode (without the fragment-address base).
  uint64_t fragmentAddress() const;
  // Hands the block list over as already built: extra blocks only.
  void setBlocks(std::vector<uint64_t> list, uint64_t size);

  TUFSVolume* volume;
  uint32_t inodeNumber;
  uint64_t bytePosition = 0;
  bool empty = false;
  bool invalid = false;
  bool blocksBuilt = false;
  // Its bytes could not be read whole (past the end of an image cut short).
  bool unreadable = false;
  // An indirect block of the list could not be read (it lies past the end of
  // an image cut short): the holes of the list may stand for data.
  bool mapLost = false;
  ufs::TUfsInodeRecord rec;
  std::vector<uint64_t> extraBlocks;

 private:
  // Appends up to want blocks reached through an indirect block of the level
  // (1 single, 2 double, 3 triple); a missing or unreadable block gives holes.
  void appendIndirect(uint64_t fragment, int level, uint64_t& want, int& budget);
  TUFSBlockList blockList_;
  std::unique_ptr<std::string> inlineTarget_;
};

// One entry of a directory block.
struct TUFSDirEntry {
  ufs::TDirEntryHeader header;
  std::string name;
  bool deleted = false;  // found in the slack of a live entry
};

class TUFSDirEntries {
 public:
  // Parses limit bytes (at most a block) of the directory block at the fragment.
  TUFSDirEntries(TUFSVolume* volume, uint64_t fragment, uint32_t limit);

  uint32_t firstIno() const { return entries.empty() ? 0 : entries.front().header.inode; }
  // Whether an entry from the third one on names the inode.
  bool listsIno(uint32_t inode) const;

  TUFSVolume* volume;
  uint64_t fragment;
  // The bytes parsed: the limit, at most a block.
  uint32_t length = 0;
  std::vector<TUFSDirEntry> entries;
  // The block's first entry has no type byte: a 16-bit name length.
  bool oldFormat = false;
};

}  // namespace vantrel
