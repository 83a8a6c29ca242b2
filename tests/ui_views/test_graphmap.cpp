// The disk map of the diagnostics page: the cell layout for the control's
// width, the colour of a cell from its counts, the partition band of a disk
// partitioned by sfdisk, and the pixels the map paints.
#include <gtest/gtest.h>

#include <QImage>
#include <QMouseEvent>
#include <QTest>

#include "disk/disks.h"
#include "disk/memorydisk.h"
#include "tests/common/testtools.h"
#include "tests/ui/uitestsupport.h"
#include "ui/viewers/graphmap.h"

using namespace vantrel;
using namespace vantrel::uitest;

namespace {

constexpr int32_t kUnknown = 0, kUsed = 1, kFileSystem = 2, kFree = 3, kBad = 4, kTable = 5;

std::unique_ptr<TMemoryDisk> diskOf(int64_t blocks) {
  auto disk = std::make_unique<TMemoryDisk>(std::vector<uint8_t>(static_cast<size_t>(blocks) * 512));
  disk->setName("mem");
  disk->setWhole(true);
  return disk;
}

class DiskMap : public UiTest {
 protected:
  void SetUp() override {
    UiTest::SetUp();
    map = std::make_unique<Tgraphmap>(nullptr);
    map->resize(520, 160);
  }
  void TearDown() override {
    map.reset();
    UiTest::TearDown();
  }
  QColor pixel(int x, int y) { return QColor(map->grab().toImage().pixel(x, y)); }
  std::unique_ptr<Tgraphmap> map;
};

}  // namespace

TEST_F(DiskMap, GeometryFollowsTheWidthAtSetDisk) {
  struct Case {
    int64_t blocks;
    int width;
    int64_t perCell, cells;
    int32_t bar;
  };
  const Case cases[] = {
      {1000, 520, 2, 500, 500},  // 500 cells fit
      {100, 520, 1, 100, 100},   // fewer blocks than pixels
      {1001, 520, 3, 334, 333},  // the bar covers whole cells only
      {5, 10, 5, 1, 1},          // no room: one cell of at least a pixel
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.blocks);
    auto disk = diskOf(c.blocks);
    map->resize(c.width, 160);
    map->setDisk(disk.get());
    EXPECT_EQ(map->blocksPerCell(), c.perCell);
    EXPECT_EQ(map->cellCount(), c.cells);
    EXPECT_EQ(map->barWidth(), c.bar);
    // A later resize keeps the layout.
    map->resize(c.width * 2, 160);
    EXPECT_EQ(map->cellCount(), c.cells);
    map->setDisk(nullptr);
  }
  EXPECT_TRUE(map->needsRebuild());
  EXPECT_EQ(map->cellCount(), 0);
  map->markBlock(0, kBad);  // no map, no mark
  EXPECT_EQ(map->getItem(0), nullptr);
}

TEST_F(DiskMap, ColourPriority) {
  auto disk = diskOf(100000);
  map->setDisk(disk.get());
  const int64_t per = map->blocksPerCell();
  ASSERT_GE(per, 10);
  const auto fill = [&](int64_t cell, std::vector<std::pair<int32_t, int>> counts) {
    int64_t block = cell * per;
    for (auto [type, n] : counts)
      for (int i = 0; i < n; ++i) map->markBlock(block++ % ((cell + 1) * per), type);
  };
  fill(0, {{kBad, 1}, {kUsed, 9}});
  fill(1, {{kFileSystem, 3}, {kUsed, 7}});
  fill(2, {{kUsed, 5}, {kFree, 5}});
  fill(3, {{kTable, 1}, {kUsed, 9}});
  fill(4, {{kFree, 4}, {kUnknown, 1}});
  fill(5, {{kUnknown, 3}, {kFree, 3}});
  const QColor want[] = {Qt::red, Qt::blue, QColor(0, 0x80, 0), QColor(0, 0, 0x80), Qt::black, QColor(0x80, 0, 0)};
  for (int i = 0; i < 6; ++i) {
    ASSERT_NE(map->getItem(i), nullptr) << i;
    EXPECT_EQ(map->getItem(i)->getColor(), want[i]) << "cell " << i;
  }
  EXPECT_EQ(map->getItem(2)->getDominantType(), kUsed) << "the lower type wins a tie";
  EXPECT_EQ(TgraphmapItem().getDominantType(), kUnknown);
  // Past the last cell, negative blocks, unknown types: nothing.
  map->markBlock(map->cellCount() * per, kBad);
  map->markBlock(-1, kBad);
  map->markBlock(per * 7, 6);
  EXPECT_EQ(map->getItem(7), nullptr);
  EXPECT_EQ(map->getItem(map->cellCount()), nullptr);
  EXPECT_EQ(map->cellsOfClass(kBad), 1);
  map->clearItems();
  EXPECT_EQ(map->getItem(0), nullptr);
  EXPECT_EQ(map->cellCount(), 100000 / per + (100000 % per != 0));
}

// A logical volume: the whole band in maroon, the cells over it.
TEST_F(DiskMap, PixelsOfALogicalVolume) {
  auto disk = diskOf(1000);
  disk->setWhole(false);
  map->setDisk(disk.get());
  for (int64_t b = 0; b < 20; ++b) map->markBlock(b, kBad);    // cells 0-9: x 10-19
  for (int64_t b = 20; b < 40; ++b) map->markBlock(b, kUsed);  // cells 10-19: x 20-29
  const QImage img = map->grab().toImage();
  // Band rows 46..125, cell rows 66..105 for a height of 160.
  EXPECT_EQ(QColor(img.pixel(15, 80)), QColor(Qt::red));
  EXPECT_EQ(QColor(img.pixel(25, 80)), QColor(0, 0x80, 0));
  EXPECT_EQ(QColor(img.pixel(300, 80)), QColor(0x80, 0, 0)) << "an unmarked cell shows the band";
  EXPECT_EQ(QColor(img.pixel(15, 120)), QColor(0x80, 0, 0)) << "below the cells: the band";
  EXPECT_EQ(QColor(img.pixel(300, 150)), QColor(0xC0, 0xC0, 0xC0)) << "outside the band: the control's colour";
  EXPECT_EQ(QColor(img.pixel(6, 80)), QColor(Qt::black)) << "the frame 4 pixels outside the band";
}

