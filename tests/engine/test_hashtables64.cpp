/*
 * Exercises a hash table from non-negative 64-bit keys to untyped pointers, and two tables keyed
 * by text. The integer table is driven through growth, probing past deleted entries, its cursor,
 * iteration and random work, with a std::multimap as the reference, because one key may hold
 * several values. The lookups, findFirst with findNext and first with next share the table's
 * cursor, so their order matters. Ownership is checked with a type that counts its living
 * instances, and the last tests check how evenly keys spread.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "engine/hashtables64.h"

using namespace vantrel;

namespace {

// Makes a pointer that serves as a mere label and is not dereferenced. Values start at 1, since
// V(0) would be null, which the table answers for "nothing here".
void* V(intptr_t v) { return reinterpret_cast<void*>(v); }

// The sizes fit a load limit of 0.8 with one entry in reserve. At capacity 4 the limit is 3.2: two
// entries plus one fit, three plus one do not. At capacity 8 it is 6.4, so five entries still fit
// and the sixth doubles the table.
TEST(HashTable64, GrowsOnThirdAndSixthAdd) {
  THashTable64 t(4);
  EXPECT_EQ(t.capacity(), 4);
  t.add(V(1), 10);
  t.add(V(2), 20);
  EXPECT_EQ(t.capacity(), 4);
  t.add(V(3), 30);
  EXPECT_EQ(t.capacity(), 8);
  t.add(V(4), 40);
  t.add(V(5), 50);
  EXPECT_EQ(t.capacity(), 8);
  t.add(V(6), 60);
  EXPECT_EQ(t.capacity(), 16);
  EXPECT_EQ(t.count(), 6);
  for (int k = 1; k <= 6; ++k) EXPECT_EQ(t.find(10 * k), V(k));
}

TEST(HashTable64, CapacityIsRoundedUpToPowerOfTwo) {
  struct Case {
    int64_t asked, expected;
  };
  // Capacity 1 is the extreme case, as it has to grow before it can hold the 50 entries added
  // below. Key 0 is among them and counts as an ordinary key.
  for (const Case c : {Case{1, 1}, Case{3, 4}, Case{5, 8}, Case{100, 128}, Case{1024, 1024}}) {
    THashTable64 t(c.asked);
    EXPECT_EQ(t.capacity(), c.expected) << c.asked;
    // Every table still works: probing masks with capacity - 1.
    for (int k = 0; k < 50; ++k) t.add(V(k + 1), k * 7919);
    for (int k = 0; k < 50; ++k) EXPECT_EQ(t.find(k * 7919), V(k + 1));
  }
}

TEST(HashTable64, DuplicateKeysThroughFindFirstAndFindNext) {
  THashTable64 t(4);
  t.add(V(1), 7);
  t.add(V(2), 7);
  t.add(V(3), 8);
  std::vector<void*> seen;
  // findFirst places the cursor and findNext goes on from it, so no other lookup may come between
  // them. The result is sorted because the order among equal keys is not part of the contract.
  for (void* v = t.findFirst(7); v; v = t.findNext(7)) seen.push_back(v);
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<void*>{V(1), V(2)}));
  EXPECT_EQ(t.findNext(7), nullptr);
}

// Negative keys are refused in two ways: find, add and setValue pass over them quietly and leave
// the count at 0, while remove raises.
TEST(HashTable64, NegativeKeys) {
  THashTable64 t(4);
  EXPECT_EQ(t.find(-1), nullptr);
  EXPECT_EQ(t.add(V(1), -5), nullptr);
  EXPECT_EQ(t.count(), 0);
  t.setValue(V(1), -5);
  EXPECT_EQ(t.count(), 0);
  try {
    t.remove(-1);
    FAIL() << "remove(-1) must raise";
  } catch (const EHashTableError& e) {
    EXPECT_STREQ(e.what(), "Keys must be positive");
  }
}

TEST(HashTable64, KeyBehindDeletedMarkIsFound) {
  THashTable64 t(64);
  // Two keys that start their probe at the same entry.
  int64_t a = 1, b = -1;
  // Looks for a partner by trial. The index depends on the capacity, so the pair collides just as
  // long as the table stays at 64, which two entries do not change.
  for (int64_t k = 2; k < 100000 && b < 0; ++k)
    if (t.hashKey(k) == t.hashKey(a)) b = k;
  ASSERT_GT(b, 0);
  t.add(V(1), a);
  t.add(V(2), b);
  // Removal has to leave a mark instead of an empty entry. An empty one would end the probe for b
  // before it reached the place where b was put.
  EXPECT_EQ(t.remove(a), V(1));
  EXPECT_EQ(t.find(a), nullptr);
  EXPECT_EQ(t.find(b), V(2));
  // The deleted entry is reused by the next add of that chain.
  t.add(V(3), a);
  EXPECT_EQ(t.find(a), V(3));
  EXPECT_EQ(t.count(), 2);
}

TEST(HashTable64, InvalidCapacity) {
  THashTable64 t(16);
  for (int k = 0; k < 10; ++k) t.add(V(k + 1), k);
  // Zero, a negative number, fewer places than the ten stored entries, and one more than the
  // maximum. A refused call must leave capacity and contents as they were.
  for (int64_t n : {int64_t(0), int64_t(-3), int64_t(8), THashTable64::MaxCapacity + 1}) {
    try {
      t.setCapacity(n);
      FAIL() << n;
    } catch (const EHashTableError& e) {
      EXPECT_STREQ(e.what(), "Invalid capacity");
    }
  }
  EXPECT_EQ(t.capacity(), 16);
  t.setCapacity(64);
  for (int k = 0; k < 10; ++k) EXPECT_EQ(t.find(k), V(k + 1));
  t.ensureCapacity(200);
  // Room for 200 entries means 201 within the load limit: 128 * 0.8 = 102.4 is too little, 256 *
  // 0.8 = 204.8 is enough.
  EXPECT_GE(t.capacity() * 0.8, 201);
}

TEST(HashTable64, CursorIsReadableAndSettable) {
  THashTable64 t(8);
  t.add(V(11), 100);
  t.add(V(12), 200);
  ASSERT_EQ(t.find(200), V(12));
  // find leaves the cursor on its hit. The saved position stays good here because nothing is added
  // or removed before it is restored; find(100) merely moves the cursor away.
  const int64_t at = t.cursor();
  t.find(100);
  t.setCursor(at);
  int64_t key = 0;
  EXPECT_EQ(t.currentEntry(key), V(12));
  EXPECT_EQ(key, 200);
  t.setCurrentValue(V(99));
  EXPECT_EQ(t.find(200), V(99));
  // A cursor before the first or behind the last entry is accepted, and reading or removing there
  // yields null.
  t.setCursor(-5);
  EXPECT_EQ(t.currentEntry(key), nullptr);
  t.setCursor(t.capacity());
  EXPECT_EQ(t.currentEntry(key), nullptr);
  EXPECT_EQ(t.removeCurrent(), nullptr);
}

TEST(HashTable64, IterationVisitsEveryUsedEntryOnce) {
  THashTable64 t(4);
  std::multimap<int64_t, void*> oracle;
  // Keys 0 to 59 get three values and 60 to 119 get two, 300 in all. The next loop takes one from
  // each of the first 60 keys, which leaves 240.
  for (int k = 0; k < 300; ++k) {
    t.add(V(k + 1), k % 120);
    oracle.emplace(k % 120, V(k + 1));
  }
  for (int k = 0; k < 60; ++k) {
    void* v = t.remove(k);
    ASSERT_NE(v, nullptr);
    // Which of several equal keys remove takes is left open, so the reference drops the pair with
    // the returned value. The break is needed because erase invalidates the iterator.
    for (auto it = oracle.lower_bound(k); it != oracle.upper_bound(k); ++it)
      if (it->second == v) {
        oracle.erase(it);
        break;
      }
  }
  std::multimap<int64_t, void*> got;
  int64_t key = 0;
  for (void* v = t.first(key); v; v = t.next(key)) got.emplace(key, v);
  auto sorted = [](const std::multimap<int64_t, void*>& m) {
    std::vector<std::pair<int64_t, void*>> v(m.begin(), m.end());
    std::sort(v.begin(), v.end());
    return v;
  };
  EXPECT_EQ(sorted(got), sorted(oracle));
  EXPECT_EQ(t.count(), static_cast<int64_t>(oracle.size()));
}

TEST(HashTable64, MatchesMultimapUnderRandomWork) {
  // The fixed seed makes a failure repeatable. Two of three steps add on average, so the table
  // grows while removals leave marks in it.
  std::mt19937_64 rng(42);
  THashTable64 t(4);
  std::multimap<int64_t, intptr_t> oracle;
  intptr_t next = 1;
  for (int step = 0; step < 20000; ++step) {
    const int64_t key = static_cast<int64_t>(rng() % 3000);
    switch (rng() % 3) {
      case 0:
      case 1:
        t.add(V(next), key);
        oracle.emplace(key, next++);
        break;
      case 2: {
        void* v = t.remove(key);
        auto range = oracle.equal_range(key);
        if (range.first == range.second) {
          EXPECT_EQ(v, nullptr);
        } else {
          auto it = std::find_if(range.first, range.second, [&](auto& p) { return V(p.second) == v; });
          // This must stop the test, since erasing the end iterator on the next line would be
          // undefined.
          ASSERT_NE(it, range.second) << "removed a value that is not stored under the key";
          oracle.erase(it);
        }
        break;
      }
    }
  }
  for (int64_t key = 0; key < 3000; ++key) {
    size_t n = 0;
    for (void* v = t.findFirst(key); v; v = t.findNext(key)) ++n;
    EXPECT_EQ(n, oracle.count(key)) << key;
  }
}

// Counts living instances: a leak leaves alive above zero, a second delete takes it below.
struct TCounted {
  static int alive;
  TCounted() { ++alive; }
  ~TCounted() { --alive; }
};
int TCounted::alive = 0;

TEST(HashTable64, OwnsValuesFreesThem) {
  {
    THashTable64 t(4);
    EXPECT_FALSE(t.ownsValues());
    t.setOwnsObjects<TCounted>();
    EXPECT_TRUE(t.ownsValues());
    for (int k = 0; k < 10; ++k) t.add(new TCounted, k);
    EXPECT_EQ(TCounted::alive, 10);
    t.freeAll();
    EXPECT_EQ(TCounted::alive, 0);
    EXPECT_EQ(t.count(), 0);
    // The table stays usable after freeAll, and this last value is left for the destructor to
    // free.
    t.add(new TCounted, 1);
  }
  EXPECT_EQ(TCounted::alive, 0);
  {
    TExStringTable64 s(4);
    s.setOwnsObjects<TCounted>();
    s.addValue("a", new TCounted);
    s.addValue("b", new TCounted);
    EXPECT_EQ(TCounted::alive, 2);
  }
  EXPECT_EQ(TCounted::alive, 0);
  {
    // Not owning: values stay, the table's own records go.
    TCounted keep;
    // Declared after keep, so the table is destroyed first. Deleting the value would hit an object
    // on the stack.
    TstringTable64 s(4);
    s.addValue("x", &keep);
  }
  EXPECT_EQ(TCounted::alive, 0);
}

TEST(StringTable64, KeysAreCaseSensitive) {
  TstringTable64 t(4);
  t.addValue("abc", V(1));
  t.addValue("ABC", V(2));
  EXPECT_EQ(t.count(), 2);
  EXPECT_EQ(t.getValue("abc"), V(1));
  EXPECT_EQ(t.getValue("ABC"), V(2));
  EXPECT_EQ(t.getValue("Abc"), nullptr);
  t.setValue("abc", V(3));
  EXPECT_EQ(t.getValue("abc"), V(3));
  EXPECT_EQ(t.count(), 2);
  EXPECT_EQ(t.removeValue("nothing"), nullptr);
  EXPECT_EQ(t.removeValue("ABC"), V(2));
  EXPECT_EQ(t.getValue("ABC"), nullptr);
  EXPECT_EQ(t.count(), 1);
}

TEST(StringTable64, HashAndCollidingTexts) {
  EXPECT_EQ(TstringTable64::hashString(""), 0);
  // The hash is a polynomial in base 131 over the bytes: 97 * 131 + 98 = 12805, and 12805 * 131 +
  // 99 = 1677554.
  EXPECT_EQ(TstringTable64::hashString("abc"), (97 * 131 + 98) * 131 + 99);
  TstringTable64 t(4);
  // Many texts, several per hash bucket once the table is small relative to them.
  for (int i = 0; i < 500; ++i) t.addValue("name" + std::to_string(i), V(i + 1));
  for (int i = 0; i < 500; ++i) EXPECT_EQ(t.getValue("name" + std::to_string(i)), V(i + 1));
  std::vector<void*> values;
  for (void* v = t.firstValue(); v; v = t.nextValue()) values.push_back(v);
  EXPECT_EQ(values.size(), 500u);
  // addValue returns the address of the stored value, so a caller can replace it without a second
  // lookup.
  void** slot = t.addValue("dup", V(1));
  ASSERT_NE(slot, nullptr);
  *slot = V(77);
  EXPECT_EQ(t.getValue("dup"), V(77));
}

// "a" is added second but sorts to index 0, the position that a search treating 0 as "not found"
// would miss.
TEST(ExStringTable64, RemovingTheFirstSortedKeyRemovesItFromKeys) {
  TExStringTable64 t(4);
  t.addValue("m", V(1));
  t.addValue("a", V(2));
  t.addValue("z", V(3));
  EXPECT_EQ(t.keys(), (std::vector<std::string>{"a", "m", "z"}));
  EXPECT_EQ(t.removeValue("a"), V(2));
  EXPECT_EQ(t.keys(), (std::vector<std::string>{"m", "z"}));
  t.clear();
  EXPECT_TRUE(t.keys().empty());
  EXPECT_EQ(t.count(), 0);
}

}  // namespace

namespace {

// Keys of 63 bits (text hashes, random ids) spread as well as small ones.
TEST(HashTable64, LargeKeysSpreadOverTheTable) {
  std::mt19937_64 rng(9);
  THashTable64 t(4);
  // The shift clears the top bit, which keeps the cast from giving a negative key that add would
  // refuse.
  for (int i = 0; i < 20000; ++i) t.add(V(i + 1), static_cast<int64_t>(rng() >> 1));
  EXPECT_LT(static_cast<double>(t.collisions()) / 20000.0, 10.0);  // linear probing at loads up to 0.8
  TstringTable64 s(4);
  for (int i = 0; i < 20000; ++i) s.addValue("file" + std::to_string(i) + ".txt", V(i + 1));
  EXPECT_LT(static_cast<double>(s.collisions()) / 20000.0, 10.0);  // linear probing at loads up to 0.8
}

// The index is trunc(frac(key * 0.6180339887498949) * capacity).
TEST(HashTable64, IndexIsTheMultiplicativeHash) {
  // For key 1 the fraction 0.618034 times 1024 is 632.87, so index 632; key 2 gives 1.236068,
  // whose fraction leads to index 241.
  THashTable64 t(1024);
  for (int64_t key : {int64_t(0), int64_t(1), int64_t(2), int64_t(1000), int64_t(123456)}) {
    const long double x = static_cast<long double>(key) * 0.6180339887498949L;
    const auto expected = static_cast<int64_t>((x - static_cast<int64_t>(x)) * 1024);
    EXPECT_EQ(t.hashKey(key), expected) << key;
  }
}

}  // namespace
