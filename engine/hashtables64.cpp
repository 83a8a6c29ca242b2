/*
 * Implements an open-addressing hash table from non-negative 64-bit keys to untyped pointers, and
 * builds string-keyed tables on top of it. Entries sit in one power-of-two array; collisions move
 * on to the next slot, and removal leaves a marker so that later entries stay reachable. Lookups,
 * insertions and iteration share one cursor, so a lookup or insertion in the middle of a
 * first/next walk moves the walk. The string table stores a record holding the full text under the
 * text's hash and compares texts to tell colliding hashes apart. The extended table also keeps its
 * keys in a sorted list.
 */
#include "engine/hashtables64.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace vantrel {

namespace {

int64_t roundUpToPowerOfTwo(int64_t n) {
  int64_t p = 1;
  while (p < n) p <<= 1;
  return p;
}

}  // namespace

// ---------------------------------------------------------------------------
// THashTable64

THashTable64::THashTable64(int64_t capacity)
    : scaledMultiplier_(static_cast<uint64_t>(std::ldexp(static_cast<long double>(multiplier_), 64))) {
  setCapacity(capacity);
}

THashTable64::~THashTable64() {
  if (ownsValues_) THashTable64::freeAll();
}

// A null deleter leaves the earlier one in place, so ownership can be switched without naming the
// deleter again.
void THashTable64::setOwnsValues(bool owns, TValueDeleter deleter) {
  ownsValues_ = owns;
  if (deleter) deleter_ = deleter;
}

void THashTable64::freeValue(void* value) const {
  if (value && deleter_) deleter_(value);
}

int64_t THashTable64::maxLoad(int64_t capacity) const {
  return std::llround(static_cast<double>(capacity) * loadFactor_);
}

int64_t THashTable64::hashKey(int64_t key) const {
  if (key < 0) throw EHashTableError("Keys must be positive");
  // Multiplicative hashing: trunc(frac(key * multiplier) * capacity), which
  // spreads sequential keys (cluster, block and record numbers) over the table.
  // The fraction is taken exactly in 64-bit fixed point: the multiplier scaled
  // by 2^64 is an integer, so key * scaled mod 2^64 is frac * 2^64 with no bit
  // lost. (In floating point, even extended, a key above 2^53 leaves no
  // fraction at all, and large keys such as text hashes would share a few entries.)
  const uint64_t product = static_cast<uint64_t>(key) * scaledMultiplier_;
  // A table of one entry has shift 0, and shifting a 64-bit value by 64 is undefined in C++.
  if (capacityShift_ == 0) return 0;
  // The top bits of the fraction are the index: with 8 entries the shift is 3, so product >> 61
  // gives 0 to 7.
  return static_cast<int64_t>(product >> (64 - capacityShift_));
}

// Leaves the cursor on the key's first entry, or on the empty slot that ends its chain. Deleted
// slots are passed over. The step limit ends the search when deleted markers have used up every
// empty slot; the cursor is then back at its start, and callers must compare the key there.
void THashTable64::probe(int64_t key) {
  const int64_t mask = capacity_ - 1;
  int64_t i = hashKey(key);
  for (int64_t steps = 0; steps < capacity_; ++steps) {
    const int64_t k = entries_[i].key;
    if (k == key || k == EmptyKey) break;
    i = (i + 1) & mask;
  }
  cursor_ = i;
}

// Null means either no entry or a stored null value; the two look the same to the caller.
void* THashTable64::find(int64_t key) {
  if (key < 0) return nullptr;
  probe(key);
  return entries_[cursor_].key == key ? entries_[cursor_].value : nullptr;
}

void* THashTable64::findFirst(int64_t key) {
  void* v = find(key);
  findStart_ = cursor_;
  return v;
}

// Continues from the cursor findFirst left, wrapping at the end of the array. Nothing may move the
// cursor or resize the table between the calls, because findStart_ is a slot index.
void* THashTable64::findNext(int64_t key) {
  if (key < 0 || cursor_ < 0 || cursor_ >= capacity_) return nullptr;
  const int64_t mask = capacity_ - 1;
  cursor_ = (cursor_ + 1) & mask;
  while (cursor_ != findStart_ && entries_[cursor_].key != EmptyKey && entries_[cursor_].key != key)
    cursor_ = (cursor_ + 1) & mask;
  // Back at the entry findFirst answered: every entry of the key has been seen.
  if (cursor_ == findStart_) return nullptr;
  return entries_[cursor_].key == key ? entries_[cursor_].value : nullptr;
}

// Widened before doubling, so that too large a size reaches the capacity check instead of
// overflowing.
void THashTable64::grow() { setCapacity(static_cast<int64_t>(capacity_) * 2); }

