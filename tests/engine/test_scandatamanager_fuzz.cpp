// Damaged store files: truncated, with single fields made impossible, and with
// random bytes changed. Every one must end in an error (or a partial read),
// never in a crash, an endless loop or a large allocation, and a store opened
// read-only must leave the file as it was.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <new>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine/datamanagerobject.h"
#include "engine/scandatamanager.h"
#include "foundation/streamforms.h"
#include "storetestutil.h"

// The largest single allocation while tracking is on: this test program's
// allocations all pass here.
namespace {
std::atomic<bool> g_track{false};
std::atomic<size_t> g_maxAlloc{0};
}  // namespace

void* operator new(size_t n) {
  if (g_track.load(std::memory_order_relaxed)) {
    size_t seen = g_maxAlloc.load(std::memory_order_relaxed);
    while (n > seen && !g_maxAlloc.compare_exchange_weak(seen, n)) {
    }
  }
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  return p;
}
// The pair replaces the global allocator as a whole, so new and free match here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

using namespace vantrel;
using storetest::TempDir;

namespace {

constexpr uint16_t StringItem = 1;
constexpr uint16_t VectorItem = 2;

struct Layout {
  uint32_t sub = 0;        // an index list under the root
  uint32_t nested = 0;     // an index list under sub
  uint32_t longList = 0;   // 1700 inline entries in three units, with a fast table
  uint32_t stringBlock = 0;
  uint32_t vectorBlock = 0;
  uint32_t nab = 0;
};

void addString(TFileScanDataManager& s, uint32_t list, const std::string& text) {
  TMemoryStream m;
  TDataManagerObject::WriteStringToStream(m, text);
  const uint32_t i = s.NewList(list, StringItem, false, m.size(), "");
  auto st = s.GetDataBlockStream(list, i, m.size());
  st->writeBuffer(m.bytes().data(), m.size());
}

void addVector(TFileScanDataManager& s, uint32_t list, const TVectorUInt64& v) {
  const uint32_t i = s.NewList(list, VectorItem, false, uint64VectorStreamSize(v), "");
  auto st = s.GetDataBlockStream(list, i, uint64VectorStreamSize(v));
  writeUInt64Vector(v, *st);
}

Layout buildStore(const std::string& file) {
  Layout l;
  TFileScanDataManager s(4);
  s.SetFileName(file);
  s.CreateStore(scanLostFiles, false);
  addString(s, 0, "root string");
  TScanStoreEntry e;
  s.GetListEntry(0, 0, e);
  l.stringBlock = static_cast<uint32_t>(e.Data);
  TVectorUInt64 five;
  for (uint64_t i = 1; i <= 5; ++i) five.push(i);
  addVector(s, 0, five);
  s.GetListEntry(0, 1, e);
  l.vectorBlock = static_cast<uint32_t>(e.Data);
  l.sub = s.GetItemBlock(0, s.CreateList(0, 0, 2, "sub"));
  for (int i = 0; i < 6; ++i) addString(s, l.sub, "child " + std::to_string(i));
  l.nested = s.GetItemBlock(l.sub, s.CreateList(l.sub, 0, 0, "nested"));
  TVectorUInt64 sevens;
  for (int i = 0; i < 40; ++i) sevens.push(7);
  addVector(s, l.nested, sevens);
  addString(s, l.nested, std::string(300, 'n'));
  l.longList = s.GetItemBlock(0, s.CreateList(0, 0, 0, "long"));
  s.EnableFastTable(l.longList);
  for (uint32_t i = 0; i < 1700; ++i) s.AddInlineItem(l.longList, 3, i, "", i);
  // Freed units for the free list, and an item that moved.
  s.RemoveItem(l.sub, 1);
  s.RemoveItem(l.sub, 3);
  s.GetDataBlockStream(l.sub, 0, 700);
  addString(s, 0, "tail");
  l.nab = s.nextAvailableBlock();
  s.CloseStore();
  return l;
}

// Reads everything reachable, as a resumed scan would; errors end one item.
void walk(TFileScanDataManager& s, uint32_t list, int depth, std::set<uint32_t>& seen) {
  if (depth > 32 || !seen.insert(list).second) return;
  const uint32_t n = s.GetItemCount(list);
  // The first entries, and the last one (which lies in the last unit of the chain).
  for (uint32_t k = 0; k < n && k <= 64; ++k) {
    const uint32_t i = k == 64 ? n - 1 : k;
    TScanStoreEntry e;
    s.GetListEntry(list, i, e);  // a counted entry that is not there ends the list
    try {
      if (e.Kind == skData) {
        auto st = s.GetDataBlockStream(list, i, 0);
        if (e.SubKind == StringItem) {
          std::string text;
          TDataManagerObject::ReadStringFromStream(*st, text);
        } else {
          TVectorUInt64 v;
          readUInt64Vector(v, *st);
        }
      } else if (e.Kind == skIndex) {
        walk(s, s.GetItemBlock(list, i), depth + 1, seen);
      }
    } catch (const std::exception&) {
    }
  }
}

void exercise(TFileScanDataManager& s, bool writable) {
  std::set<uint32_t> seen;
  try {
    walk(s, 0, 0, seen);
  } catch (const std::exception&) {
  }
  try {
    std::vector<std::string> lines;
    s.Dump(lines);
  } catch (const std::exception&) {
  }
  if (!writable) return;
  const std::vector<std::function<void()>> writes = {
      [&] { s.AddStringItem(0, StringItem, "more", ""); },
      [&] { s.RemoveItem(0, 0); },
      [&] { s.GetDataBlockStream(0, 1, 600); },
      [&] { s.AddInlineItem(s.GetItemBlock(0, 3), 0, 0, "", 1); },
      [&] { s.ClearList(s.GetItemBlock(0, 2)); },
  };
  for (const auto& w : writes) {
    try {
      w();
    } catch (const std::exception&) {
    }
  }
}

// Opens the damaged file read-only and read-write, walks and changes it. The
// largest allocation is returned; the read-only pass must not touch the file.
size_t runOn(const std::string& file, const std::vector<uint8_t>& bytes) {
  storetest::writeFile(file, bytes);
  g_maxAlloc = 0;
  g_track = true;
  {
    TFileScanDataManager s(4);
    s.SetFileName(file);
    try {
      s.OpenStore(true);
      exercise(s, false);
      s.CloseStore();
    } catch (const std::exception&) {
    }
  }
  g_track = false;
  EXPECT_EQ(storetest::readFile(file), bytes) << "a read-only store changed its file";
  g_track = true;
  for (int pass = 0; pass < 2; ++pass) {
    TFileScanDataManager s(4);
    s.SetFileName(file);
    try {
      s.OpenStore(false);
      exercise(s, true);
      s.CloseStore();
    } catch (const std::exception&) {
    }
  }
  g_track = false;
  return g_maxAlloc.load();
}

constexpr size_t SmallAllocation = 1 << 20;

class DamagedStore : public ::testing::Test {
 protected:
  void SetUp() override {
    layout_ = buildStore(dir_.file("good.dat"));
    good_ = storetest::readFile(dir_.file("good.dat"));
    ASSERT_GT(good_.size(), 1000u);
  }
  // The error text of opening the damaged bytes read-write and running op.
  std::string errorOf(const std::vector<uint8_t>& bytes, const std::function<void(TFileScanDataManager&)>& op) {
    const std::string file = dir_.file("case.dat");
    storetest::writeFile(file, bytes);
    TFileScanDataManager s(4);
    s.SetFileName(file);
    g_maxAlloc = 0;
    g_track = true;
    std::string error;
    try {
      s.OpenStore(false);
      op(s);
    } catch (const std::exception& e) {
      error = e.what();
    }
    g_track = false;
    EXPECT_LT(g_maxAlloc.load(), SmallAllocation);
    return error;
  }
  // Byte offset of entry i of the unit at block b (64-byte header; 96 for block 0).
  static size_t entryAt(uint32_t block, uint32_t i) { return block * 256 + (block == 0 ? 96 : 64) + 16 * i; }

