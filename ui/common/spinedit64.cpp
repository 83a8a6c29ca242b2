/*
 * A spin box for 64-bit integers that keeps its number in value_ and treats the line edit as a
 * view of it. setValue, which stepping and limit changes also use, clamps, rewrites the text and
 * signals a change. Typing takes another path: textEdited moves the value but leaves the text
 * alone until editingFinished has showValue rewrite it. parseNumber decides for typing, validation
 * and fixup alike what counts as a number.
 */
#include "ui/common/spinedit64.h"

#include <QLineEdit>

#include <algorithm>
#include <limits>

namespace vantrel {

TSpinEdit64::TSpinEdit64(QWidget* parent) : QAbstractSpinBox(parent) {
  setKeyboardTracking(true);
  setCorrectionMode(QAbstractSpinBox::CorrectToNearestValue);
  // textEdited fires for user input only, so the setText in showValue does not come back here.
  connect(lineEdit(), &QLineEdit::textEdited, this, [this](const QString& t) { textEdited(t); });
  connect(this, &QAbstractSpinBox::editingFinished, this, [this] { showValue(); });
  showValue();
}

// Writes value only on success, so callers keep their preset on failure.
bool TSpinEdit64::parseNumber(const QString& text, int64_t& value) {
  const QString t = text.trimmed();
  int i = 0;
  bool negative = false;
  if (i < t.size() && (t[i] == '-' || t[i] == '+')) negative = t[i++] == '-';
  // Magnitude as unsigned, so that the most negative value fits.
  uint64_t magnitude = 0;
  int digits = 0;
  for (; i < t.size() && t[i].isDigit() && t[i].unicode() < 128; ++i, ++digits) {
    const auto d = static_cast<uint64_t>(t[i].unicode() - '0');
    // Tested before multiplying, since an unsigned overflow would wrap unnoticed.
    if (magnitude > (std::numeric_limits<uint64_t>::max() - d) / 10) return false;
    magnitude = magnitude * 10 + d;
  }
  bool roundUp = false;
  if (i < t.size() && t[i] == '.') {
    ++i;
    const int fracStart = i;
    for (; i < t.size() && t[i].isDigit() && t[i].unicode() < 128; ++i) {
    }
    const QString frac = t.mid(fracStart, i - fracStart);
    digits += static_cast<int>(frac.size());
    if (!frac.isEmpty()) {
      const QChar first = frac[0];
      const bool restNonZero = std::any_of(frac.begin() + 1, frac.end(), [](QChar c) { return c != '0'; });
      // So "2.5" gives 2, "3.5" gives 4 and "2.51" gives 3.
      if (first > '5' || (first == '5' && restNonZero)) roundUp = true;
      else if (first == '5') roundUp = (magnitude & 1) != 0;  // a half goes to the even neighbour
    }
  }
  // Refuses trailing characters and text without any digit, while "5." and ".5" pass.
  if (i != t.size() || digits == 0) return false;
  if (roundUp) {
    if (magnitude == std::numeric_limits<uint64_t>::max()) return false;
    ++magnitude;
  }
  // The negative side reaches one further, to -9223372036854775808.
  const uint64_t limit = negative ? uint64_t(std::numeric_limits<int64_t>::max()) + 1 : uint64_t(std::numeric_limits<int64_t>::max());
  if (magnitude > limit) return false;
  value = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
  return true;
}

void TSpinEdit64::showValue() {
  const QString t = QString::number(value_);
  if (lineEdit()->text() != t) lineEdit()->setText(t);
}

void TSpinEdit64::setValue(int64_t value) {
  value = std::clamp(value, min_, max_);
  if (value == value_) {
    // The text can differ although the value doesn't, as "007" does for 7.
    showValue();
    return;
  }
  value_ = value;
  showValue();
  emit valueChanged(value_);
}

void TSpinEdit64::setMaxValue(int64_t value) {
  if (value == max_) return;
  max_ = value;
  // Drags the other limit along, because std::clamp needs min_ <= max_.
  if (min_ > max_) min_ = max_;
  setValue(value_);
}

void TSpinEdit64::setMinValue(int64_t value) {
  if (value == min_) return;
  min_ = value;
  if (max_ < min_) max_ = min_;
  setValue(value_);
}

void TSpinEdit64::setIncrement(int64_t value) { increment_ = value; }

void TSpinEdit64::stepBy(int steps) {
  int64_t delta = 0;
  int64_t target = 0;
  if (__builtin_mul_overflow(increment_, static_cast<int64_t>(steps), &delta) ||
      __builtin_add_overflow(value_, delta, &target))
    target = (steps > 0) == (increment_ > 0) ? max_ : min_;
  setValue(target);
  selectAll();
}

QAbstractSpinBox::StepEnabled TSpinEdit64::stepEnabled() const {
  StepEnabled e = StepNone;
  if (value_ < max_) e |= StepUpEnabled;
  if (value_ > min_) e |= StepDownEnabled;
  return e;
}

QValidator::State TSpinEdit64::validate(QString& input, int&) const {
  const QString t = input.trimmed();
  if (t.isEmpty() || t == "-" || t == "+" || t == ".") return QValidator::Intermediate;
  int64_t v = 0;
  if (!parseNumber(t, v)) return QValidator::Invalid;
  // Out of range is still Intermediate, so with a minimum of 10 one can type "5" on the way to
  // "50".
  return v >= min_ && v <= max_ ? QValidator::Acceptable : QValidator::Intermediate;
}

void TSpinEdit64::fixup(QString& input) const {
  int64_t v = 0;
  // Unreadable text falls back to the current value.
  if (!parseNumber(input, v)) v = value_;
  input = QString::number(std::clamp(v, min_, max_));
}

void TSpinEdit64::textEdited(const QString& text) {
  int64_t v = 0;
  if (!parseNumber(text, v) || v < min_ || v > max_ || v == value_) return;
  // The typed text stays as typed; only the value follows it.
  value_ = v;
  emit valueChanged(value_);
}

}  // namespace vantrel
