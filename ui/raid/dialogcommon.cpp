/*
 * Stateless helpers that turn widget contents into values and back; a disk travels through a combo
 * entry as a plain integer holding its address, so the entry does not own the disk.
 */
#include "ui/raid/dialogcommon.h"

#include <QComboBox>
#include <QLabel>
#include <QTreeWidget>

#include <algorithm>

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
  // Eighteen digits stay below 10^18, so the sum cannot overflow int64_t; value is written only on
  // success.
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

QLabel* boldLabel(QWidget* parent) {
  auto* l = new QLabel(parent);
  QFont f = l->font();
  f.setBold(true);
  l->setFont(f);
  return l;
}

void toggleSortColumn(int column, int& sortColumn, bool& sortDescending) {
  if (column == sortColumn) {
    sortDescending = !sortDescending;
  } else {
    sortColumn = column;
    sortDescending = false;
  }
}

void sortTreeRows(QTreeWidget* list, const std::function<int(QTreeWidgetItem*, QTreeWidgetItem*)>& compare) {
  // Taking a row out passes its ownership to this function and addTopLevelItems hands it back, so
  // the items and the data they carry survive the sort.
  QList<QTreeWidgetItem*> rows;
  while (list->topLevelItemCount() > 0) rows.push_back(list->takeTopLevelItem(0));
  std::stable_sort(rows.begin(), rows.end(), [&](QTreeWidgetItem* a, QTreeWidgetItem* b) { return compare(a, b) < 0; });
  list->addTopLevelItems(rows);
}

}  // namespace vantrel
