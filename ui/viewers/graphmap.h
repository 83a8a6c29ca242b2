// The block map of the diagnostics page: the disk's blocks as a horizontal
// bar of one-pixel cells, each standing for the same number of blocks and
// coloured by what the diagnostics found in them (block types 0 unknown, 1
// used, 2 file system, 3 free, 4 bad, 5 partition table), drawn over a band
// that shows the disk's partitions (or the logical volume) to scale; and its
// legend.
#pragma once

#include <QWidget>

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

namespace vantrel {

class TDisk;

// One cell's counts, one per block type.
class TgraphmapItem {
 public:
  static constexpr int32_t kTypeCount = 6;
  // The type with the largest count; the lower type on a tie; 0 when empty.
  int32_t getDominantType() const;
  // Bad blocks first, then partition tables, then file-system blocks, then
  // the dominant type.
  QColor getColor() const;
  // The type whose colour the cell shows.
  int32_t shownType() const;

  std::array<int32_t, kTypeCount> counts{};
};

class Tgraphmap : public QWidget {
  Q_OBJECT

 public:
  static constexpr int32_t kClassCount = TgraphmapItem::kTypeCount;

  explicit Tgraphmap(QWidget* parent);
  ~Tgraphmap() override;

  // Keeps the disk and lays the cells out for the control's present width
  // (none: an empty map).
  void setDisk(TDisk* disk);
  // Forgets every marked block; the layout stays.
  void clearItems();
  // Counts one block of the type in its cell; no repaint. Blocks outside the
  // cells and unknown types are ignored.
  void markBlock(int64_t block, int32_t blockType);
  // The cell's item; null outside the cells or for a cell with no mark.
  TgraphmapItem* getItem(int64_t index) const;

  int64_t blocksPerCell() const { return blocksPerCell_; }
  int64_t cellCount() const { return needsRebuild_ ? 0 : cellCount_; }
  int32_t barWidth() const { return barWidth_; }
  bool needsRebuild() const { return needsRebuild_; }
  // The number of cells showing the type's colour.
  int64_t cellsOfClass(int32_t blockType) const;
  TgraphmapItem* hoverItem() const { return hoverItem_; }
  TgraphmapItem* selectedItem() const { return selectedItem_; }
  static QColor classColor(int32_t blockType);

  static constexpr int32_t kMargin = 10;
  static constexpr int32_t kCellWidth = 1;
  static constexpr int32_t kCellHeight = 40;
  static constexpr int32_t kVerticalShift = 6;
  static constexpr int32_t kBandHeight = 80;

 protected:
  void paintEvent(QPaintEvent* e) override;
  void mouseMoveEvent(QMouseEvent* e) override;
  void mousePressEvent(QMouseEvent* e) override;
  void leaveEvent(QEvent* e) override;

 private:
  void rebuild();
  // The cell under x; -1 when none.
  int64_t cellAt(int x) const;
  void paintBand(QPainter& painter, int top, int bottom);

  TDisk* disk_ = nullptr;
  std::vector<std::unique_ptr<TgraphmapItem>> cells_;
  TgraphmapItem* hoverItem_ = nullptr;
  TgraphmapItem* selectedItem_ = nullptr;
  int64_t cellCount_ = 0;
  int32_t barWidth_ = 0;
  int64_t blocksPerCell_ = 0;
  int64_t blockCount_ = 0;
  bool needsRebuild_ = true;
};

class TgraphmapLegend : public QWidget {
  Q_OBJECT

 public:
  explicit TgraphmapLegend(QWidget* parent);

 protected:
  void paintEvent(QPaintEvent* e) override;
};

}  // namespace vantrel
