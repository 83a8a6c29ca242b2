// Block ranges: adding (swallowing and joining), lookups, borrowing copies and
// the stream form.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "disk/ranges.h"
#include "foundation/stream.h"

using namespace vantrel;

namespace {

// Carries a small integer in the pointer-sized data field, so a test can tell which range's data
// survived a merge; nothing in these tests dereferences it.
void* tag(intptr_t n) { return reinterpret_cast<void*>(n); }
intptr_t tagOf(void* p) { return reinterpret_cast<intptr_t>(p); }

struct R {
  int64_t first, last;
  intptr_t data;
  bool operator==(const R&) const = default;
};
// Lets gtest print ranges readably when an EXPECT_EQ on vectors of R fails.
std::ostream& operator<<(std::ostream& os, const R& r) { return os << "[" << r.first << "," << r.last << " #" << r.data << "]"; }

// Snapshots the slots below getCount() by value. Each of them is dereferenced, so this relies on
// the used slots being packed at the front with no null between them.
std::vector<R> rangesOf(const TRangeCollection& c) {
  std::vector<R> v;
  for (uint32_t i = 0; i < c.getCount(); ++i) {
    const TRange* r = c.getItem(i);
    v.push_back({r->first, r->last, tagOf(r->data)});
  }
  return v;
}

// The add rule walked range by range as written, for comparison.
struct ReferenceRanges {
  // Kept sorted by first and free of overlaps, with both ends inclusive; the early break and the
  // front/back test in add() depend on that order.
  std::vector<R> v;
  // Returns the index, after removals, of the range that was inserted or extended, or -1 when
  // nothing changes.
  int add(intptr_t data, int64_t first, int64_t last) {
    if (last < first) return -1;
    int head = -1, tail = -1;
    std::vector<int> gone;
    if (!v.empty() && v.front().first <= last && first <= v.back().last) {
      for (int i = 0; i < static_cast<int>(v.size()); ++i) {
        const R& r = v[i];
        // head is the range holding the new first block and tail the one holding the new last
        // block. Ends are inclusive, so adding 6..10 next to 1..5 finds no head and the two stay
        // separate.
        if (r.first <= first && first <= r.last) head = i;
        if (r.first <= last && last <= r.last) {
          tail = i;
          // Later ranges start beyond last, so none of them can be swallowed.
          break;
        } else if (first < r.first && r.last < last) {
          // Lies strictly inside the new interval. Removal waits until the end so that head and
          // tail stay valid as indices during the walk.
          gone.push_back(i);
        }
      }
    }
    // Counts removed ranges in front of i, which is how far index i moves down once pack() has
    // run.
    auto below = [&](int i) { return static_cast<int>(std::count_if(gone.begin(), gone.end(), [&](int g) { return g < i; })); };
    auto pack = [&] {
      // Sorting through reverse iterators gives descending order; erasing the highest index first
      // keeps the remaining ones correct.
      std::sort(gone.rbegin(), gone.rend());
      for (int g : gone) v.erase(v.begin() + g);
    };
    // Neither end touches an existing range, so the new one goes in with its own data. The
    // position is searched after pack(), because the removals shift it.
    if (head < 0 && tail < 0) {
      pack();
      int pos = 0;
      for (int i = 0; i < static_cast<int>(v.size()); ++i)
        if (v[i].first < first) pos = i + 1;
      v.insert(v.begin() + pos, R{first, last, data});
      return pos;
    }
    if (head < 0) {
      // The tail keeps its data and only its start moves. With 5..6 and 10..20, adding 1..15
      // swallows index 0, turns the tail into 1..20 and returns 1 - 1 = 0. The change is made
      // before pack(), while the index still fits.
      v[tail].first = first;
      const int t = tail - below(tail);
      pack();
      return t;
    }
    if (tail < 0) {
      v[head].last = last;
      const int h = head - below(head);
      pack();
      return h;
    }
    // One range already covers both ends.
    if (head == tail) return -1;
    // The head takes over the tail's end and keeps its own data; the tail is then removed along
    // with the swallowed ranges between them.
    v[head].last = v[tail].last;
    gone.push_back(tail);
    const int h = head - below(head);
    pack();
    return h;
  }
};

struct AddCase {
  const char* name;
  std::vector<R> before;
  R add;
  int32_t result;
  std::vector<R> after;
};

const AddCase kAddCases[] = {
    {"touching ranges stay two", {{1, 5, 1}}, {6, 10, 2}, 1, {{1, 5, 1}, {6, 10, 2}}},
    {"overlap extends, keeping the old data", {{1, 5, 1}}, {3, 8, 2}, 0, {{1, 8, 1}}},
    {"swallowed ranges go, the new range is inserted", {{5, 6, 1}, {10, 12, 2}, {30, 40, 3}}, {1, 20, 9}, 0,
     {{1, 20, 9}, {30, 40, 3}}},
    {"a bridge joins head and tail", {{1, 5, 1}, {10, 20, 2}}, {4, 12, 9}, 0, {{1, 20, 1}}},
    {"a tail is extended downwards, no empty slot left", {{5, 6, 1}, {10, 20, 2}}, {1, 15, 9}, 0, {{1, 20, 2}}},
    {"inside an existing range: nothing", {{1, 20, 1}}, {5, 8, 9}, -1, {{1, 20, 1}}},
    {"reversed interval: nothing", {{1, 20, 1}}, {5, 4, 9}, -1, {{1, 20, 1}}},
    {"before everything", {{10, 20, 1}}, {1, 3, 9}, 0, {{1, 3, 9}, {10, 20, 1}}},
    {"in a gap", {{1, 2, 1}, {10, 20, 2}}, {5, 6, 9}, 1, {{1, 2, 1}, {5, 6, 9}, {10, 20, 2}}},
    {"head extended over swallowed ranges", {{1, 5, 1}, {7, 8, 2}, {10, 11, 3}, {50, 60, 4}}, {3, 30, 9}, 0,
     {{1, 30, 1}, {50, 60, 4}}},
};

TEST(RangeCollection, AddingRanges) {
  for (const AddCase& c : kAddCases) {
    SCOPED_TRACE(c.name);
    TRangeCollection col;
    for (const R& r : c.before) col.addRange(tag(r.data), r.first, r.last);
    EXPECT_EQ(col.addRange(tag(c.add.data), c.add.first, c.add.last), c.result);
    EXPECT_EQ(rangesOf(col), c.after);
    // Slots past the count must be null, so a merge may not leave stale pointers behind.
    for (uint32_t i = col.getCount(); i < col.getCapacity(); ++i) EXPECT_EQ(col.getItem(i), nullptr);
  }
}

TEST(RangeCollection, AgreesWithTheWalkOnRandomAdds) {
  // The fixed seed makes a failing round repeatable.
  std::mt19937_64 rng(7);
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE(round);
    TRangeCollection col;
    ReferenceRanges ref;
    for (int i = 0; i < 40; ++i) {
      const int64_t first = static_cast<int64_t>(rng() % 400);
      // The length term runs from -2 to 27, so about one add in fifteen is reversed and must
      // return -1 in both implementations.
      const int64_t last = first + static_cast<int64_t>(rng() % 30) - 2;
      ASSERT_EQ(col.addRange(tag(i + 1), first, last), ref.add(i + 1, first, last)) << first << ".." << last;
      ASSERT_EQ(rangesOf(col), ref.v);
    }
    // Ends reach at most 399 + 27 = 426, so the probes cover blocks on both sides of every range.
    for (int64_t b = -1; b < 440; ++b) {
      // The marker value shows that a miss leaves the output argument untouched; on a hit it
      // becomes the number of blocks after b in its range.
      int64_t left = -7;
      const int64_t idx = col.findRange(b, left);
      int64_t want = -1;
      for (size_t i = 0; i < ref.v.size(); ++i)
        if (ref.v[i].first <= b && b <= ref.v[i].last) want = static_cast<int64_t>(i);
      ASSERT_EQ(idx, want) << "block " << b;
      ASSERT_EQ(left, want < 0 ? -7 : ref.v[static_cast<size_t>(want)].last - b);
    }
  }
}

