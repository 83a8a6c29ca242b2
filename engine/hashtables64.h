// Open-addressing hash tables from non-negative 64-bit keys (or texts) to
// object or record pointers. They are multi-maps: adding a key twice stores
// two entries, and findFirst/findNext walk all entries of one key.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace vantrel {

class EHashTableError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class THashTable64 {
 public:
  // Frees one value of a table that owns its values.
  using TValueDeleter = void (*)(void* value);

  static constexpr int64_t EmptyKey = -1;
  static constexpr int64_t DeletedKey = -2;
  // The largest capacity a table may be asked for.
  static constexpr int64_t MaxCapacity = 0x7FFFFFF;

  // The capacity is rounded up to a power of two: probing masks with capacity - 1.
  explicit THashTable64(int64_t capacity = 4);
  virtual ~THashTable64();
  THashTable64(const THashTable64&) = delete;
  THashTable64& operator=(const THashTable64&) = delete;

  // The value of the first entry with the key, or null (also for a negative key).
  virtual void* find(int64_t key);
  // All entries of one key: findFirst, then findNext until it answers null.
  void* findFirst(int64_t key);
  void* findNext(int64_t key);
  virtual void grow();
  // Raises "Keys must be positive" for a negative key.
  virtual int64_t hashKey(int64_t key) const;
  // Replaces the value of the first entry with the key, or adds one.
  virtual void setValue(void* value, int64_t key);
  virtual void clear();
  // Frees every value through the deleter given to setOwnsValues, then clear.
  virtual void freeAll();
  // Value and key at the cursor; null when the cursor is outside the table or on
  // an empty or deleted entry.
  virtual void* currentEntry(int64_t& key);
  virtual void setCurrentValue(void* value);
  virtual void* first(int64_t& key);
  // Stores a new entry (duplicates are kept); the address of its value field, or
  // null for a negative key (nothing stored). The address is valid until the table grows.
  virtual void** add(void* value, int64_t key);
  // The next used entry in array order; null at the end.
  virtual void* next(int64_t& key);
  // Marks the first entry with the key deleted; its value or null.
  virtual void* remove(int64_t key);
  void* removeCurrent();

  void setCapacity(int64_t n);
  void ensureCapacity(int64_t n);

  int64_t count() const { return count_; }
  int32_t capacity() const { return capacity_; }
  int64_t cursor() const { return cursor_; }
  void setCursor(int64_t cursor) { cursor_ = cursor; }
  int64_t collisions() const { return collisions_; }
  int64_t insertions() const { return insertions_; }

  bool ownsValues() const { return ownsValues_; }
  // A table that owns its values frees them in freeAll and when it is destroyed.
  void setOwnsValues(bool owns, TValueDeleter deleter = nullptr);
  template <class T>
  void setOwnsObjects() {
    setOwnsValues(true, [](void* p) { delete static_cast<T*>(p); });
  }

 protected:
  struct TEntry {
    int64_t key;
    void* value;
  };
  bool used(int64_t index) const { return entries_[index].key >= 0; }
  // The lookup probe: stops at the key or the first empty entry; leaves the cursor there.
  void probe(int64_t key);
  void* removeAt(int64_t index);
  void freeValue(void* value) const;
  void releaseEntries();

  double multiplier_ = 0.6180339887498949;
  std::unique_ptr<TEntry[]> entries_;
  int64_t count_ = 0;
  int32_t capacity_ = 0;
  double loadFactor_ = 0.8;
  int64_t cursor_ = -1;
  int64_t collisions_ = 0;
  int64_t insertions_ = 0;
  int64_t findStart_ = -1;
  bool ownsValues_ = false;
  TValueDeleter deleter_ = nullptr;
  // multiplier_ * 2^64, exact: the double's mantissa shifted into an integer.
  uint64_t scaledMultiplier_;
  int capacityShift_ = 0;

 private:
  int64_t maxLoad(int64_t capacity) const;
  void** insert(void* value, int64_t key);
};

// Texts as keys; each stored value is a record (key text, value) owned by the table.
class TstringTable64 : public THashTable64 {
 public:
  explicit TstringTable64(int64_t capacity = 4);
  ~TstringTable64() override;

  void* getValue(const std::string& key);
  void setValue(const std::string& key, void* value);
  // Adds a record (duplicates allowed); the address of its value field.
  virtual void** addValue(const std::string& key, void* value);
  // Removes the first record with the key; its value, or null (nothing removed).
  virtual void* removeValue(const std::string& key);
  void* firstValue();
  void* nextValue();
  // The key of the record at the cursor, empty when there is none.
  std::string currentKey() const;

  void clear() override;
  void freeAll() override;

  static int64_t hashString(const std::string& text);

 protected:
  struct TRecord {
    std::string key;
    void* value;
  };
  // The first record whose text equals the key exactly; the cursor is left on it.
  TRecord* findEntry(const std::string& key);
  void freeRecords();
};

// A string table that also keeps every key in a sorted list.
class TExStringTable64 : public TstringTable64 {
 public:
  explicit TExStringTable64(int64_t capacity = 4);

  void** addValue(const std::string& key, void* value) override;
  void* removeValue(const std::string& key) override;
  void clear() override;

  // Sorted, case-sensitive, one element per record.
  const std::vector<std::string>& keys() const { return keys_; }

 private:
  std::vector<std::string> keys_;
};

}  // namespace vantrel
