/*
 * Fixes alignment and upper bound at construction and lets the size hint only grow beyond the base
 * class's width.
 */
#include "ui/options/spinedit64.h"

#include <algorithm>
#include <cstdint>
#include <limits>

namespace vantrel {

TOffsetSpinEdit::TOffsetSpinEdit(QWidget* parent) : TSpinEdit64(parent) {
  setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  setMaxValue(std::numeric_limits<int64_t>::max());
}

QSize TOffsetSpinEdit::sizeHint() const {
  QSize s = TSpinEdit64::sizeHint();
  // int64_t's maximum, 9223372036854775807, has 19 digits.
  const int digits = fontMetrics().horizontalAdvance(QStringLiteral("0000000000000000000"));
  s.setWidth(std::max(s.width(), digits + 30));
  return s;
}

}  // namespace vantrel
