// The generic containers every module keeps its lists, maps and sets in:
// growable vectors (plain, owning, with ids, of records) and ordered maps and
// sets kept as AVL trees. None is thread-safe.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

namespace vantrel {

// An index outside the elements, or a key a map does not hold.
class EBadIndex : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An operation the container's state does not allow (popping an empty vector).
class EInvalidOperation : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The order of maps and sets keyed by objects: their addresses, unsigned.
inline bool ObjectKeyLess(const void* a, const void* b) {
  return reinterpret_cast<uintptr_t>(a) < reinterpret_cast<uintptr_t>(b);
}

namespace gcommon_detail {

constexpr uint32_t kMaxCount = std::numeric_limits<uint32_t>::max();

inline uint32_t checkedCapacity(int64_t n) {
  if (n < 0) throw std::range_error("Negative vector capacity");
  if (n > static_cast<int64_t>(kMaxCount)) throw std::overflow_error("Vector capacity out of range");
  return static_cast<uint32_t>(n);
}

inline uint32_t nextCount(uint32_t count) {
  if (count == kMaxCount) throw std::overflow_error("Vector count out of range");
  return count + 1;
}

// Doubling for small vectors; from 512 Ki elements on the large scan and item
// lists grow by 10 % so that they do not double their memory at once.
inline uint32_t grownCapacity(uint32_t capacity, uint32_t newCount) {
  if (capacity == 0) return 1;
  double grown;
  if (newCount < 0x80000) {
    grown = 2.0 * capacity;
  } else {
    // nearbyint rounds ties to even in the default rounding mode.
    grown = std::max<double>(newCount, std::nearbyint(capacity * 1.1));
  }
  if (grown > static_cast<double>(kMaxCount)) grown = static_cast<double>(kMaxCount);
  return static_cast<uint32_t>(grown);
}

inline uint32_t doubledCapacity(uint32_t capacity) {
  if (capacity == 0) return 1;
  if (capacity > kMaxCount / 2) return kMaxCount;
  return capacity * 2;
}

// The element array of the vectors, exactly as long as the capacity; new
// entries are value-initialised (zero, nil). Plain element types live in a
// realloc'd block: the system can move large blocks by remapping pages, so
// the 10 % growth steps of big vectors do not copy every element each time.
template <typename T, bool Plain = std::is_trivial_v<T> && alignof(T) <= alignof(std::max_align_t)>
class Storage {
 public:
  uint32_t size() const { return static_cast<uint32_t>(items_.size()); }
  T* data() { return items_.data(); }
  const T* data() const { return items_.data(); }
  T& operator[](uint32_t i) { return items_[i]; }
  const T& operator[](uint32_t i) const { return items_[i]; }
  void resize(uint32_t n) {
    // reserve first so that the library does not round the allocation up.
    if (n > items_.capacity()) items_.reserve(n);
    items_.resize(n);
  }

 private:
  std::vector<T> items_;
};

template <typename T>
class Storage<T, true> {
 public:
  Storage() = default;
  ~Storage() { std::free(data_); }
  Storage(const Storage& other) { *this = other; }
  Storage& operator=(const Storage& other) {
    if (this != &other) {
      resize(0);
      resize(other.size_);
      if (size_) std::memcpy(data_, other.data_, size_ * sizeof(T));
    }
    return *this;
  }
  Storage(Storage&& other) noexcept : data_(other.data_), size_(other.size_) {
    other.data_ = nullptr;
    other.size_ = 0;
  }
  Storage& operator=(Storage&& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    return *this;
  }

  uint32_t size() const { return size_; }
  T* data() { return data_; }
  const T* data() const { return data_; }
  T& operator[](uint32_t i) { return data_[i]; }
  const T& operator[](uint32_t i) const { return data_[i]; }
  void resize(uint32_t n) {
    if (n == size_) return;
    if (n == 0) {
      std::free(data_);
      data_ = nullptr;
      size_ = 0;
      return;
    }
    void* grown = std::realloc(data_, static_cast<size_t>(n) * sizeof(T));
    if (!grown) throw std::bad_alloc();
    data_ = static_cast<T*>(grown);
    if (n > size_) std::memset(static_cast<void*>(data_ + size_), 0, static_cast<size_t>(n - size_) * sizeof(T));
    size_ = n;
  }

