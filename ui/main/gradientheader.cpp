#include "ui/main/gradientheader.h"

#include <QLinearGradient>
#include <QPainter>

#include "ui/common/pictures.h"

namespace vantrel {

TGradientHeaderControl::TGradientHeaderControl(QWidget* parent) : QHeaderView(Qt::Horizontal, parent) {
  setObjectName("GradientHeaderControl");
  setSectionsClickable(true);
  setHighlightSections(false);
}

QColor TGradientHeaderControl::baseColor() { return ColorFromBGR(0xC0C9C9); }

void TGradientHeaderControl::paintEvent(QPaintEvent*) {
  QPainter painter(viewport());
  const QColor base = baseColor();
  // The boxes follow the view when it scrolls sideways.
  int left = -offset();
  int right = left;
  const int top = 0;
  const int bottom = viewport()->height();
  const int n = count();
  int shown = 0;
  for (int visual = 0; visual < n; ++visual) {
    if (isSectionHidden(logicalIndex(visual))) continue;
    ++shown;
  }
  int drawn = 0;
  for (int visual = 0; visual < n; ++visual) {
    const int logical = logicalIndex(visual);
    if (isSectionHidden(logical)) continue;
    const int width = sectionSize(logical);
    ++drawn;
    right = right + width + 1;
    if (drawn == shown) right = viewport()->width();
    const int mid = top + (bottom - top) / 2;
    QLinearGradient upper(0, top, 0, mid);
    upper.setColorAt(0, adjustColorBrightness(base, 1.25));
    upper.setColorAt(1, adjustColorBrightness(base, 1.2));
    painter.fillRect(QRect(QPoint(left, top), QPoint(right - 1, mid - 1)), upper);
    QLinearGradient lower(0, mid, 0, bottom);
    lower.setColorAt(0, adjustColorBrightness(base, 1.15));
    lower.setColorAt(1, adjustColorBrightness(base, 1.1));
    painter.fillRect(QRect(QPoint(left, mid), QPoint(right - 1, bottom - 1)), lower);
    painter.setPen(QPen(QColor(0x80, 0x80, 0x80), 1));
    painter.setBrush(Qt::NoBrush);
    // The frame covers left..right-1 and top..bottom-1 (a stroked rectangle is one pixel larger).
    painter.drawRect(QRect(left, top, right - left - 1, bottom - top - 1));
    const QString text = model() ? model()->headerData(logical, orientation(), Qt::DisplayRole).toString() : QString();
    painter.setPen(palette().color(QPalette::WindowText));
    painter.drawText(QPoint(left + 9, bottom - 16 + painter.fontMetrics().ascent()), text);
    left = left + width;
  }
}

}  // namespace vantrel
