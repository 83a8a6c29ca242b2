#include "ui/viewers/graphmap.h"

#include <QPainter>

#include <algorithm>
#include <string>

#include "disk/disks.h"
#include "engine/recoverydiags.h"
#include "foundation/language.h"
#include "ui/common/pictures.h"

namespace vantrel {

namespace {
constexpr int kCell = 9;  // pixels per cell, with a 1-pixel gap

// How much a block type tells about its cell: unknown < free < used <
// file system < partition table < bad.
int weight(int32_t blockClass) {
  static constexpr int kWeights[Tgraphmap::kClassCount] = {0, 2, 3, 1, 5, 4};
  return blockClass >= 0 && blockClass < Tgraphmap::kClassCount ? kWeights[blockClass] : -1;
}
}  // namespace

Tgraphmap::Tgraphmap(QWidget* parent) : QWidget(parent) {
  setObjectName("Tgraphmap");
  setMinimumHeight(120);
}

void Tgraphmap::setDisk(TDisk* disk) {
  blockCount_ = disk ? std::max<int64_t>(0, disk->getBlockCount()) : 0;
  const int64_t cells = std::min(blockCount_, kMaxCells);
  blocksPerCell_ = cells > 0 ? (blockCount_ + cells - 1) / cells : 1;
  cells_.assign(static_cast<size_t>(cells > 0 ? (blockCount_ + blocksPerCell_ - 1) / blocksPerCell_ : 0), -1);
  update();
}

void Tgraphmap::clearItems() {
  std::fill(cells_.begin(), cells_.end(), int8_t{-1});
  update();
}

void Tgraphmap::markBlock(int64_t block, int32_t blockClass) {
  if (block < 0 || block >= blockCount_ || blockClass < 0 || blockClass >= kClassCount) return;
  int8_t& cell = cells_[static_cast<size_t>(block / blocksPerCell_)];
  if (weight(blockClass) > weight(cell)) cell = static_cast<int8_t>(blockClass);
}

int64_t Tgraphmap::cellsOfClass(int32_t blockClass) const {
  return std::count(cells_.begin(), cells_.end(), static_cast<int8_t>(blockClass));
}

QColor Tgraphmap::classColor(int32_t blockClass) {
  switch (blockClass) {
    case 0: return QColor(0x80, 0x00, 0x00);  // unknown: maroon
    case 1: return QColor(0x00, 0x80, 0x00);  // used: green
    case 2: return QColor(0x00, 0x00, 0xFF);  // file system: blue
    case 3: return QColor(0x00, 0x00, 0x00);  // free: black
    case 4: return QColor(0xFF, 0x00, 0x00);  // bad: red
    case 5: return QColor(0x00, 0x00, 0x80);  // partition table: navy
    default: return QColor(0xE0, 0xE0, 0xE0);  // not read yet
  }
}

void Tgraphmap::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), palette().color(QPalette::Base));
  const int64_t cells = cellCount();
  if (cells == 0) return;
  // The largest square cell (with a 1-pixel gap) that lets every cell fit.
  int cell = kCell;
  while (cell > 2) {
    const int64_t columns = std::max(1, width() / cell);
    if ((cells + columns - 1) / columns * cell <= height()) break;
    --cell;
  }
  const int columns = std::max(1, width() / cell);
  for (int64_t i = 0; i < cells; ++i) {
    const int x = static_cast<int>(i % columns) * cell;
    const int y = static_cast<int>(i / columns) * cell;
    if (y > height()) break;
    painter.fillRect(x, y, cell - 1, cell - 1, classColor(cells_[static_cast<size_t>(i)]));
  }
}

TgraphmapLegend::TgraphmapLegend(QWidget* parent) : QWidget(parent) {
  setObjectName("TgraphmapLegend");
  setMinimumHeight(22);
}

void TgraphmapLegend::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  int x = 4;
  for (int c = 0; c < Tgraphmap::kClassCount; ++c) {
    const QString text = qs(translate(DiskBlockTypeKeys[static_cast<size_t>(c)]));
    painter.fillRect(x, 5, 12, 12, Tgraphmap::classColor(c));
    painter.setPen(palette().color(QPalette::WindowText));
    painter.drawText(x + 16, 16, text);
    x += 24 + painter.fontMetrics().horizontalAdvance(text);
  }
}

}  // namespace vantrel