 private:
  T* data_ = nullptr;
  uint32_t size_ = 0;
};

template <typename T>
bool sameBytes(const T& a, const T& b) {
  if constexpr (std::is_trivially_copyable_v<T>) {
    return std::memcmp(&a, &b, sizeof(T)) == 0;
  } else {
    return a == b;
  }
}

}  // namespace gcommon_detail

// A growable array of values or object references. It never frees what its
// elements point to.
template <typename T>
class TVector {
 public:
  explicit TVector(int64_t capacity = 0) { setCapacity(capacity); }

  // The index the value was stored at.
  uint32_t push(const T& value) {
    pushSlot() = value;
    return count_ - 1;
  }
  uint32_t push(T&& value) {
    pushSlot() = std::move(value);
    return count_ - 1;
  }

  T pop() {
    if (count_ == 0) throw EInvalidOperation("vector is empty!");
    --count_;
    T value = std::move(items_[count_]);
    items_[count_] = T{};
    return value;
  }

  const T& get(uint32_t index) const {
    if (index >= count_) throw EBadIndex("Bad index passed to vector get!");
    return items_[index];
  }
  void set(uint32_t index, const T& value) {
    if (index >= count_) throw EBadIndex("Bad index passed to vector set!");
    items_[index] = value;
  }

  void removeAt(uint32_t index) {
    if (index >= count_) throw EBadIndex("Bad index passed to vector set!");
    for (uint32_t i = index; i + 1 < count_; ++i) items_[i] = std::move(items_[i + 1]);
    --count_;
    items_[count_] = T{};
  }

  // Keeps the storage: capacity stays.
  void clear() {
    for (uint32_t i = 0; i < count_; ++i) items_[i] = T{};
    count_ = 0;
  }

  void setCapacity(int64_t n) {
    const uint32_t cap = gcommon_detail::checkedCapacity(n);
    items_.resize(cap);
    if (count_ > cap) count_ = cap;
  }
  // Capacity and count become n; entries beyond the old count are zero (the
  // vector clears every entry it drops).
  void setCount(int64_t n) {
    const uint32_t newCount = gcommon_detail::checkedCapacity(n);
    setCapacity(newCount);
    count_ = newCount;
  }

  // The first entry whose bytes equal the value's.
  bool indexOf(const T& value, uint32_t& index) const {
    for (uint32_t i = 0; i < count_; ++i) {
      if (gcommon_detail::sameBytes(items_[i], value)) {
        index = i;
        return true;
      }
    }
    return false;
  }

  bool isEmpty() const { return count_ == 0; }
  uint32_t count() const { return count_; }
  uint32_t capacity() const { return items_.size(); }

  const T* begin() const { return items_.data(); }
  const T* end() const { return items_.data() + count_; }
  T* begin() { return items_.data(); }
  T* end() { return items_.data() + count_; }

 private:
  T& pushSlot() {
    const uint32_t newCount = gcommon_detail::nextCount(count_);
    if (newCount > capacity()) items_.resize(gcommon_detail::grownCapacity(capacity(), newCount));
    count_ = newCount;
    return items_[count_ - 1];
  }

  gcommon_detail::Storage<T> items_;
  uint32_t count_ = 0;
};

// A growable array of objects that it owns while ownsItems is true: releasing
// an element then frees the object; otherwise it only forgets it.
template <typename T>
class TManagedVector {
 public:
  explicit TManagedVector(int64_t capacity = 0) { setCapacity(capacity); }
  ~TManagedVector() { clear(); }
  TManagedVector(const TManagedVector&) = delete;
  TManagedVector& operator=(const TManagedVector&) = delete;

  bool ownsItems = true;
  // Set by every change; readers that cache something derived from the
  // elements clear it and test it later.
  bool modified = true;

  uint32_t push(T* object) {
    // An owned object is not lost when growing fails.
    std::unique_ptr<T> guard(ownsItems ? object : nullptr);
    const uint32_t newCount = gcommon_detail::nextCount(count_);
    if (newCount > capacity()) growTo(gcommon_detail::doubledCapacity(capacity()));
    count_ = newCount;
    (void)guard.release();
    items_[count_ - 1].reset(object);
    modified = true;
    return count_ - 1;
  }
  uint32_t push(std::unique_ptr<T> object) { return push(object.release()); }

  T* get(uint32_t index) const {
    if (index >= count_) throw EBadIndex("Bad index passed to vector get!");
    return items_[index].get();
  }
  // Releases the old element first.
  void set(uint32_t index, T* object) {
    if (index >= count_) throw EBadIndex("Bad index passed to vector set!");
    modified = true;
    if (items_[index].get() == object) return;  // freeing it would leave the entry dangling
    release(index);
    items_[index].reset(object);
  }