// Needs at least one unused slot, or the loop would not end; callers see to the capacity. It takes
// the first slot not in use, so deleted ones are filled again. A key already present is not looked
// for: duplicates are stored side by side.
void** THashTable64::insert(void* value, int64_t key) {
  ++count_;
  const int64_t mask = capacity_ - 1;
  cursor_ = hashKey(key);
  while (used(cursor_)) {
    ++collisions_;
    cursor_ = (cursor_ + 1) & mask;
  }
  entries_[cursor_].key = key;
  entries_[cursor_].value = value;
  ++insertions_;
  return &entries_[cursor_].value;
}

void** THashTable64::add(void* value, int64_t key) {
  if (key < 0) return nullptr;
  // Grows before the limit is reached. If loadFactor_ were 0.5, 16 entries would give a limit of
  // 8, and the eighth add would double the table first.
  if (count_ + 1 >= maxLoad(capacity_)) grow();
  return insert(value, key);
}

// Replaces only the first entry of the key and does not free the old value, even when the table
// owns its values.
void THashTable64::setValue(void* value, int64_t key) {
  if (key < 0) return;
  probe(key);
  if (entries_[cursor_].key == key)
    entries_[cursor_].value = value;
  else
    add(value, key);
}

void* THashTable64::removeAt(int64_t index) {
  if (index < 0 || index >= capacity_ || !used(index)) return nullptr;
  // Marked deleted, not empty, because probe stops at an empty slot. If two keys hash to slot 5
  // and the second went to slot 6, emptying slot 5 would hide the second.
  entries_[index].key = DeletedKey;
  --count_;
  return entries_[index].value;
}

void* THashTable64::remove(int64_t key) {
  if (key < 0) throw EHashTableError("Keys must be positive");
  probe(key);
  if (entries_[cursor_].key != key) return nullptr;
  return removeAt(cursor_);
}

// Does not move the cursor, so the current entry can be removed during a first/next walk.
void* THashTable64::removeCurrent() { return removeAt(cursor_); }

void* THashTable64::first(int64_t& key) {
  cursor_ = -1;
  return next(key);
}

void* THashTable64::next(int64_t& key) {
  // clear leaves the cursor at -2, so cursor_ + 1 may still be negative; the walk then starts at
  // slot 0.
  int64_t i = std::max<int64_t>(cursor_ + 1, 0);
  while (i < capacity_ && !used(i)) ++i;
  cursor_ = i;
  // At the end key is left unchanged. A stored null value also returns null here.
  if (i >= capacity_) return nullptr;
  key = entries_[i].key;
  return entries_[i].value;
}

void* THashTable64::currentEntry(int64_t& key) {
  if (cursor_ < 0 || cursor_ >= capacity_ || !used(cursor_)) return nullptr;
  key = entries_[cursor_].key;
  return entries_[cursor_].value;
}

void THashTable64::setCurrentValue(void* value) {
  if (cursor_ >= 0 && cursor_ < capacity_ && used(cursor_)) entries_[cursor_].value = value;
}

void THashTable64::clear() {
  count_ = 0;
  cursor_ = -2;
  // Filling with 0xFF makes each key -1, which must remain the value that counts as empty. The
  // values are not freed.
  if (entries_) std::memset(static_cast<void*>(entries_.get()), 0xFF, sizeof(TEntry) * static_cast<size_t>(capacity_));
}

void THashTable64::freeAll() {
  for (int64_t i = 0; i < capacity_; ++i)
    if (used(i)) freeValue(entries_[i].value);
  THashTable64::clear();
}

void THashTable64::releaseEntries() {
  entries_.reset();
  capacity_ = 0;
  count_ = 0;
}

void THashTable64::setCapacity(int64_t n) {
  if (n > MaxCapacity || n <= 0) throw EHashTableError("Invalid capacity");
  // The mask in the probing loops and the shift in hashKey both need a power of two: a request for
  // 100 gives 128 entries and shift 7.
  n = roundUpToPowerOfTwo(n);
  // Also refuses to shrink below what the stored entries need.
  if (maxLoad(n) <= count_) throw EHashTableError("Invalid capacity");
  if (n == capacity_) return;
  std::unique_ptr<TEntry[]> old = std::move(entries_);
  const int64_t oldCapacity = capacity_;
  const int64_t oldCount = count_;
  entries_.reset(new TEntry[static_cast<size_t>(n)]);
  capacity_ = static_cast<int32_t>(n);
  capacityShift_ = 0;
  while ((int64_t{1} << capacityShift_) < n) ++capacityShift_;
  cursor_ = -1;
  // Marks the new slots empty and sets count_ to 0; the insert calls below count the entries
  // again.
  THashTable64::clear();
  for (int64_t i = 0; i < oldCapacity && count_ < oldCount; ++i)
    if (old[i].key >= 0) insert(old[i].value, old[i].key);
}

