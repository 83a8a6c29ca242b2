// A whole-number spin edit whose value, limits and step are exact 64-bit
// integers: byte offsets and sizes of disks far beyond 2^53 keep every digit.
// Typing a number changes the value at once (the change signal fires);
// leaving the edit shows the value limited to the range.
#pragma once

#include <QAbstractSpinBox>

#include <cstdint>

namespace vantrel {

class TOffsetSpinEdit : public QAbstractSpinBox {
  Q_OBJECT

 public:
  explicit TOffsetSpinEdit(QWidget* parent = nullptr);

  int64_t value() const { return value_; }
  int64_t minimum() const { return min_; }
  int64_t maximum() const { return max_; }
  int64_t singleStep() const { return step_; }
  // Limited to the range; valueChanged fires only when the value changes.
  void setValue(int64_t value);
  // The value is pulled into the new range (and valueChanged fires then).
  void setMinimum(int64_t minimum);
  void setMaximum(int64_t maximum);
  void setRange(int64_t minimum, int64_t maximum) {
    setMinimum(minimum);
    setMaximum(maximum);
  }
  void setSingleStep(int64_t step) { step_ = step > 0 ? step : 1; }

  void stepBy(int steps) override;
  QSize sizeHint() const override;

 signals:
  void valueChanged(qint64 value);

 protected:
  StepEnabled stepEnabled() const override;
  QValidator::State validate(QString& input, int& pos) const override;
  void fixup(QString& input) const override;

 private:
  void typed(const QString& text);
  void showValue();

  int64_t value_ = 0;
  int64_t min_ = 0;
  int64_t max_ = INT64_MAX;
  int64_t step_ = 1;
};

}  // namespace vantrel