  void freeandshift(uint32_t index) {
    if (index >= count_) throw EBadIndex("Bad index passed to vector freeandshift!");
    release(index);
    for (uint32_t i = index; i + 1 < count_; ++i) items_[i] = std::move(items_[i + 1]);
    --count_;
    modified = true;
  }

  void clear() {
    for (uint32_t i = 0; i < count_; ++i) release(i);
    count_ = 0;
    modified = true;
  }

  void setCapacity(int64_t n) {
    const uint32_t cap = gcommon_detail::checkedCapacity(n);
    // Entries cut off are released by the rule, never freed by the storage.
    for (uint32_t i = cap; i < count_; ++i) release(i);
    if (count_ > cap) count_ = cap;
    growTo(cap);
    modified = true;
  }

  // Moves the non-nil elements, in their order, to the front; used after
  // elements were released in place.
  void pack() {
    uint32_t kept = 0;
    for (uint32_t i = 0; i < count_; ++i) {
      if (items_[i]) {
        if (i != kept) items_[kept] = std::move(items_[i]);
        ++kept;
      }
    }
    count_ = kept;
  }

  // Sorts by test(a, b), which answers "a is not less than b" for an
  // ascending order ("not greater than" for a descending one). A bottom-up
  // merge sort: n log n comparisons on every input (in order, reversed, all
  // equal), stable, no recursion, and every index it touches stays inside the
  // list whatever the test answers, so a test that contradicts itself gives
  // some order but never a crash or an endless loop.
  template <typename Test>
  void sort(Test test) {
    modified = true;
    const uint32_t n = count_;
    if (n < 2) return;
    // b goes before a exactly when a is not "not less than" b, i.e. b < a.
    auto before = [&test](T* b, T* a) { return !test(b, a); };
    // Short runs by insertion first: cheap on small lists and on nearly sorted ones.
    constexpr uint32_t kRun = 16;
    for (uint32_t lo = 0; lo < n; lo += kRun) {
      const uint32_t hi = std::min(n, lo + kRun);
      for (uint32_t i = lo + 1; i < hi; ++i) {
        for (uint32_t j = i; j > lo && before(items_[j].get(), items_[j - 1].get()); --j)
          std::swap(items_[j], items_[j - 1]);
      }
    }
    if (n <= kRun) return;
    std::vector<std::unique_ptr<T>> scratch(n);
    std::unique_ptr<T>* from = &items_[0];
    std::unique_ptr<T>* to = scratch.data();
    for (uint64_t width = kRun; width < n; width *= 2) {
      for (uint64_t lo = 0; lo < n; lo += 2 * width) {
        const uint64_t mid = std::min<uint64_t>(n, lo + width);
        const uint64_t hi = std::min<uint64_t>(n, lo + 2 * width);
        uint64_t i = lo, j = mid, k = lo;
        // Runs already in order (sorted input) cost one comparison.
        if (mid < hi && !before(from[mid].get(), from[mid - 1].get())) {
          for (; i < hi; ++i) to[i] = std::move(from[i]);
          continue;
        }
        while (i < mid && j < hi) to[k++] = before(from[j].get(), from[i].get()) ? std::move(from[j++]) : std::move(from[i++]);
        while (i < mid) to[k++] = std::move(from[i++]);
        while (j < hi) to[k++] = std::move(from[j++]);
      }
      std::swap(from, to);
    }
    if (from != &items_[0])
      for (uint32_t i = 0; i < n; ++i) items_[i] = std::move(from[i]);
  }

  // Puts the elements in the order given by indexes into the current list:
  // order[k] is the index of the element that goes to position k. An order
  // that is not a permutation of 0..count-1 changes nothing and throws.
  void permute(const std::vector<uint32_t>& order) {
    if (order.size() != count_) throw EInvalidOperation("permute: the order does not cover the list");
    std::vector<bool> seen(count_, false);
    for (uint32_t i : order) {
      if (i >= count_ || seen[i]) throw EInvalidOperation("permute: the order is no permutation");
      seen[i] = true;
    }
    std::vector<std::unique_ptr<T>> moved(count_);
    for (uint32_t k = 0; k < count_; ++k) moved[k] = std::move(items_[order[k]]);
    for (uint32_t k = 0; k < count_; ++k) items_[k] = std::move(moved[k]);
    modified = true;
  }