  TempDir dir_;
  Layout layout_;
  std::vector<uint8_t> good_;
};

TEST_F(DamagedStore, IntactStoreReadsWithoutErrors) {
  TFileScanDataManager s(4);
  s.SetFileName(dir_.file("good.dat"));
  s.OpenStore(false);
  std::set<uint32_t> seen;
  walk(s, 0, 0, seen);
  EXPECT_EQ(seen.size(), 4u);  // root, sub, nested, long
  EXPECT_EQ(s.freeUnitCount(), 2);  // three freed, one taken again by "tail"
  s.CloseStore();
}

TEST_F(DamagedStore, TruncatedStores) {
  std::vector<size_t> cuts = {0, 1, 50, 95, 96, 97, 1000, 101 * 256, 101 * 256 + 63, 201 * 256 + 10};
  for (size_t c = 201 * 256; c < good_.size(); c += 3331) cuts.push_back(c);
  cuts.push_back(good_.size() - 1);
  for (size_t cut : cuts) {
    if (cut >= good_.size()) continue;
    const std::vector<uint8_t> bytes(good_.begin(), good_.begin() + static_cast<long>(cut));
    EXPECT_LT(runOn(dir_.file("t.dat"), bytes), SmallAllocation) << cut;
  }
  const std::string error =
      errorOf(std::vector<uint8_t>(good_.begin(), good_.begin() + 150), [](TFileScanDataManager&) {});
  EXPECT_NE(error.find("Corrupted scan resume file"), std::string::npos) << error;
}

TEST_F(DamagedStore, BlockIndexPastTheEnd) {
  std::vector<uint8_t> bytes = good_;
  storetest::put32(bytes, entryAt(0, 0) + 8, layout_.nab + 5);
  std::string error = errorOf(bytes, [](TFileScanDataManager& s) { s.GetDataBlockStream(0, 0, 0); });
  EXPECT_NE(error.find("[TFileScanDataManager.GetDataBlockStream] Corrupted scan resume file. Invalid Block Number. "
                       "ListNr=0 ItemNr=0"),
            std::string::npos)
      << error;
  bytes = good_;
  storetest::put32(bytes, entryAt(0, 2) + 8, 0xFFFFFF00);
  error = errorOf(bytes, [](TFileScanDataManager& s) { s.GetItemBlock(0, 2); });
  EXPECT_NE(error.find("Corrupted scan resume file"), std::string::npos) << error;
  // A unit header that claims blocks past the end of the store.
  bytes = good_;
  bytes[layout_.sub * 256 + 36] = 0xFF;
  bytes[layout_.sub * 256 + 37] = 0xFF;
  error = errorOf(bytes, [&](TFileScanDataManager& s) { s.GetItemCount(layout_.sub); });
  EXPECT_NE(error.find("[TFileScanDataManager.GetBlock] Corrupted scan resume file"), std::string::npos) << error;
}

TEST_F(DamagedStore, ExtentChainPointingAtItself) {
  std::vector<uint8_t> bytes = good_;
  storetest::put32(bytes, layout_.longList * 256 + 32, layout_.longList);
  // Past the head (12 entries) and past what the fast table knows, the walk follows MoreExtents.
  storetest::put32(bytes, layout_.longList * 256 + 40, 0xFFFFFFFF);
  const std::string error = errorOf(bytes, [&](TFileScanDataManager& s) {
    TScanStoreEntry e;
    s.GetListEntry(layout_.longList, 100, e);
  });
  EXPECT_NE(error.find("[TFileScanDataManager.GetExtent] Corrupted file"), std::string::npos) << error;
  // A link backwards (a longer cycle) is refused the same way.
  bytes = good_;
  const uint32_t first = storetest::get32(good_, layout_.longList * 256 + 32);
  storetest::put32(bytes, first * 256 + 32, layout_.longList);
  storetest::put32(bytes, layout_.longList * 256 + 40, 0xFFFFFFFF);
  const std::string error2 = errorOf(bytes, [&](TFileScanDataManager& s) {
    TScanStoreEntry e;
    s.GetListEntry(layout_.longList, 1699, e);
  });
  EXPECT_NE(error2.find("Corrupted scan resume file"), std::string::npos) << error2;
}

TEST_F(DamagedStore, DoubleFree) {
  // A free-list entry repeated: refused when the free list is read.
  std::vector<uint8_t> bytes = good_;
  const uint32_t freeList = storetest::get32(good_, 84);
  for (int b = 0; b < 16; ++b) bytes[entryAt(freeList, 1) + b] = bytes[entryAt(freeList, 0) + b];
  std::string error = errorOf(bytes, [](TFileScanDataManager&) {});
  EXPECT_NE(error.find("Corrupted free list"), std::string::npos) << error;
  // A live entry naming a freed unit: freeing it again is refused.
  bytes = good_;
  const uint32_t freed = storetest::get32(good_, entryAt(freeList, 0) + 8);
  storetest::put32(bytes, entryAt(layout_.sub, 2) + 8, freed);
  error = errorOf(bytes, [&](TFileScanDataManager& s) { s.RemoveItem(layout_.sub, 2); });
  EXPECT_NE(error.find("[TFileScanDataManager.FreeItem] Freeing block already freed"), std::string::npos) << error;
}

TEST_F(DamagedStore, HugeStringLength) {
  std::vector<uint8_t> bytes = good_;
  storetest::put32(bytes, layout_.stringBlock * 256 + 64, 0x7FFFFFFF);
  const std::string error = errorOf(bytes, [](TFileScanDataManager& s) {
    auto st = s.GetDataBlockStream(0, 0, 0);
    std::string text;
    TDataManagerObject::ReadStringFromStream(*st, text);
  });
  EXPECT_NE(error.find("[TDataManagerObject.ReadStringFromStream] Corrupted scan resume file"), std::string::npos)
      << error;
}

TEST_F(DamagedStore, CountsLargerThanTheirItem) {
  // A vector count larger than its data item.
  std::vector<uint8_t> bytes = good_;
  storetest::put32(bytes, layout_.vectorBlock * 256 + 64, 0x10000000);
  std::string error = errorOf(bytes, [](TFileScanDataManager& s) {
    auto st = s.GetDataBlockStream(0, 1, 0);
    TVectorUInt64 v;
    readUInt64Vector(v, *st);
  });
  EXPECT_NE(error.find("Corrupted scan resume file"), std::string::npos) << error;

  // The root list counting more entries than its blocks hold: refused at open.
  bytes = good_;
  storetest::put32(bytes, 0, 0xFFFFFFFF);
  error = errorOf(bytes, [](TFileScanDataManager&) {});
  EXPECT_NE(error.find("Corrupted scan resume file"), std::string::npos) << error;

  // A sub-list counting more than its chain: reads stop, appends refuse and make nothing.
  bytes = good_;
  storetest::put32(bytes, layout_.sub * 256, 0x00FFFFFF);
  uint32_t nabAfter = 0;
  error = errorOf(bytes, [&](TFileScanDataManager& s) {
    try {
      s.AddInlineItem(layout_.sub, 0, 0, "", 0);
    } catch (...) {
      nabAfter = s.nextAvailableBlock();
      throw;
    }
  });
  EXPECT_NE(error.find("Corrupted scan resume file"), std::string::npos) << error;
  EXPECT_EQ(nabAfter, layout_.nab);
  error = errorOf(bytes, [&](TFileScanDataManager& s) {
    TScanStoreEntry e;
    s.GetListEntry(layout_.sub, 5000, e);
  });
  EXPECT_NE(error.find("[TFileScanDataManager.GetListEntry] Corrupted scan resume file"), std::string::npos) << error;
  error = errorOf(bytes, [&](TFileScanDataManager& s) { s.ClearList(layout_.sub); });
  EXPECT_NE(error.find("Corrupted scan resume file"), std::string::npos) << error;

  // A main header claiming far more blocks than the file has.
  bytes = good_;
  storetest::put32(bytes, 88, 0x7FFFFFFF);
  error = errorOf(bytes, [](TFileScanDataManager&) {});
  EXPECT_NE(error.find("Corrupted scan resume file"), std::string::npos) << error;
}

TEST_F(DamagedStore, RandomDamage) {
  std::mt19937 rng(1234);
  // Offsets worth hitting: the header and the first entries or bytes of every unit.
  std::vector<size_t> hot;
  size_t units = 0;
  for (size_t b = 0; b < layout_.nab; ++units) {
    const size_t span = good_[b * 256 + 36] | (good_[b * 256 + 37] << 8);
    for (size_t o = 0; o < 192 && b * 256 + o < good_.size(); ++o) hot.push_back(b * 256 + o);
    b += span + 1;
  }
  ASSERT_GT(units, 15u);
  int opened = 0;
  for (int round = 0; round < 120; ++round) {
    std::vector<uint8_t> bytes = good_;
    const int changes = 1 + static_cast<int>(rng() % 6);
    for (int c = 0; c < changes; ++c) {
      const size_t at = hot[rng() % hot.size()];
      switch (rng() % 3) {
        case 0: bytes[at] = static_cast<uint8_t>(rng()); break;
        case 1: bytes[at] = 0xFF; break;
        case 2: bytes[at] ^= static_cast<uint8_t>(1u << (rng() % 8)); break;
      }
    }
    EXPECT_LT(runOn(dir_.file("r.dat"), bytes), SmallAllocation) << "round " << round;
    TFileScanDataManager probe(4);
    probe.SetFileName(dir_.file("r.dat"));
    try {
      probe.OpenStore(true);
      opened += probe.IsOpen() ? 1 : 0;
    } catch (const std::exception&) {
    }
  }
  // Most damage lies past the main header and the free list, so most stores open
  // and the damage is met while they are read.
  EXPECT_GT(opened, 40);
}

}  // namespace
