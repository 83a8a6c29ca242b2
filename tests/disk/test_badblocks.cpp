// The bad-block list: how ranges join, how a block read is cut around them,
// and the list file.
#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "disk/badblocks.h"
#include "disktestutil.h"
#include "foundation/config.h"

using namespace vantrel;
using namespace vantrel::testing;

namespace {

using Ranges = std::vector<std::pair<int64_t, int64_t>>;

Ranges entriesOf(const TBadBlockMan& man) {
  Ranges r;
  for (int64_t i = 0; i < man.getCount(); ++i) r.emplace_back(man.getEntry(i)->fromBlock, man.getEntry(i)->toBlock);
  return r;
}

// The list rules written the plain way, one entry at a time from the last: the
// oracle for the indexed implementation.
struct ReferenceList {
  Ranges e;
  void add(int64_t from, int64_t to) {
    if (to < from) return;
    for (size_t i = e.size(); i-- > 0;) {
      auto& [f, t] = e[i];
      if (from <= t + 1 && f <= from) {
        t = std::max(t, to);
        return;
      }
      if (f - 1 <= to && to <= t) {
        f = std::min(f, from);
        return;
      }
    }
    e.emplace_back(from, to);
  }
  bool bad(int64_t b) const {
    for (auto [f, t] : e)
      if (f <= b && b <= t) return true;
    return false;
  }
  // Without the first/last-entry shortcuts, which only hold for ascending lists.
  bool split(int64_t first, int64_t& last, int64_t requestLast) const {
    for (size_t i = e.size(); i-- > 0;) {
      auto [f, t] = e[i];
      if (f <= first && first <= t) {
        last = std::min(t, requestLast);
        return false;
      }
      if (f <= last && last <= t) {
        last = std::max<int64_t>(0, std::min(f - 1, requestLast));
      } else if (f > first && t <= last) {
        last = std::max<int64_t>(0, std::min(f - 1, last));
      }
    }
    return true;
  }
};

struct AddCase {
  const char* name;
  Ranges adds;
  Ranges entries;
  bool listChanged;
};

const AddCase kAddCases[] = {
    {"right after an entry extends it", {{10, 20}, {21, 30}}, {{10, 30}}, true},
    {"right before an entry extends it", {{10, 20}, {21, 30}, {5, 9}}, {{5, 30}}, true},
    {"a range covering an entry is an entry of its own", {{10, 20}, {5, 30}}, {{10, 20}, {5, 30}}, true},
    {"a bridging range extends the later entry only", {{10, 20}, {30, 40}, {21, 29}}, {{10, 20}, {21, 40}}, true},
    {"a covered range changes nothing", {{10, 20}, {12, 15}}, {{10, 20}}, false},
    {"a covered tail changes nothing", {{10, 20}, {15, 20}}, {{10, 20}}, false},
    {"a reversed range is ignored", {{20, 10}}, {}, false},
    {"distant ranges are appended", {{1, 1}, {5, 5}, {9, 9}}, {{1, 1}, {5, 5}, {9, 9}}, true},
    {"out of order, then extended", {{10, 20}, {50, 60}, {25, 26}, {27, 28}}, {{10, 20}, {50, 60}, {25, 28}}, true},
    {"single blocks in a row join", {{7, 7}, {8, 8}, {9, 9}, {6, 6}}, {{6, 9}}, true},
};

TEST(BadBlockList, AddingRanges) {
  for (const AddCase& c : kAddCases) {
    SCOPED_TRACE(c.name);
    TBadBlockMan man(nullptr);
    for (auto [f, t] : c.adds) man.addEntry(f, t);
    EXPECT_EQ(entriesOf(man), c.entries);
    EXPECT_EQ(man.listChanged, c.listChanged);
  }
}

TEST(BadBlockList, SplittingAReadAroundBadRanges) {
  struct Case {
    int64_t first, last, requestLast;
    bool good;
    int64_t cutLast;
  } cases[] = {
      {0, 99, 99, true, 9},     {10, 99, 99, false, 20}, {21, 99, 99, true, 39}, {45, 47, 99, false, 50},
      {45, 47, 48, false, 48},  {60, 99, 99, true, 99},  {0, 5, 99, true, 5},    {51, 51, 51, true, 51},
  };
  TBadBlockMan man(nullptr);
  int64_t last = 99;
  EXPECT_TRUE(man.splitRange(0, last, 99));
  EXPECT_EQ(last, 99);
  man.addEntry(10, 20);
  man.addEntry(40, 50);
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.first << ".." << c.last);
    last = c.last;
    EXPECT_EQ(man.splitRange(c.first, last, c.requestLast), c.good);
    EXPECT_EQ(last, c.cutLast);
  }
  EXPECT_FALSE(man.isBadBlock(9));
  EXPECT_TRUE(man.isBadBlock(10));
  EXPECT_TRUE(man.isBadBlock(50));
  EXPECT_FALSE(man.isBadBlock(51));
}