  // The items in the opposite order.
  void reverse() {
    for (uint32_t i = 0, j = count_; i + 1 < j; ++i, --j) std::swap(items_[i], items_[j - 1]);
    modified = true;
  }

  bool isEmpty() const { return count_ == 0; }
  uint32_t count() const { return count_; }
  uint32_t capacity() const { return items_.size(); }

 private:
  void release(uint32_t index) {
    if (ownsItems) {
      items_[index].reset();
    } else {
      (void)items_[index].release();
    }
  }

  void growTo(uint32_t cap) { items_.resize(cap); }

  gcommon_detail::Storage<std::unique_ptr<T>> items_;
  uint32_t count_ = 0;
};

// Objects (or values) with a parallel array of 64-bit ids.
template <typename T>
class TIDVector {
 public:
  explicit TIDVector(int64_t capacity = 0) { setCapacity(capacity); }

  uint32_t push(const T& object, int64_t id) {
    const uint32_t newCount = gcommon_detail::nextCount(count_);
    if (newCount > capacity()) resizeBoth(gcommon_detail::doubledCapacity(capacity()));
    count_ = newCount;
    items_[count_ - 1] = object;
    ids_[count_ - 1] = id;
    return count_ - 1;
  }

  const T& get(uint32_t index) const {
    if (index >= count_) throw EBadIndex("Bad index passed to vector get!");
    return items_[index];
  }
  int64_t getID(uint32_t index) const {
    if (index >= count_) throw EBadIndex("Bad index passed to vector get!");
    return ids_[index];
  }
  void set(uint32_t index, const T& object, int64_t id) {
    if (index >= count_) throw EBadIndex("Bad index passed to vector set!");
    items_[index] = object;
    ids_[index] = id;
  }

  void clear() {
    for (uint32_t i = 0; i < count_; ++i) {
      items_[i] = T{};
      ids_[i] = 0;
    }
    count_ = 0;
  }
  void setCapacity(int64_t n) {
    const uint32_t cap = gcommon_detail::checkedCapacity(n);
    resizeBoth(cap);
    if (count_ > cap) count_ = cap;
  }
  // Capacity and count become n; new objects are nil, new ids 0.
  void setCount(int64_t n) {
    const uint32_t newCount = gcommon_detail::checkedCapacity(n);
    setCapacity(newCount);
    count_ = newCount;
  }

  bool isEmpty() const { return count_ == 0; }
  uint32_t count() const { return count_; }
  uint32_t capacity() const { return items_.size(); }

 private:
  void resizeBoth(uint32_t cap) {
    items_.resize(cap);
    ids_.resize(cap);
  }

  gcommon_detail::Storage<T> items_;
  gcommon_detail::Storage<int64_t> ids_;
  uint32_t count_ = 0;
};

// Records copied by value on push and get.
template <typename T>
class TRecordVector {
 public:
  explicit TRecordVector(int64_t capacity = 0) { setCapacity(capacity); }

  uint32_t push(const T& record) {
    const uint32_t newCount = gcommon_detail::nextCount(count_);
    if (newCount > capacity())
      items_.resize(gcommon_detail::doubledCapacity(capacity()));
    count_ = newCount;
    items_[count_ - 1] = record;
    return count_ - 1;
  }

  void get(uint32_t index, T& record) const {
    if (index >= count_) throw EBadIndex("Bad index passed to vector get!");
    record = items_[index];
  }
  T get(uint32_t index) const {
    T record{};
    get(index, record);
    return record;
  }

  void clear() {
    for (uint32_t i = 0; i < count_; ++i) items_[i] = T{};
    count_ = 0;
  }
  void setCapacity(int64_t n) {
    const uint32_t cap = gcommon_detail::checkedCapacity(n);
    items_.resize(cap);
    if (count_ > cap) count_ = cap;
  }

  bool isEmpty() const { return count_ == 0; }
  uint32_t count() const { return count_; }
  uint32_t capacity() const { return items_.size(); }

 private:
  gcommon_detail::Storage<T> items_;
  uint32_t count_ = 0;
};

namespace gcommon_detail {

struct NoValue {};

// The AVL tree under TMap and TSet. balance is the height of the right
// subtree minus that of the left; every node keeps it within -1..+1.
template <typename K, typename V, typename Less>
class AvlTree {
 public:
  struct Node {
    Node* left = nullptr;
    Node* right = nullptr;
    K key;
    [[no_unique_address]] V value;
    int8_t balance = 0;
  };