TEST(RangeCollection, FindRange) {
  TRangeCollection col;
  int64_t left = 99;
  EXPECT_EQ(col.findRange(0, left), -1);
  col.addRange(tag(1), 10, 20);
  col.addRange(tag(2), 30, 30);
  col.addRange(tag(3), 40, 50);
  struct Case {
    int64_t block, index, left;
  } cases[] = {{9, -1, 99}, {10, 0, 10}, {20, 0, 0}, {25, -1, 99}, {30, 1, 0}, {45, 2, 5}, {50, 2, 0}, {51, -1, 99}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.block);
    left = 99;
    EXPECT_EQ(col.findRange(c.block, left), c.index);
    EXPECT_EQ(left, c.left);
  }
}

TEST(RangeCollection, CapacityGrowsByAThird) {
  TRangeCollection col;
  EXPECT_EQ(col.getCapacity(), 16u);
  // The gaps keep neighbours from merging, so each add needs its own slot and the 17th outgrows
  // the initial 16.
  for (int i = 0; i < 17; ++i) col.addRange(nullptr, i * 10, i * 10 + 1);
  EXPECT_EQ(col.getCapacity(), 22u);  // 17 x 1.3 = 22.1
  TRangeCollection small;
  small.setCapacity(4);
  for (int i = 0; i < 5; ++i) small.addRange(nullptr, i * 10, i * 10);
  EXPECT_EQ(small.getCapacity(), 6u);  // 6.5 rounds to even
  // getItem() is bounded by capacity, not count: slot 6 is out of range, while slot 5 exists but
  // is empty and gives null.
  EXPECT_THROW(small.getItem(6), std::out_of_range);
  EXPECT_THROW(small.getItem(-1), std::out_of_range);
  EXPECT_EQ(small.getItem(5), nullptr);
  small.setCapacity(2);  // ranges in dropped slots go too
  EXPECT_EQ(small.getCount(), 2u);
}