TEST(BadBlockList, AgreesWithThePlainRulesOnRandomLists) {
  std::mt19937_64 rng(42);
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    const bool ascending = round % 2 == 0;
    TBadBlockMan man(nullptr);
    ReferenceList ref;
    int64_t cursor = 0;
    for (int i = 0; i < 60; ++i) {
      int64_t from, to;
      if (ascending) {
        cursor += static_cast<int64_t>(rng() % 6);
        from = cursor;
        to = from + static_cast<int64_t>(rng() % 4);
        cursor = to;
      } else {
        from = static_cast<int64_t>(rng() % 300);
        to = from + static_cast<int64_t>(rng() % 12) - 1;
      }
      man.addEntry(from, to);
      ref.add(from, to);
    }
    ASSERT_EQ(entriesOf(man), ref.e);
    for (int64_t b = -2; b < 320; ++b) ASSERT_EQ(man.isBadBlock(b), ref.bad(b)) << "block " << b;
    for (int i = 0; i < 300; ++i) {
      const int64_t first = static_cast<int64_t>(rng() % 310);
      const int64_t requestLast = first + static_cast<int64_t>(rng() % 40);
      int64_t last = first + static_cast<int64_t>(rng() % (requestLast - first + 1));
      int64_t refLast = last;
      const bool good = man.splitRange(first, last, requestLast);
      ASSERT_EQ(good, ref.split(first, refLast, requestLast)) << first << ".." << last;
      if (good || ascending) {
        ASSERT_EQ(last, refLast) << first;
      } else {
        // Overlapping entries: the whole bad run at first may be taken at once.
        ASSERT_GE(last, refLast);
        for (int64_t b = first; b <= last; ++b) ASSERT_TRUE(ref.bad(b));
      }
    }
  }
}

TEST(BadBlockList, DeleteSortClear) {
  TBadBlockMan man(nullptr);
  man.addEntry(40, 50);
  man.addEntry(10, 20);
  man.listChanged = false;
  man.deleteEntry(10, 19);  // no exact match
  EXPECT_FALSE(man.listChanged);
  man.sort();
  EXPECT_EQ(entriesOf(man), (Ranges{{10, 20}, {40, 50}}));
  man.deleteEntry(10, 20);
  EXPECT_TRUE(man.listChanged);
  EXPECT_FALSE(man.isBadBlock(15));
  EXPECT_TRUE(man.isBadBlock(45));
  EXPECT_EQ(man.getEntry(-1), nullptr);
  EXPECT_EQ(man.getEntry(1), nullptr);
  man.clear();
  EXPECT_EQ(man.getCount(), 0);
  EXPECT_FALSE(man.isBadBlock(45));
}

// --- the list file ------------------------------------------------------------