  AvlTree() = default;
  ~AvlTree() { clear(); }
  AvlTree(const AvlTree&) = delete;
  AvlTree& operator=(const AvlTree&) = delete;

  int32_t count() const { return count_; }

  Node* find(const K& key) const {
    Node* n = root_;
    while (n) {
      if (less_(key, n->key)) {
        n = n->left;
      } else if (less_(n->key, key)) {
        n = n->right;
      } else {
        return n;
      }
    }
    return nullptr;
  }

  // True when the key was already there; its value is then replaced when
  // replace is set.
  bool insert(const K& key, const V& value, bool replace) {
    bool grew = false;
    bool found = false;
    insertAt(root_, key, value, replace, grew, found);
    if (!found) {
      if (count_ == std::numeric_limits<int32_t>::max()) throw std::overflow_error("Tree count out of range");
      ++count_;
    }
    return found;
  }

  bool remove(const K& key) {
    bool shrank = false;
    const bool removed = removeAt(root_, key, shrank);
    if (removed) --count_;
    return removed;
  }

  void clear() {
    freeSubtree(root_);
    root_ = nullptr;
    count_ = 0;
  }

  // In key order: left subtree, node, right subtree.
  template <typename Fn>
  void forEach(Fn&& fn) const {
    walk(root_, fn);
  }

  const Node* root() const { return root_; }

 private:
  static void freeSubtree(Node* n) {
    while (n) {
      freeSubtree(n->left);
      Node* right = n->right;
      delete n;
      n = right;
    }
  }

  template <typename Fn>
  static void walk(Node* n, Fn& fn) {
    while (n) {
      walk(n->left, fn);
      fn(n);
      n = n->right;
    }
  }

  // The new subtree root's balance drops by one; the old root takes its negation.
  static void rotateLeft(Node*& p) {
    Node* r = p->right;
    p->right = r->left;
    r->left = p;
    r->balance = static_cast<int8_t>(r->balance - 1);
    p->balance = static_cast<int8_t>(-r->balance);
    p = r;
  }
  static void rotateRight(Node*& p) {
    Node* l = p->left;
    p->left = l->right;
    l->right = p;
    l->balance = static_cast<int8_t>(l->balance + 1);
    p->balance = static_cast<int8_t>(-l->balance);
    p = l;
  }
  // The grandchild becomes the subtree root with balance 0.
  static void setDoubleBalances(Node* newRoot, Node* newLeft, Node* newRight) {
    const int b = newRoot->balance;
    newLeft->balance = static_cast<int8_t>(b > 0 ? -b : 0);
    newRight->balance = static_cast<int8_t>(b < 0 ? -b : 0);
    newRoot->balance = 0;
  }
  static void rotateLeftRight(Node*& p) {
    Node* l = p->left;
    Node* g = l->right;
    l->right = g->left;
    p->left = g->right;
    g->left = l;
    g->right = p;
    setDoubleBalances(g, l, p);
    p = g;
  }
  static void rotateRightLeft(Node*& p) {
    Node* r = p->right;
    Node* g = r->left;
    r->left = g->right;
    p->right = g->left;
    g->left = p;
    g->right = r;
    setDoubleBalances(g, p, r);
    p = g;
  }

  // Rebalances a node at -2 or +2. The result says whether the subtree got
  // lower than before the rotation (a single rotation over a child of
  // balance 0 keeps the height).
  static bool rebalance(Node*& p) {
    if (p->balance == -2) {
      if (p->left->balance < 1) {
        const bool keepsHeight = p->left->balance == 0;
        rotateRight(p);
        return !keepsHeight;
      }
      rotateLeftRight(p);
      return true;
    }
    if (p->right->balance < 0) {
      rotateRightLeft(p);
      return true;
    }
    const bool keepsHeight = p->right->balance == 0;
    rotateLeft(p);
    return !keepsHeight;
  }

  void insertAt(Node*& p, const K& key, const V& value, bool replace, bool& grew, bool& found) {
    if (!p) {
      p = new Node{nullptr, nullptr, key, value, 0};
      grew = true;
      return;
    }
    if (less_(key, p->key)) {
      insertAt(p->left, key, value, replace, grew, found);
      if (grew) {
        --p->balance;
        if (p->balance == 0) {
          grew = false;
        } else if (p->balance == -2) {
          rebalance(p);
          grew = false;
        }
      }
    } else if (less_(p->key, key)) {
      insertAt(p->right, key, value, replace, grew, found);
      if (grew) {
        ++p->balance;
        if (p->balance == 0) {
          grew = false;
        } else if (p->balance == 2) {
          rebalance(p);
          grew = false;
        }
      }
    } else {
      found = true;
      if (replace) p->value = value;
    }
  }

