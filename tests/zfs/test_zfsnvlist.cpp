// The XDR name-value lists of ZFS labels: search, decoding, the walk's text
// styles and the refusal of damaged lists. Lists come from the format-
// conformance writer of nvwriter.h; the labels of real pools are read in
// test_zfslabel.cpp.
#include <gtest/gtest.h>

#include "foundation/bytes.h"
#include "fs/zfs/zfsnvlist.h"
#include "tests/zfs/nvwriter.h"

using namespace vantrel;
using namespace vantrel::zfs;
using vantrel::zfs::testing::NvList;

namespace {

// The view owns nothing, so the vector must outlive it; v.list in the tests below is a position in
// that same buffer.
TNvBuffer view(const std::vector<uint8_t>& b) { return TNvBuffer{b.data(), b.size()}; }

std::vector<std::string> walk(const std::vector<uint8_t>& b, TNvStyle style, bool* ok = nullptr) {
  std::vector<std::string> lines;
  const bool r = nv_walk(view(b), 0, b.size(), style, &lines);
  if (ok) *ok = r;
  return lines;
}

}  // namespace

TEST(ZfsNvlist, FindMatchesNameAndTypeExactly) {
  const auto b = NvList()
                     .u64("top_guid", 7)
                     .u64("state", 1)
                     .str("name", "tank")
                     .pair("int64", 7, 1, std::vector<uint8_t>(8, 0))
                     .u64("guid", 42)
                     .list("vdev_tree", NvList().str("type", "disk"))
                     .array("children", {NvList().u64("id", 0), NvList().u64("id", 1)})
                     .bytes();
  TNvValue v;
  // "top_guid" stands ahead of "guid" and ends in the same letters, so a search by suffix would
  // give 7 here instead of 42.
  ASSERT_EQ(nv_find(view(b), 0, "guid", DATA_TYPE_UINT64, v), 0);
  EXPECT_EQ(v.u64, 42u);
  EXPECT_EQ(v.count, 1);
  EXPECT_EQ(nv_find(view(b), 0, "state", DATA_TYPE_STRING, v), 5);
  // Name and type code both match here, yet 5 is expected: a pair of type 7 is not a value nv_find
  // hands out.
  EXPECT_EQ(nv_find(view(b), 0, "int64", 7, v), 5);
  EXPECT_EQ(nv_find(view(b), 0, "nothing", DATA_TYPE_UINT64, v), 5);
  ASSERT_EQ(nv_find(view(b), 0, "name", DATA_TYPE_STRING, v), 0);
  EXPECT_EQ(v.str, "tank");
  ASSERT_EQ(nv_find(view(b), 0, "vdev_tree", DATA_TYPE_NVLIST, v), 0);
  ASSERT_EQ(nv_find(view(b), v.list, "type", DATA_TYPE_STRING, v), 0);
  EXPECT_EQ(v.str, "disk");
  ASSERT_EQ(nv_find(view(b), 0, "children", DATA_TYPE_NVLIST_ARRAY, v), 0);
  EXPECT_EQ(v.count, 2);
  TNvValue id;
  // For an array v.list is the start of its first element, hence id 0. The inner search fills a
  // separate value so that v keeps the array's.
  ASSERT_EQ(nv_find(view(b), v.list, "id", DATA_TYPE_UINT64, id), 0);
  EXPECT_EQ(id.u64, 0u);
}

TEST(ZfsNvlist, EmptyListFindsNothingAndWalksClean) {
  const auto b = NvList().bytes();
  TNvValue v;
  EXPECT_EQ(nv_find(view(b), 0, "guid", DATA_TYPE_UINT64, v), 5);
  bool ok = false;
  EXPECT_TRUE(walk(b, TNvStyle::Trace, &ok).empty());
  EXPECT_TRUE(ok);
}

