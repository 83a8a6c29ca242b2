#include "disk/ranges.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>

#include "foundation/streamforms.h"

namespace vantrel {

namespace {

constexpr int64_t kSlotBytes = 4 + 4 + 8 + 8;

int64_t blockFromStream(uint64_t v) {
  if (v >= (uint64_t{1} << 63)) throw std::out_of_range("TRangeCollection.loadFromStream: block number out of range");
  return static_cast<int64_t>(v);
}

}  // namespace

TRangeCollection::TRangeCollection() { setCapacity(16); }

TRangeCollection::~TRangeCollection() { clear(); }

void TRangeCollection::freeRange(TRange* r) const {
  if (ownsRanges) delete r;
}

void TRangeCollection::clear() {
  for (uint32_t i = 0; i < items_.size(); ++i) {
    if (items_[i]) freeRange(items_[i]);
    items_[i] = nullptr;
  }
  count_ = 0;
}

void TRangeCollection::setCapacity(uint32_t n) {
  for (size_t i = n; i < items_.size(); ++i) {
    if (items_[i]) freeRange(items_[i]);
  }
  items_.resize(n, nullptr);
  capacity_ = n;
  count_ = std::min(count_, n);
}

TRange* TRangeCollection::getItem(int64_t index) const {
  if (index < 0 || index >= static_cast<int64_t>(items_.size()))
    throw std::out_of_range("TRangeCollection: slot index out of range");
  return items_[static_cast<size_t>(index)];
}

void TRangeCollection::removeSlots(uint32_t from, uint32_t n) {
  if (n == 0) return;
  for (uint32_t i = from; i < from + n; ++i) freeRange(items_[i]);
  std::move(items_.begin() + from + n, items_.begin() + count_, items_.begin() + from);
  std::fill(items_.begin() + (count_ - n), items_.begin() + count_, nullptr);
  count_ -= n;
}

int32_t TRangeCollection::addRange(void* data, int64_t first, int64_t last) {
  if (last < first) return -1;
  auto begin = items_.begin();
  auto end = items_.begin() + count_;
  if (count_ > 0 && items_[0]->first <= last && first <= items_[count_ - 1]->last) {
    // The ranges that share a block with first..last lie side by side: the first
    // one ending at or after `first` up to the last one starting at or before `last`.
    auto lo = std::lower_bound(begin, end, first, [](const TRange* r, int64_t f) { return r->last < f; });
    auto hi = lo;
    while (hi != end && (*hi)->first <= last) ++hi;
    if (hi != lo) {
      const auto i0 = static_cast<uint32_t>(lo - begin);
      const auto n = static_cast<uint32_t>(hi - lo);
      TRange* head = (*lo)->first <= first ? *lo : nullptr;
      TRange* tail = (*(hi - 1))->last >= last ? *(hi - 1) : nullptr;
      if (head && head == tail) return -1;
      if (head && tail) {
        head->last = tail->last;
        removeSlots(i0 + 1, n - 1);
        return static_cast<int32_t>(i0);
      }
      if (head) {
        head->last = last;
        removeSlots(i0 + 1, n - 1);
        return static_cast<int32_t>(i0);
      }
      if (tail) {
        tail->first = first;
        removeSlots(i0, n - 1);
        return static_cast<int32_t>(i0);
      }
      removeSlots(i0, n);
    }
  }
  if (count_ == std::numeric_limits<uint32_t>::max()) return -1;
  const auto pos = static_cast<uint32_t>(
      std::lower_bound(items_.begin(), items_.begin() + count_, first,
                       [](const TRange* r, int64_t f) { return r->first < f; }) -
      items_.begin());
  auto range = std::make_unique<TRange>(data, first, last);
  ++count_;
  if (count_ > capacity_) {
    // nearbyint rounds ties to even in the default rounding mode.
    const double grown = std::nearbyint(static_cast<double>(count_) * 1.3);
    setCapacity(static_cast<uint32_t>(std::min<double>(grown, std::numeric_limits<uint32_t>::max())));
  }
  std::move_backward(items_.begin() + pos, items_.begin() + (count_ - 1), items_.begin() + count_);
  items_[pos] = range.release();
  return static_cast<int32_t>(pos);
}

int64_t TRangeCollection::findRange(int64_t block, int64_t& blocksLeft) const {
  if (count_ == 0) return -1;
  int64_t lo = 0;
  int64_t hi = static_cast<int64_t>(count_) - 1;
  while (lo <= hi) {
    const int64_t mid = lo + (hi - lo + 1) / 2;
    const TRange* r = items_[static_cast<size_t>(mid)];
    if (block < r->first) {
      if (mid == 0) return -1;
      hi = mid - 1;
    } else if (block <= r->last) {
      blocksLeft = r->last - block;
      return mid;
    } else {
      lo = mid + 1;
    }
  }
  return -1;
}

int64_t TRangeCollection::indexOf(const TRange* range) const {
  for (size_t i = 0; i < items_.size(); ++i)
    if (items_[i] == range) return static_cast<int64_t>(i);
  return -1;
}

void TRangeCollection::assign(const TRangeCollection& other) {
  clear();
  ownsRanges = false;
  setCapacity(other.count_);
  std::copy(other.items_.begin(), other.items_.begin() + other.count_, items_.begin());
  count_ = other.count_;
}

void TRangeCollection::saveToStream(TStream& stream, const std::function<uint32_t(void*)>& dataToId) const {
  writeLE32(stream, capacity_);
  writeLE32(stream, count_);
  writeLE32(stream, static_cast<uint32_t>(items_.size()));
  for (const TRange* r : items_) {
    writeLE32(stream, r ? 1 : 0);
    writeLE32(stream, r ? dataToId(r->data) : 0);
    writeLE64(stream, r ? static_cast<uint64_t>(r->first) : 0);
    writeLE64(stream, r ? static_cast<uint64_t>(r->last) : 0);
  }
}

void TRangeCollection::loadFromStream(TStream& stream, const std::function<void*(uint32_t)>& idToData) {
  const uint32_t capacity = readLE32(stream);
  const uint32_t count = readLE32(stream);
  const uint32_t slots = readLE32(stream);
  clear();
  // The slot count comes from a file: the bytes must be there before any room is made for them.
  const int64_t left = stream.size() - stream.position();
  if (static_cast<int64_t>(slots) * kSlotBytes > left) throw EReadError("TRangeCollection.loadFromStream: stream too short");
  if (capacity != slots || count > slots)
    throw std::out_of_range("TRangeCollection.loadFromStream: inconsistent slot counts");

  std::vector<std::unique_ptr<TRange>> loaded(slots);
  for (uint32_t i = 0; i < slots; ++i) {
    const uint32_t present = readLE32(stream);
    const uint32_t id = readLE32(stream);
    const uint64_t first = readLE64(stream);
    const uint64_t last = readLE64(stream);
    if (!present) continue;
    loaded[i] = std::make_unique<TRange>(nullptr, blockFromStream(first), blockFromStream(last));
    loaded[i]->data = idToData(id);
  }
  // Lookups rely on ranges packed below count, ordered and disjoint.
  for (uint32_t i = 0; i < slots; ++i) {
    const bool wantRange = i < count;
    if (static_cast<bool>(loaded[i]) != wantRange) throw std::out_of_range("TRangeCollection.loadFromStream: bad slot layout");
    if (!wantRange) continue;
    if (loaded[i]->last < loaded[i]->first) throw std::out_of_range("TRangeCollection.loadFromStream: reversed range");
    if (i > 0 && loaded[i]->first <= loaded[i - 1]->last)
      throw std::out_of_range("TRangeCollection.loadFromStream: ranges out of order");
  }
  setCapacity(slots);
  for (uint32_t i = 0; i < count; ++i) items_[i] = loaded[i].release();
  count_ = count;
  // The loaded ranges were made here and belong to nobody else: a collection
  // that borrowed before now owns them, or they would never be freed.
  ownsRanges = true;
}

}  // namespace vantrel
