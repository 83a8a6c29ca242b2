// A number edit with up and down arrows whose value, limits and step are
// 64-bit integers held exactly: disk offsets and block numbers beyond 2^53,
// where a floating-point edit would round them, keep every digit.
#pragma once

#include <QAbstractSpinBox>

#include <cstdint>

namespace vantrel {

class TSpinEdit64 : public QAbstractSpinBox {
  Q_OBJECT

 public:
  explicit TSpinEdit64(QWidget* parent = nullptr);

  int64_t Value() const { return value_; }
  int64_t MinValue() const { return min_; }
  int64_t MaxValue() const { return max_; }
  int64_t Increment() const { return increment_; }
  // Each setter does nothing for the value it already holds. The value is
  // kept inside the limits; a change of the value (also by clamping) emits
  // valueChanged once.
  virtual void setMaxValue(int64_t value);
  virtual void setMinValue(int64_t value);
  virtual void setIncrement(int64_t value);
  virtual void setValue(int64_t value);

  // Reads a typed number: optional sign, digits, and an optional fraction that
  // rounds to the nearest integer (halves to even). False for anything else
  // and for numbers beyond the 64-bit range.
  static bool parseNumber(const QString& text, int64_t& value);

  void stepBy(int steps) override;
  QValidator::State validate(QString& input, int& pos) const override;
  void fixup(QString& input) const override;

 signals:
  void valueChanged(qint64 value);

 protected:
  StepEnabled stepEnabled() const override;

 private:
  void showValue();
  void textEdited(const QString& text);

  int64_t value_ = 0;
  int64_t min_ = 0;
  int64_t max_ = 100;
  int64_t increment_ = 1;
};

}  // namespace vantrel