TEST(ZfsNvlist, TraceAndViewerStyles) {
  const auto b = NvList()
                     .u64("big", ~uint64_t{0})
                     .str("name", "tank")
                     .list("vdev_tree",
                           NvList().str("type", "mirror").list("deeper", NvList().u64("x", 3)))
                     .array("children", {NvList().u64("id", 0), NvList().u64("id", 1), NvList().u64("id", 2)})
                     .bytes();
  // Pair numbers restart in each nested list, and the "'=" prefix grows by one "=" per level. The
  // trace prints a uint64 as signed, so ~0 becomes -1, while the viewer prints it unsigned.
  const std::vector<std::string> trace = {
      "[0] DATA_TYPE_UINT64 name=\"big\" val=-1",
      "[1] DATA_TYPE_STRING name=\"name\" val=\"tank\"",
      "[2] DATA_TYPE_NVLIST name=\"vdev_tree\"",
      "'=[0] DATA_TYPE_STRING name=\"type\" val=\"mirror\"",
      "'=[1] DATA_TYPE_NVLIST name=\"deeper\"",
      "'==[0] DATA_TYPE_UINT64 name=\"x\" val=3",
      "[3] DATA_TYPE_NVLIST_ARRAY name=\"children\"",
      "Array[0]=",
      "'=[0] DATA_TYPE_UINT64 name=\"id\" val=0",
      "Array[1]=",
      "'=[0] DATA_TYPE_UINT64 name=\"id\" val=1",
      "Array[2]=",
      "'=[0] DATA_TYPE_UINT64 name=\"id\" val=2",
  };
  EXPECT_EQ(walk(b, TNvStyle::Trace), trace);
  const std::vector<std::string> viewer = {
      "[big]=18446744073709551615", "[name]=\"tank\"", "[vdev_tree]=DATA_TYPE_NVLIST", " [type]=\"mirror\"",
      " [deeper]=DATA_TYPE_NVLIST", "  [x]=3", "[children]=DATA_TYPE_NVLIST_ARRAY", "Array[0]=", " [id]=0",
      "Array[1]=", " [id]=1", "Array[2]=", " [id]=2",
  };
  EXPECT_EQ(walk(b, TNvStyle::Viewer), viewer);
  EXPECT_TRUE(walk(b, TNvStyle::Validate).empty());

  nvlist_class_t list;
  const auto term = nv_decode_list(view(b), list, 0, b.size(), b.size());
  ASSERT_TRUE(term);
  // The returned position is that of the terminator, two zero 4-byte words at the end of the list,
  // hence the size minus 8.
  EXPECT_EQ(*term, b.size() - 8);
  ASSERT_EQ(list.pairs.size(), 4u);
  EXPECT_EQ(list.find("children")->lists.size(), 3u);
  EXPECT_EQ(list.find("vdev_tree")->list->find("deeper")->list->find("x")->value, 3u);
}

TEST(ZfsNvlist, WalkStopsAtTheEndOfTheGivenLength) {
  const auto b = NvList().str("name", "tank").u64("guid", 1).bytes();
  // The cuts fall before the header, right after its 8 bytes, inside the first pair (bytes 8 to
  // 39), one byte before the last pair is complete, and inside the terminator. A short list makes
  // nv_walk return false; it does not throw as damaged words do.
  for (size_t cut : {size_t{0}, size_t{8}, size_t{20}, b.size() - 9, b.size() - 1}) {
    std::vector<std::string> lines;
    EXPECT_FALSE(nv_walk(view(b), 0, cut, TNvStyle::Viewer, &lines)) << cut;
  }
  // A list cut short in the buffer itself: nothing is read past its end.
  std::vector<uint8_t> cutBuffer(b.begin(), b.end() - 12);
  // The length passed still claims the full list, so the buffer's own size has to stop the walk.
  EXPECT_FALSE(nv_walk(view(cutBuffer), 0, b.size(), TNvStyle::Viewer, nullptr));
  TNvValue v;
  EXPECT_EQ(nv_find(view(cutBuffer), 0, "nothing", DATA_TYPE_UINT64, v), 5);
}

// Negative sizes, lengths and counts and type codes above 26 are damage the
// decoder refuses with an exception (the label reader catches it).
TEST(ZfsNvlist, DamagedWordsRaise) {
  struct Case {
    const char* what;
    size_t offset;  // of the word in the pair, from the pair's start
    uint32_t value;
  };
  // 40000 has no sign bit in its 32-bit word; it is refused for exceeding 32767, the largest
  // signed 16-bit number.
  const Case cases[] = {
      {"negative encoded size", 0, 0x80000000u},
      {"negative decoded size", 4, 0xFFFFFFF0u},
      {"negative name length", 8, 0xFFFFFFFFu},
      {"name length beyond 16 bits", 8, 40000},
      {"type 27", 16, 27},
      {"negative type", 16, 0xFFFFFFFFu},
      {"negative count", 20, 0x80000001u},
  };
  for (const Case& c : cases) {
    auto b = NvList().u64("abcd", 5).bytes();  // name padded to 4: type at 16, count at 20
    // Offsets count from the pair, which follows the 8-byte list header, so the type word lies at
    // 8 + 16 = 24. The list is rebuilt for each case to keep the damage to one word.
    PutBe32(b.data() + 8 + c.offset, c.value);
    EXPECT_THROW(walk(b, TNvStyle::Validate), ENvlistError) << c.what;
  }
  auto s = NvList().str("abcd", "x").bytes();
  // In a string pair the length of the text follows type (16) and count (20), hence 24.
  PutBe32(s.data() + 8 + 24, 0x90000000u);
  EXPECT_THROW(walk(s, TNvStyle::Validate), ENvlistError) << "negative string length";
}

TEST(ZfsNvlist, DeepNestingIsRefusedNotRecursedWithoutEnd) {
  NvList inner;
  inner.u64("x", 1);
  // Forty wraps around the innermost list make 41 nested lists, each well formed, so it is the
  // depth alone that must raise.
  for (int i = 0; i < 40; ++i) {
    NvList outer;
    outer.list("n", inner);
    inner = outer;
  }
  EXPECT_THROW(walk(inner.bytes(), TNvStyle::Validate), ENvlistError);
}