TEST(RangeCollection, AssignBorrows) {
  auto source = std::make_unique<TRangeCollection>();
  source->addRange(tag(1), 1, 5);
  source->addRange(tag(2), 10, 12);
  const TRange* second = source->getItem(1);
  {
    TRangeCollection copy;
    copy.assign(*source);
    EXPECT_FALSE(copy.ownsRanges);
    EXPECT_EQ(copy.getCount(), 2u);
    int64_t left = 0;
    EXPECT_EQ(copy.findRange(11, left), 1);
    // Looking up the source's own pointer in the copy shows that the range objects are shared, not
    // duplicated.
    EXPECT_EQ(copy.indexOf(second), 1);
    copy.clear();
  }
  // Clearing or destroying the copy left the source's ranges alone.
  EXPECT_EQ(rangesOf(*source), (std::vector<R>{{1, 5, 1}, {10, 12, 2}}));
  EXPECT_EQ(source->indexOf(second), 1);
}

TEST(RangeCollection, StreamRoundTrip) {
  TRangeCollection col;
  col.setCapacity(9);
  col.addRange(tag(3), 100, 200);
  col.addRange(tag(4), 5, 7);
  // Block numbers above 32 bits have to survive the round trip.
  col.addRange(tag(5), int64_t{1} << 50, (int64_t{1} << 50) + 1);
  TMemoryStream s;
  // Data pointers are stored as 32-bit ids chosen by the caller. The factor of 10 is undone by the
  // load callback, so the test fails if either callback is bypassed.
  col.saveToStream(s, [](void* d) { return static_cast<uint32_t>(tagOf(d) * 10); });
  // A 12-byte header, then 24 bytes for each of the 9 slots, including the 6 empty ones.
  EXPECT_EQ(s.size(), 12 + 9 * 24);

  s.setPosition(0);
  TRangeCollection back;
  // Loading must replace this range, not add to it.
  back.addRange(tag(1), 1, 1);
  back.loadFromStream(s, [](uint32_t id) { return tag(id / 10); });
  EXPECT_EQ(back.getCapacity(), 9u);
  EXPECT_EQ(back.getCount(), 3u);
  EXPECT_EQ(rangesOf(back), rangesOf(col));
}

TEST(RangeCollection, HostileStreamsAreRefused) {
  auto u32 = [](TStream& s, uint32_t v) { s.writeBuffer(&v, 4); };
  auto u64 = [](TStream& s, uint64_t v) { s.writeBuffer(&v, 8); };
  // Writes one 24-byte slot: presence flag, data id, first and last block.
  auto slot = [&](TStream& s, uint32_t present, uint64_t first, uint64_t last) {
    u32(s, present);
    u32(s, 0);
    u64(s, first);
    u64(s, last);
  };
  auto idToData = [](uint32_t) -> void* { return nullptr; };
  {
    SCOPED_TRACE("four billion slots announced, none there");
    TMemoryStream s;
    // The header promises 0xFFFFFFFF slots but only one follows, so the load has to end in a read
    // error and leave the collection empty.
    u32(s, 0xFFFFFFFF), u32(s, 1), u32(s, 0xFFFFFFFF);
    slot(s, 1, 1, 2);
    s.setPosition(0);
    TRangeCollection c;
    EXPECT_THROW(c.loadFromStream(s, idToData), EReadError);
    EXPECT_EQ(c.getCount(), 0u);
  }
  {
    SCOPED_TRACE("block number at 2^63");
    TMemoryStream s;
    u32(s, 1), u32(s, 1), u32(s, 1);
    // 2^63 is one more than int64_t can hold.
    slot(s, 1, uint64_t{1} << 63, uint64_t{1} << 63);
    s.setPosition(0);
    TRangeCollection c;
    EXPECT_THROW(c.loadFromStream(s, idToData), std::out_of_range);
  }
  // Each layout is complete in length but breaks one rule of the slot table; in the overlapping
  // case, 1..5 and 5..6 share block 5.
  struct Layout {
    const char* name;
    uint32_t count;
    std::vector<std::tuple<uint32_t, uint64_t, uint64_t>> slots;
  } layouts[] = {
      {"empty slot below count", 2, {{1, 1, 2}, {0, 0, 0}}},
      {"range beyond count", 1, {{1, 1, 2}, {1, 5, 6}}},
      {"reversed range", 1, {{1, 9, 2}}},
      {"overlapping ranges", 2, {{1, 1, 5}, {1, 5, 6}}},
      {"count above the slots", 3, {{1, 1, 2}}},
  };
  for (const Layout& l : layouts) {
    SCOPED_TRACE(l.name);
    TMemoryStream s;
    u32(s, static_cast<uint32_t>(l.slots.size())), u32(s, l.count), u32(s, static_cast<uint32_t>(l.slots.size()));
    for (auto [p, f, t] : l.slots) slot(s, p, f, t);
    s.setPosition(0);
    TRangeCollection c;
    EXPECT_THROW(c.loadFromStream(s, idToData), std::out_of_range);
    // A refused load leaves no partial content, even where the first slot was valid.
    EXPECT_EQ(c.getCount(), 0u);
    int64_t left = 0;
    EXPECT_EQ(c.findRange(1, left), -1);
  }
}

}  // namespace
