// What the RAID and ZFS pool dialogs share: disks carried by combo-box
// entries, the default member order, whole-number fields and label texts
// used inside messages.
#pragma once

#include <QVariant>

#include <cstdint>
#include <functional>
#include <string>

class QComboBox;
class QLabel;
class QTreeWidget;
class QTreeWidgetItem;
class QWidget;

namespace vantrel {

class TDisk;

QVariant diskVariant(TDisk* disk);
// The disk the combo box's current entry carries; none for "<missing>" or no entry.
TDisk* diskOf(const QComboBox* combo);
// "1-2-...-n".
std::string makeDefaultDiskOrder(int count);
// A non-negative decimal whole number without sign or blanks, at most 18 digits.
bool parseWholeNumber(const std::string& text, int64_t& value);
// The translated label text without a trailing colon, for naming a field in a message.
std::string translateLabel(const std::string& id);

QLabel* boldLabel(QWidget* parent);
// A click on a list's column header: the same column again flips the
// direction, another column sorts ascending first.
void toggleSortColumn(int column, int& sortColumn, bool& sortDescending);
// Re-orders the list's rows by the comparison (negative: a before b), stable.
void sortTreeRows(QTreeWidget* list, const std::function<int(QTreeWidgetItem*, QTreeWidgetItem*)>& compare);

}  // namespace vantrel
