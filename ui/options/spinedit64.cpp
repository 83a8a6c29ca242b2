#include "ui/options/spinedit64.h"

#include <QLineEdit>

#include <algorithm>
#include <limits>

namespace vantrel {

namespace {

// A text of decimal digits (an optional leading minus) as a number; false
// when it is none or does not fit 64 bits.
bool parseInt64(const QString& text, int64_t& out) {
  bool ok = false;
  const qlonglong v = text.trimmed().toLongLong(&ok);
  if (!ok) return false;
  out = v;
  return true;
}

}  // namespace

TOffsetSpinEdit::TOffsetSpinEdit(QWidget* parent) : QAbstractSpinBox(parent) {
  setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  connect(lineEdit(), &QLineEdit::textEdited, this, [this](const QString& text) { typed(text); });
  connect(this, &QAbstractSpinBox::editingFinished, this, [this] { showValue(); });
  showValue();
}

void TOffsetSpinEdit::setValue(int64_t value) {
  value = std::clamp(value, min_, max_);
  if (value == value_) {
    showValue();
    return;
  }
  value_ = value;
  showValue();
  emit valueChanged(value_);
}

void TOffsetSpinEdit::setMinimum(int64_t minimum) {
  min_ = minimum;
  if (max_ < min_) max_ = min_;
  setValue(value_);
}

void TOffsetSpinEdit::setMaximum(int64_t maximum) {
  max_ = maximum;
  if (min_ > max_) min_ = max_;
  setValue(value_);
}

void TOffsetSpinEdit::stepBy(int steps) {
  // Saturating: a step past either end stops at it.
  const __int128 next = static_cast<__int128>(value_) + static_cast<__int128>(steps) * step_;
  setValue(static_cast<int64_t>(std::clamp<__int128>(next, min_, max_)));
  selectAll();
}

QSize TOffsetSpinEdit::sizeHint() const {
  QSize s = QAbstractSpinBox::sizeHint();
  const int digits = fontMetrics().horizontalAdvance(QStringLiteral("0000000000000000000"));
  s.setWidth(std::max(s.width(), digits + 30));
  return s;
}

QAbstractSpinBox::StepEnabled TOffsetSpinEdit::stepEnabled() const {
  StepEnabled e = StepNone;
  if (value_ > min_) e |= StepDownEnabled;
  if (value_ < max_) e |= StepUpEnabled;
  return e;
}

QValidator::State TOffsetSpinEdit::validate(QString& input, int&) const {
  const QString t = input.trimmed();
  if (t.isEmpty() || (t == "-" && min_ < 0)) return QValidator::Intermediate;
  int64_t v = 0;
  if (!parseInt64(t, v)) return QValidator::Invalid;
  if (v < 0 && min_ >= 0) return QValidator::Invalid;
  return v >= min_ && v <= max_ ? QValidator::Acceptable : QValidator::Intermediate;
}

void TOffsetSpinEdit::fixup(QString& input) const { input = QString::number(value_); }

void TOffsetSpinEdit::typed(const QString& text) {
  int64_t v = 0;
  if (!parseInt64(text, v) || v < min_ || v > max_ || v == value_) return;
  value_ = v;  // the text stays as typed
  emit valueChanged(value_);
}

void TOffsetSpinEdit::showValue() {
  const QString t = QString::number(value_);
  if (lineEdit()->text() != t) lineEdit()->setText(t);
}

}  // namespace vantrel
