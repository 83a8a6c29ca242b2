// What the RAID and ZFS pool dialogs share: disks carried by combo-box
// entries, the default member order, whole-number fields and label texts
// used inside messages.
#pragma once

#include <QVariant>

#include <cstdint>
#include <string>

class QComboBox;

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

}  // namespace vantrel