// Afterwards the table can hold n entries in total without growing: the limit is at least n + 1,
// and add grows only once count_ + 1 reaches it.
void THashTable64::ensureCapacity(int64_t n) {
  while (maxLoad(capacity_) < n + 1) grow();
}

// ---------------------------------------------------------------------------
// TstringTable64

TstringTable64::TstringTable64(int64_t capacity) : THashTable64(capacity) {}

// The base table sees only record pointers, and its own freeAll would pass those to the value
// deleter. So values and records are dealt with here, and ownership is switched off before the
// base destructor runs.
TstringTable64::~TstringTable64() {
  if (ownsValues_)
    TstringTable64::freeAll();
  else
    freeRecords();
  // The records are gone; the base must not free anything again.
  ownsValues_ = false;
}

int64_t TstringTable64::hashString(const std::string& text) {
  uint64_t h = 0;
  // Unsigned arithmetic, so long texts wrap around in a defined way. "ab" gives 97 * 131 + 98 =
  // 12805.
  for (unsigned char c : text) h = h * 131 + c;
  const auto s = static_cast<int64_t>(h);
  // |INT64_MIN| does not exist; keep such a text findable instead of negative.
  if (s == INT64_MIN) return INT64_MAX;
  // The base table takes no negative keys, so the sign is dropped; h and -h then share a key,
  // which the text comparison in findEntry resolves.
  return s < 0 ? -s : s;
}

// Leaves the cursor on the matching entry, which removeValue depends on.
TstringTable64::TRecord* TstringTable64::findEntry(const std::string& key) {
  const int64_t h = hashString(key);
  auto* r = static_cast<TRecord*>(findFirst(h));
  while (r && r->key != key) r = static_cast<TRecord*>(findNext(h));
  return r;
}

void* TstringTable64::getValue(const std::string& key) {
  TRecord* r = findEntry(key);
  return r ? r->value : nullptr;
}

void TstringTable64::setValue(const std::string& key, void* value) {
  if (TRecord* r = findEntry(key))
    r->value = value;
  else
    addValue(key, value);
}

void** TstringTable64::addValue(const std::string& key, void* value) {
  auto record = std::make_unique<TRecord>(TRecord{key, value});
  if (!THashTable64::add(record.get(), hashString(key))) return nullptr;
  // The address lies in the record, not in the entry array, so it stays valid when the table
  // grows, until the record is removed. The record is released only after add has succeeded, so an
  // exception from growing does not leak it.
  return &record.release()->value;
}

void* TstringTable64::removeValue(const std::string& key) {
  TRecord* r = findEntry(key);
  if (!r) return nullptr;
  // Acts on the entry findEntry just stopped at; a lookup in between would remove a different one.
  removeCurrent();
  void* value = r->value;
  delete r;
  return value;
}

void* TstringTable64::firstValue() {
  int64_t key;
  auto* r = static_cast<TRecord*>(first(key));
  return r ? r->value : nullptr;
}

void* TstringTable64::nextValue() {
  int64_t key;
  auto* r = static_cast<TRecord*>(next(key));
  return r ? r->value : nullptr;
}

std::string TstringTable64::currentKey() const {
  if (cursor_ < 0 || cursor_ >= capacity_ || !used(cursor_)) return {};
  return static_cast<const TRecord*>(entries_[cursor_].value)->key;
}

void TstringTable64::freeRecords() {
  for (int64_t i = 0; i < capacity_; ++i)
    if (used(i)) delete static_cast<TRecord*>(entries_[i].value);
}

// Deletes the records but not the values they point to. The records go first, as the base clear
// overwrites the only pointers to them.
void TstringTable64::clear() {
  freeRecords();
  THashTable64::clear();
}

void TstringTable64::freeAll() {
  // Values are freed before the records, since they can be reached only through them.
  for (int64_t i = 0; i < capacity_; ++i)
    if (used(i)) freeValue(static_cast<TRecord*>(entries_[i].value)->value);
  clear();
}

// ---------------------------------------------------------------------------
// TExStringTable64

TExStringTable64::TExStringTable64(int64_t capacity) : TstringTable64(capacity) {}

void** TExStringTable64::addValue(const std::string& key, void* value) {
  void** slot = TstringTable64::addValue(key, value);
  // One copy of the key is kept per add, so a key added twice stands twice in the sorted list.
  keys_.insert(std::upper_bound(keys_.begin(), keys_.end(), key), key);
  return slot;
}

void* TExStringTable64::removeValue(const std::string& key) {
  void* value = TstringTable64::removeValue(key);
  auto it = std::lower_bound(keys_.begin(), keys_.end(), key);
  // Erases a single copy, matching the single record removed above; for an unknown key the list
  // stays as it is.
  if (it != keys_.end() && *it == key) keys_.erase(it);
  return value;
}

void TExStringTable64::clear() {
  TstringTable64::clear();
  keys_.clear();
}

}  // namespace vantrel