std::string readText(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

void writeText(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

TEST(BadBlockFile, SaveAndLoadRoundTrip) {
  TempDir dir;
  TBadBlockMan man(nullptr);
  std::string text;
  man.getAsText(text);
  EXPECT_EQ(text, "");
  man.saveToFile(dir.file("empty.txt"));
  EXPECT_EQ(readText(dir.file("empty.txt")), "Orbisk GmbH - Vantrel - Bad blocks list\r\nfromBlock;toBlock;\r\n");

  man.addEntry(1024, 1031);
  man.addEntry(40960, 40960);
  man.addEntry(7, 9);  // out of order stays out of order
  man.addEntry(int64_t{1} << 40, (int64_t{1} << 40) + 5);
  const std::string expected =
      "Orbisk GmbH - Vantrel - Bad blocks list\r\nfromBlock;toBlock;\r\n1024;1031;\r\n40960;40960;\r\n7;9;\r\n"
      "1099511627776;1099511627781;\r\n";
  man.getAsText(text);
  EXPECT_EQ(text, expected);
  man.saveToFile(dir.file("list.txt"));
  EXPECT_EQ(readText(dir.file("list.txt")), expected);

  TBadBlockMan loaded(nullptr);
  loaded.addEntry(1, 2);
  loaded.loadFromFile(dir.file("list.txt"));
  EXPECT_EQ(entriesOf(loaded), entriesOf(man));
  EXPECT_TRUE(loaded.isBadBlock(8));
  EXPECT_TRUE(loaded.isBadBlock(1030));
  EXPECT_FALSE(loaded.isBadBlock(1));
}

TEST(BadBlockFile, LoadingIsLenient) {
  struct Case {
    const char* name;
    const char* text;
    Ranges entries;
  } cases[] = {
      {"other header lines", "some tool\nfrom;to\n1;2;\n", {{1, 2}}},
      {"fields read as far as the numbers go", "h\r\nc\r\n12;abc;\r\n5;6\r\n7\r\n", {{12, 0}, {5, 6}, {7, 0}}},
      {"any separator, anything after the second field", "h\r\nc\r\n3|4;comment\r\n8 9 x\r\n", {{3, 4}, {8, 9}}},
      {"blank lines are no entries", "h\r\nc\r\n\r\n1;1;\r\n\r\n\n2;2;\r\n\r\n", {{1, 1}, {2, 2}}},
      {"last line without a line end", "h\r\nc\r\n100;200;", {{100, 200}}},
      {"headers only", "h\r\nc\r\n", {}},
      {"nothing at all", "", {}},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeText(dir.file("in.txt"), c.text);
    TBadBlockMan man(nullptr);
    man.addEntry(500, 600);
    man.loadFromFile(dir.file("in.txt"));
    EXPECT_EQ(entriesOf(man), c.entries);
  }
}

TEST(BadBlockFile, FileErrorsAreLoggedAndKeepTheList) {
  LogCapture log;
  TempDir dir;
  TBadBlockMan man(nullptr);
  man.addEntry(1, 2);
  man.loadFromFile(dir.file("missing.txt"));
  EXPECT_TRUE(log.contains("Could not open file " + dir.file("missing.txt")));
  EXPECT_EQ(entriesOf(man), (Ranges{{1, 2}}));
  man.saveToFile(dir.file("no/such/folder/list.txt"));
  EXPECT_TRUE(log.contains("Could not create file " + dir.file("no/such/folder/list.txt")));
}

TEST(BadBlockFile, HeaderLinesComeFromTheConfiguration) {
  TConfig config;
  config.writeValue("badblocks", "importexport_header", "Our disk lab");
  config.writeValue("badblocks", "importexport_columns", "first;last;");
  SetConfig(&config);
  TBadBlockMan man(nullptr);
  SetConfig(nullptr);
  man.addEntry(3, 3);
  std::string text;
  man.getAsText(text);
  EXPECT_EQ(text, "Our disk lab\r\nfirst;last;\r\n3;3;\r\n");
}

}  // namespace
