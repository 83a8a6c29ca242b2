// The icon list per extension: case-blind sharing, the switch that turns it
// off, at most 250 extensions with the least-used one giving up its picture,
// and extensions without an icon asked again.
#include <gtest/gtest.h>

#include <QPixmap>

#include <map>
#include <string>

#include "tests/ui/uitestsupport.h"
#include "ui/results/systemimagelist.h"

namespace vantrel {
namespace {

// A theme with an icon for every extension except "none", counting the asks.
class CountingList : public TSystemImageList {
 public:
  using TSystemImageList::TSystemImageList;
  std::map<std::string, int> asked;

 protected:
  QPixmap fetchShellIcon(const std::string& ext) override {
    ++asked[ext];
    if (ext == "none" || ext.empty()) return {};
    QPixmap p(8, 8);  // smaller than the list: scaled up to its size
    p.fill(QColor::fromHsv(static_cast<int>(std::hash<std::string>{}(ext) % 360), 255, 255));
    return p;
  }
};

TEST(SystemImageList, SizesOfTheKinds) {
  struct Case {
    int kind, size;
  } cases[] = {{0, 16}, {1, 32}, {2, 48}, {3, 96}, {4, 128}, {5, 256}, {9, 16}};
  for (const Case& c : cases) EXPECT_EQ(TSystemImageList::sizeOfKind(c.kind), c.size) << c.kind;
}

TEST(SystemImageList, OneEntryPerExtensionWithoutRegardToCase) {
  uitest::qtApp();
  CountingList list(4, true);
  const int32_t jpg = list.getIconIndex("DCIM/IMG_0001.JPG");
  ASSERT_GE(jpg, 0);
  EXPECT_EQ(list.getIconIndex("holiday.jpg"), jpg);
  EXPECT_EQ(list.asked["jpg"], 1);
  EXPECT_EQ(list.get(jpg).size(), QSize(128, 128));
  EXPECT_NE(list.getIconIndex("a.png"), jpg);
  // No icon: not kept, so asked again.
  EXPECT_EQ(list.getIconIndex("x.none"), -1);
  EXPECT_EQ(list.getIconIndex("y.NONE"), -1);
  EXPECT_EQ(list.asked["none"], 2);
  EXPECT_EQ(list.cachedCount(), 2u);

  CountingList off(0, false);
  EXPECT_EQ(off.getIconIndex("a.jpg"), -1);
  EXPECT_TRUE(off.asked.empty());
}

TEST(SystemImageList, The251stExtensionTakesTheLeastUsedPlace) {
  uitest::qtApp();
  CountingList list(0, true);
  // The window's own pictures come first.
  QPixmap own(16, 16);
  own.fill(Qt::black);
  list.add(own);
  for (int i = 0; i < 250; ++i) {
    const std::string name = "f.e" + std::to_string(i);
    ASSERT_GE(list.getIconIndex(name), 0);
    // Every extension is used twice more, except e17 (once more).
    for (int k = 0; k < (i == 17 ? 1 : 2); ++k) list.getIconIndex(name);
  }
  EXPECT_EQ(list.count(), 251);
  const int32_t e17 = list.getIconIndex("f.e17");
  EXPECT_EQ(e17, 18);  // after the window's picture
  // e17 is now used twice, as every other: the first of them (e0) is the least used.
  const int32_t fresh = list.getIconIndex("g.new");
  EXPECT_EQ(fresh, 1);
  EXPECT_EQ(list.count(), 251);
  EXPECT_EQ(list.cachedCount(), 250u);
  EXPECT_EQ(list.getIconIndex("g.new"), fresh);
  EXPECT_EQ(list.asked["new"], 1);
  // e0 lost its entry: it is asked again.
  EXPECT_GE(list.getIconIndex("f.e0"), 0);
  EXPECT_EQ(list.asked["e0"], 2);
  EXPECT_EQ(list.getIconIndex("f.e17"), e17);
}

}  // namespace
}  // namespace vantrel
