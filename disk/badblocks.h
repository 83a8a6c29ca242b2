// The list of block ranges known to be unreadable on a disk, and its
// "fromBlock;toBlock;" list file. The block read adds what it had to skip and
// consults the list so that it does not touch those blocks again.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "foundation/baseobject.h"

namespace vantrel {

class TDisk;

// One bad range, both ends inclusive. A plain record: a list may hold tens of
// thousands of them.
struct TBadBlockEntry {
  int64_t fromBlock = 0;
  int64_t toBlock = 0;
};

class TBadBlockMan : public TBaseObject {
 public:
  static constexpr const char* kDefaultHeader = "Orbisk GmbH - Vantrel - Bad blocks list";
  static constexpr const char* kDefaultColumns = "fromBlock;toBlock;";

  explicit TBadBlockMan(TDisk* owner);

  int64_t getCount() const { return static_cast<int64_t>(entries_.size()); }
  // Null for an index outside the list.
  const TBadBlockEntry* getEntry(int64_t index) const;
  TDisk* getOwner() const { return owner_; }

  // Extends the last-listed entry that from..to starts in or right after, or
  // ends in or right before; else appends a new entry.
  void addEntry(int64_t from, int64_t to);
  // Removes the first entry with exactly these bounds.
  void deleteEntry(int64_t from, int64_t to);
  bool isBadBlock(int64_t block) const;
  // Cuts first..last before a block read: true with last shortened to end
  // before the next bad block, or false with last set to the end of the bad
  // run that holds first (at most requestLast).
  bool splitRange(int64_t first, int64_t& last, int64_t requestLast) const;
  // By fromBlock, ascending.
  void sort();
  void clear();

  void getAsText(std::string& text) const;
  void saveToFile(const std::string& fileName);
  void loadFromFile(const std::string& fileName);

  bool listChanged = false;
  std::string header;
  std::string columns;

 private:
  void append(int64_t from, int64_t to);
  void extended(size_t index);
  void rebuildIndex();
  void addToUnion(int64_t from, int64_t to);

  std::vector<TBadBlockEntry> entries_;
  TDisk* owner_;
  // True while the entries ascend without sharing a block: additions then look
  // only at the entries near the new range.
  bool ordered_ = true;
  // The blocks of all entries as merged runs (start -> end): lookups by binary
  // search, whatever order the entries were added in.
  std::map<int64_t, int64_t> union_;
};

}  // namespace vantrel
