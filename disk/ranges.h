// Sorted, disjoint ranges of block numbers, each tagged with a caller's object:
// "which range holds block b" by binary search, and "add blocks first..last",
// swallowing and joining what they overlap. Disks keep their partition-table
// areas in one; readers keep metadata areas and reverse lookups in theirs.
//
// It lives in the disk area although the engine uses it too: every disk owns
// one, and the disk layer may not depend on the engine.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "foundation/stream.h"

namespace vantrel {

class TRange {
 public:
  TRange(void* data, int64_t first, int64_t last) : first(first), last(last), data(data) {}

  int64_t first;
  int64_t last;  // inclusive, >= first
  void* data;    // the caller's tag; never freed by the range
};

class TRangeCollection {
 public:
  TRangeCollection();
  ~TRangeCollection();
  TRangeCollection(const TRangeCollection&) = delete;
  TRangeCollection& operator=(const TRangeCollection&) = delete;

  // Frees the ranges when they are owned; count becomes 0, the slots stay.
  void clear();
  // n slots (new ones empty). Ranges in slots that go away are dropped (and
  // freed when owned), so count never exceeds the slots.
  void setCapacity(uint32_t n);

  // Adds first..last: a new range's index, the index of the range that was
  // extended or joined, or -1 when last < first or the blocks were covered already.
  int32_t addRange(void* data, int64_t first, int64_t last);
  // Index of the range holding block, with blocksLeft = last - block; -1 when
  // none holds it (blocksLeft untouched).
  int64_t findRange(int64_t block, int64_t& blocksLeft) const;
  // Slot of this very range object, or -1.
  int64_t indexOf(const TRange* range) const;
  // Borrows the other's ranges (the other must outlive this copy).
  void assign(const TRangeCollection& other);

  // Little-endian: capacity, count, slot count (uint32 each), then per slot
  // present (uint32), data id (uint32), first and last (int64).
  void saveToStream(TStream& stream, const std::function<uint32_t(void*)>& dataToId) const;
  // Raises std::out_of_range for a first or last at or above 2^63 and for a
  // layout no save could have written (then the collection is left empty), and
  // EReadError for a stream that ends early. The collection owns what it loaded.
  void loadFromStream(TStream& stream, const std::function<void*(uint32_t)>& idToData);

  uint32_t getCount() const { return count_; }
  uint32_t getCapacity() const { return capacity_; }
  // The range in a slot (null for an empty slot); std::out_of_range outside the slots.
  TRange* getItem(int64_t index) const;

  bool ownsRanges = true;

 private:
  void freeRange(TRange* r) const;
  void removeSlots(uint32_t from, uint32_t n);

  std::vector<TRange*> items_;
  uint32_t capacity_ = 0;
  uint32_t count_ = 0;
};

}  // namespace vantrel