// A whole disk of two MBR partitions made by sfdisk: the band shows each to
// scale, and the table block of the first one in navy.
TEST_F(DiskMap, PartitionBandOfAnSfdiskImage) {
  const std::string image = root + "/two.img";
  ASSERT_EQ(vantrel::testing::runChecked({"truncate", "-s", "4M", image}), 0);
  std::string out;
  ASSERT_EQ(vantrel::testing::runProgramTo({"sh", "-c", "printf 'start=2048, size=2048, type=83\\nstart=4096, size=4096, "
                                                         "type=83\\n' | sfdisk -q " + image},
                                           out, nullptr),
            0);
  TDiskManager manager;
  TDisk* disk = manager.addImageDisk(image, true, false);
  ASSERT_NE(disk, nullptr);
  ASSERT_EQ(disk->getPartitionCount(), 2);
  ASSERT_TRUE(disk->isWhole());
  map->setDisk(disk);
  ASSERT_EQ(map->blocksPerCell(), 17);
  ASSERT_EQ(map->barWidth(), 481);
  const QImage img = map->grab().toImage();
  const QColor maroon(0x80, 0, 0), navy(0, 0, 0x80), grey(0xC0, 0xC0, 0xC0);
  // Partition 1 at x 130..251, partition 2 at 251..492; rows below the cells.
  EXPECT_EQ(QColor(img.pixel(60, 120)), grey) << "before the first partition";
  EXPECT_EQ(QColor(img.pixel(190, 120)), maroon);
  EXPECT_EQ(QColor(img.pixel(400, 120)), maroon);
  EXPECT_EQ(QColor(img.pixel(12, 120)), navy) << "the MBR that describes partition 1";
  EXPECT_EQ(QColor(img.pixel(130, 120)), QColor(Qt::black)) << "partition frame";
  EXPECT_EQ(QColor(img.pixel(251, 120)), QColor(Qt::black)) << "partition frame";
  // White label pixels in the first partition's top rows.
  bool white = false;
  for (int y = 50; y < 64 && !white; ++y)
    for (int x = 134; x < 250 && !white; ++x) white = QColor(img.pixel(x, y)) == QColor(Qt::white);
  EXPECT_TRUE(white) << "the partition's label";
  saveScreenshot(img, "diskmap_partitions");
  for (int64_t b = 0; b < 8192; b += 3) map->markBlock(b, b < 2048 ? kFree : b < 3000 ? kFileSystem : kUsed);
  for (int64_t b = 5000; b < 5100; ++b) map->markBlock(b, kBad);
  map->markBlock(0, kTable);
  saveScreenshot(map->grab().toImage(), "diskmap_marked");
  EXPECT_EQ(QColor(map->grab().toImage().pixel(10 + 5000 / 17, 80)), QColor(Qt::red));
}

// A partition too narrow for its label shows its index, or nothing.
TEST_F(DiskMap, NarrowPartitionsDropTheirLabels) {
  const std::string image = root + "/narrow.img";
  ASSERT_EQ(vantrel::testing::runChecked({"truncate", "-s", "64M", image}), 0);
  std::string out;
  ASSERT_EQ(vantrel::testing::runProgramTo(
                {"sh", "-c", "printf 'start=2048, size=64, type=83\\nstart=8192, size=122880, type=83\\n' | sfdisk -q " +
                                 image},
                out, nullptr),
            0);
  TDiskManager manager;
  TDisk* disk = manager.addImageDisk(image, true, false);
  ASSERT_NE(disk, nullptr);
  map->setDisk(disk);
  const QImage img = map->grab().toImage();
  // Partition 0 covers x 18..19: no room for "0" either.
  for (int y = 46; y < 66; ++y)
    for (int x = 20; x < 32; ++x) EXPECT_NE(QColor(img.pixel(x, y)), QColor(Qt::white)) << x << "," << y;
}

// Hover and click pick the cell under the pointer.
TEST_F(DiskMap, HoverAndSelection) {
  auto disk = diskOf(500);
  map->setDisk(disk.get());
  map->markBlock(40, kBad);
  map->show();
  // The move is sent, not made with the pointer, so that a real X server behaves as offscreen does.
  QMouseEvent move(QEvent::MouseMove, QPointF(50, 80), map->mapToGlobal(QPointF(50, 80)), Qt::NoButton, Qt::NoButton,
                   Qt::NoModifier);
  QApplication::sendEvent(map.get(), &move);
  EXPECT_EQ(map->hoverItem(), map->getItem(40));
  QTest::mouseClick(map.get(), Qt::LeftButton, {}, QPoint(50, 80));
  EXPECT_EQ(map->selectedItem(), map->getItem(40));
  QTest::mouseClick(map.get(), Qt::LeftButton, {}, QPoint(60, 80));
  EXPECT_EQ(map->selectedItem(), nullptr) << "an unmarked cell";
}

TEST_F(DiskMap, Legend) {
  TgraphmapLegend legend(nullptr);
  legend.resize(700, 40);
  const QImage img = legend.grab().toImage();
  EXPECT_EQ(QColor(img.pixel(12, 12)), QColor(0x80, 0, 0)) << "the first box: unknown";
  saveScreenshot(img, "diskmap_legend");
}
