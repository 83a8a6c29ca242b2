#include "ui/raid/dialogcommon.h"

#include <QComboBox>

#include "foundation/language.h"

namespace vantrel {

QVariant diskVariant(TDisk* disk) { return QVariant::fromValue(reinterpret_cast<quintptr>(disk)); }

TDisk* diskOf(const QComboBox* combo) {
  if (!combo || combo->currentIndex() < 0) return nullptr;
  return reinterpret_cast<TDisk*>(combo->currentData().value<quintptr>());
}

std::string makeDefaultDiskOrder(int count) {
  std::string text;
  for (int i = 1; i <= count; ++i) text += (i > 1 ? "-" : "") + std::to_string(i);
  return text;
}

bool parseWholeNumber(const std::string& text, int64_t& value) {
  if (text.empty() || text.size() > 18) return false;
  int64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  value = v;
  return true;
}

std::string translateLabel(const std::string& id) {
  std::string text = translate(id);
  while (!text.empty() && (text.back() == ':' || text.back() == ' ')) text.pop_back();
  return text;
}

}  // namespace vantrel