  // After the left subtree of p shrank.
  static void leftShrank(Node*& p, bool& shrank) {
    ++p->balance;
    if (p->balance == 1) {
      shrank = false;
    } else if (p->balance == 2) {
      shrank = rebalance(p);
    }
  }
  static void rightShrank(Node*& p, bool& shrank) {
    --p->balance;
    if (p->balance == -1) {
      shrank = false;
    } else if (p->balance == -2) {
      shrank = rebalance(p);
    }
  }

  // Unlinks the leftmost node of the subtree into out.
  static void removeLeftmost(Node*& p, Node*& out, bool& shrank) {
    if (!p->left) {
      out = p;
      p = p->right;
      shrank = true;
      return;
    }
    removeLeftmost(p->left, out, shrank);
    if (shrank) leftShrank(p, shrank);
  }

  bool removeAt(Node*& p, const K& key, bool& shrank) {
    if (!p) return false;
    bool removed;
    if (less_(key, p->key)) {
      removed = removeAt(p->left, key, shrank);
      if (shrank) leftShrank(p, shrank);
    } else if (less_(p->key, key)) {
      removed = removeAt(p->right, key, shrank);
      if (shrank) rightShrank(p, shrank);
    } else {
      removed = true;
      Node* gone = p;
      if (!p->left || !p->right) {
        p = p->left ? p->left : p->right;
        shrank = true;
        delete gone;
      } else {
        // Two children: the in-order successor's key and value move up.
        Node* successor = nullptr;
        removeLeftmost(p->right, successor, shrank);
        p->key = std::move(successor->key);
        p->value = std::move(successor->value);
        delete successor;
        if (shrank) rightShrank(p, shrank);
      }
    }
    return removed;
  }

  Node* root_ = nullptr;
  int32_t count_ = 0;
  [[no_unique_address]] Less less_{};
};

}  // namespace gcommon_detail

// An ordered map. Keys are ordered by Less: the natural order of the key type,
// addresses for object keys.
template <typename K, typename V, typename Less = std::less<K>>
class TMap {
 public:
  using Node = typename gcommon_detail::AvlTree<K, V, Less>::Node;

  const V& get(const K& key) const {
    const Node* n = tree_.find(key);
    if (!n) throw EBadIndex("Index not found!");
    return n->value;
  }
  V& get(const K& key) {
    Node* n = tree_.find(key);
    if (!n) throw EBadIndex("Index not found!");
    return n->value;
  }
  // Inserts, or replaces the value of a present key (count unchanged).
  void put(const K& key, const V& value) { tree_.insert(key, value, true); }
  bool contains(const K& key) const { return tree_.find(key) != nullptr; }
  // A key that is not there changes nothing.
  void remove(const K& key) { tree_.remove(key); }
  // fn(key, value&) in key order.
  template <typename Fn>
  void forEach(Fn&& fn) {
    tree_.forEach([&fn](Node* n) { fn(static_cast<const K&>(n->key), n->value); });
  }
  void clear() { tree_.clear(); }
  int32_t count() const { return tree_.count(); }
  bool isEmpty() const { return tree_.count() == 0; }

  // For tests that check the tree's shape.
  const Node* rootForInspection() const { return tree_.root(); }

 private:
  gcommon_detail::AvlTree<K, V, Less> tree_;
};

// An ordered set (AVL tree).
template <typename K, typename Less = std::less<K>>
class TSet {
 public:
  using Node = typename gcommon_detail::AvlTree<K, gcommon_detail::NoValue, Less>::Node;

  bool contains(const K& key) const { return tree_.find(key) != nullptr; }
  // Adds the key unless present.
  void insert(const K& key) { tree_.insert(key, gcommon_detail::NoValue{}, false); }
  int32_t count() const { return tree_.count(); }
  bool isEmpty() const { return tree_.count() == 0; }

  // For tests that check the tree's shape.
  const Node* rootForInspection() const { return tree_.root(); }

 private:
  gcommon_detail::AvlTree<K, gcommon_detail::NoValue, Less> tree_;
};

// The order of containers keyed by objects, as a comparison type.
struct TObjectKeyLess {
  bool operator()(const void* a, const void* b) const { return ObjectKeyLess(a, b); }
};

}  // namespace vantrel
