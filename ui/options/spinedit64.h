// The options pages' offset and size edits: the 64-bit spin edit under the
// names of Qt's own spin boxes, right-aligned, wide enough for 19 digits and
// open to every non-negative 64-bit value until its range is set.
#pragma once

#include <cstdint>

#include "ui/common/spinedit64.h"

namespace vantrel {

class TOffsetSpinEdit : public TSpinEdit64 {
  Q_OBJECT

 public:
  explicit TOffsetSpinEdit(QWidget* parent = nullptr);

  int64_t value() const { return Value(); }
  int64_t minimum() const { return MinValue(); }
  int64_t maximum() const { return MaxValue(); }
  int64_t singleStep() const { return Increment(); }
  void setMinimum(int64_t minimum) { setMinValue(minimum); }
  void setMaximum(int64_t maximum) { setMaxValue(maximum); }
  void setRange(int64_t minimum, int64_t maximum) {
    setMinimum(minimum);
    setMaximum(maximum);
  }
  void setSingleStep(int64_t step) { setIncrement(step > 0 ? step : 1); }

  QSize sizeHint() const override;
};

}  // namespace vantrel
