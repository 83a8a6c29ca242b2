#include "ui/viewers/graphmap.h"

#include <QMouseEvent>
#include <QPainter>

#include <algorithm>
#include <cmath>
#include <string>

#include "disk/disks.h"
#include "engine/recoverydiags.h"
#include "foundation/format.h"
#include "foundation/language.h"
#include "ui/common/pictures.h"

namespace vantrel {

namespace {
const QColor kBandColour(0xC0, 0xC0, 0xC0);
}  // namespace

// ---- one cell ------------------------------------------------------------------

int32_t TgraphmapItem::getDominantType() const {
  int32_t best = 0;
  for (int32_t t = 1; t < kTypeCount; ++t)
    if (counts[static_cast<size_t>(t)] > counts[static_cast<size_t>(best)]) best = t;
  return best;
}

int32_t TgraphmapItem::shownType() const {
  for (int32_t t : {4, 5, 2})
    if (counts[static_cast<size_t>(t)] > 0) return t;
  return getDominantType();
}

QColor TgraphmapItem::getColor() const { return Tgraphmap::classColor(shownType()); }

// ---- the map --------------------------------------------------------------------

Tgraphmap::Tgraphmap(QWidget* parent) : QWidget(parent) {
  setObjectName("Tgraphmap");
  setMinimumHeight(120);
  setAutoFillBackground(true);
  QPalette pal = palette();
  pal.setColor(QPalette::Window, kBandColour);
  setPalette(pal);
  setMouseTracking(true);
  setFocusPolicy(Qt::ClickFocus);
}

Tgraphmap::~Tgraphmap() = default;

QColor Tgraphmap::classColor(int32_t blockType) {
  switch (blockType) {
    case 0: return QColor(0x80, 0x00, 0x00);  // unknown: maroon
    case 1: return QColor(0x00, 0x80, 0x00);  // used: green
    case 2: return QColor(0x00, 0x00, 0xFF);  // file system: blue
    case 3: return QColor(0x00, 0x00, 0x00);  // free: black
    case 4: return QColor(0xFF, 0x00, 0x00);  // bad: red
    case 5: return QColor(0x00, 0x00, 0x80);  // partition table: navy
    default: return QColor(0x80, 0x00, 0x00);
  }
}

void Tgraphmap::setDisk(TDisk* disk) {
  disk_ = disk;
  blockCount_ = disk ? std::max<int64_t>(0, disk->getBlockCount()) : 0;
  blocksPerCell_ = 0;
  rebuild();
  update();
}

void Tgraphmap::rebuild() {
  cells_.clear();
  hoverItem_ = selectedItem_ = nullptr;
  needsRebuild_ = true;
  if (kCellWidth <= 0 || kCellHeight <= 0 || blockCount_ <= 0) return;
  const int64_t fit = std::max(width() - 2 * kMargin, kCellWidth) / kCellWidth;
  blocksPerCell_ = std::max<int64_t>(1, (blockCount_ + fit - 1) / fit);
  cellCount_ = std::max<int64_t>(1, (blockCount_ + blocksPerCell_ - 1) / blocksPerCell_);
  barWidth_ = static_cast<int32_t>(kCellWidth * (blockCount_ / blocksPerCell_));
  cells_.resize(static_cast<size_t>(cellCount_));
  needsRebuild_ = false;
}

void Tgraphmap::clearItems() {
  for (auto& cell : cells_) cell.reset();
  hoverItem_ = selectedItem_ = nullptr;
  update();
}

void Tgraphmap::markBlock(int64_t block, int32_t blockType) {
  if (blocksPerCell_ == 0 || block < 0 || blockType < 0 || blockType >= kClassCount) return;
  const int64_t cell = block / blocksPerCell_;
  if (cell >= static_cast<int64_t>(cells_.size())) return;
  std::unique_ptr<TgraphmapItem>& item = cells_[static_cast<size_t>(cell)];
  if (!item) item = std::make_unique<TgraphmapItem>();
  ++item->counts[static_cast<size_t>(blockType)];
}

TgraphmapItem* Tgraphmap::getItem(int64_t index) const {
  return index >= 0 && index < static_cast<int64_t>(cells_.size()) ? cells_[static_cast<size_t>(index)].get()
                                                                     : nullptr;
}

int64_t Tgraphmap::cellsOfClass(int32_t blockType) const {
  int64_t n = 0;
  for (const auto& cell : cells_) n += cell && cell->shownType() == blockType;
  return n;
}

int64_t Tgraphmap::cellAt(int x) const {
  if (needsRebuild_ || x < kMargin) return -1;
  return (x - kMargin) / kCellWidth;
}

void Tgraphmap::mouseMoveEvent(QMouseEvent* e) {
  TgraphmapItem* item = getItem(cellAt(static_cast<int>(e->position().x())));
  if (item != hoverItem_) {
    hoverItem_ = item;
    update();
  }
}

void Tgraphmap::mousePressEvent(QMouseEvent* e) {
  setFocus(Qt::MouseFocusReason);
  selectedItem_ = getItem(cellAt(static_cast<int>(e->position().x())));
  update();
}

void Tgraphmap::leaveEvent(QEvent* e) {
  QWidget::leaveEvent(e);
  if (hoverItem_) {
    hoverItem_ = nullptr;
    update();
  }
}

void Tgraphmap::paintBand(QPainter& painter, int top, int bottom) {
  const int left = kMargin, right = kMargin + barWidth_ - 1;
  const QRect band(QPoint(left, top), QPoint(right, bottom));
  painter.fillRect(band, kBandColour);
  painter.setPen(Qt::black);
  painter.setBrush(Qt::NoBrush);
  painter.drawRect(QRect(QPoint(left - 4, top - 4), QPoint(right + 4, bottom + 4)));
  const QString name = disk_ ? qs(disk_->getName()) : QString();
  const int titleY = top - 20 + painter.fontMetrics().ascent();
  if (!disk_->isWhole()) {
    painter.fillRect(band, classColor(0));
    painter.setPen(Qt::black);
    painter.drawText(left + 4, titleY, qs(translateFmt("diskdiag_logicalvolume", disk_->getName())));
    painter.drawRect(band);
    return;
  }
  painter.drawText(left + 4, titleY, qs(translateFmt("diskdiag_physicalDisk", disk_->getName())));
  // The last block maps to the band's right end; a one-block disk to its left.
  const double n = static_cast<double>(std::max<int64_t>(1, blockCount_ - 1));
  const auto xOf = [&](double block) { return kMargin + static_cast<int>(std::lround(barWidth_ * block / n)); };
  bool first = true;
  for (int32_t i = 0; i < disk_->getPartitionCount() && blockCount_ > 0; ++i) {
    auto* part = dynamic_cast<TPartition*>(disk_->getPartition(i));
    if (!part) continue;
    const int x0 = xOf(static_cast<double>(part->firstBlock));
    const int x1 = xOf(static_cast<double>(part->lastBlock)) + 1;
    const QRect r(QPoint(x0, top), QPoint(x1, bottom));
    painter.fillRect(r, classColor(0));
    QString label = qs(Format("%d: %s", i, part->getName()));
    const QFontMetrics fm = painter.fontMetrics();
    if (fm.horizontalAdvance(label) > x1 - x0 + 4) label = QString::number(i);
    if (fm.horizontalAdvance(label) <= x1 - x0 + 4) {
      painter.setPen(Qt::white);
      painter.drawText(x0 + 4, top + 4 + fm.ascent(), label);
    }
    painter.setPen(Qt::black);
    painter.drawRect(r);
    if (first) {
      // The block of the table entry that describes the first partition.
      const double table = static_cast<double>(part->tableEntryBlock);
      const int t0 = xOf(table), t1 = xOf(table + 1);
      painter.fillRect(QRect(QPoint(t0, top), QPoint(std::max(t0 + 3, t1) + 1, bottom)), classColor(5));
      first = false;
    }
  }
}

void Tgraphmap::paintEvent(QPaintEvent*) {
  if (needsRebuild_ || !disk_) return;
  QPainter painter(this);
  const int h = height();
  const int top = std::max(0, h / 2 - kBandHeight / 2 + kVerticalShift);
  const int bottom = std::min(h / 2 + kBandHeight / 2 + kVerticalShift - 1, h - 1);
  paintBand(painter, top, bottom);
  const int y = std::max(0, h / 2 - kCellHeight / 2 + kVerticalShift);
  for (size_t i = 0; i < cells_.size(); ++i) {
    const TgraphmapItem* item = cells_[i].get();
    if (!item) continue;
    const int x = static_cast<int>(i) * kCellWidth + kMargin;
    const QRect r(QPoint(x, y), QPoint(x + kCellWidth, y + kCellHeight - 1));
    painter.fillRect(r, item->getColor());
    if (item == selectedItem_) {
      painter.setPen(item == hoverItem_ ? QColor(0xFF, 0xFF, 0x00) : QColor(Qt::white));
      painter.setBrush(Qt::NoBrush);
      painter.drawRect(r.adjusted(-1, -1, 1, 1));
    }
  }
}

// ---- the legend -------------------------------------------------------------------

TgraphmapLegend::TgraphmapLegend(QWidget* parent) : QWidget(parent) {
  setObjectName("TgraphmapLegend");
  setMinimumHeight(22);
}

void TgraphmapLegend::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  const QFontMetrics fm = painter.fontMetrics();
  int maxW = 0, maxH = 0;
  std::array<QString, Tgraphmap::kClassCount> names;
  for (int t = 0; t < Tgraphmap::kClassCount; ++t) {
    names[static_cast<size_t>(t)] = qs(translate(DiskBlockTypeKeys[static_cast<size_t>(t)]));
    maxW = std::max(maxW, fm.horizontalAdvance(names[static_cast<size_t>(t)]));
    maxH = std::max(maxH, fm.height());
  }
  const bool landscape = height() < width();
  int x = 10, y = 10;
  painter.setPen(palette().color(QPalette::WindowText));
  for (int t = 0; t < Tgraphmap::kClassCount; ++t) {
    const QString& name = names[static_cast<size_t>(t)];
    painter.fillRect(x, y, maxH, maxH, Tgraphmap::classColor(t));
    const int textX = x + maxH + 5;
    painter.drawText(textX, y + fm.ascent(), name);
    if (landscape) {
      x = textX + fm.horizontalAdvance(name) + 15;
      if (x + maxW + 10 > width()) {
        x = 10;
        y += maxH + 10;
        if (y + maxH > height()) break;
      }
    } else {
      // Columns, each item's box at its column's left edge.
      y += maxH + 10;
      if (y + maxH + 10 > height()) {
        y = 10;
        x += maxH + 5 + maxW + 10;
        if (x + maxW > width()) break;
      }
    }
  }
}

}  // namespace vantrel
