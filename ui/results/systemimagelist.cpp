#include "ui/results/systemimagelist.h"

#include <QIcon>
#include <QMimeDatabase>

#include <algorithm>

namespace vantrel {

namespace {

// The extension (lower-case ASCII, without the dot) of the name's last part;
// empty without one.
std::string extensionOf(const std::string& name) {
  const size_t slash = name.find_last_of('/');
  const std::string base = slash == std::string::npos ? name : name.substr(slash + 1);
  const size_t dot = base.find_last_of('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 == base.size()) return {};
  std::string ext = base.substr(dot + 1);
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return ext;
}

}  // namespace

int TSystemImageList::sizeOfKind(int sizeKind) {
  switch (sizeKind) {
    case 1: return 32;
    case 2: return 48;
    case 3: return 96;
    case 4: return 128;
    case 5: return 256;
    default: return 16;
  }
}

TSystemImageList::TSystemImageList(int sizeKind, bool shellIcons)
    : TImageList(sizeOfKind(sizeKind), sizeOfKind(sizeKind)), shellIcons_(shellIcons) {
  cache_.reserve(16);
}

QPixmap TSystemImageList::fetchShellIcon(const std::string& ext) {
  if (ext.empty()) return {};
  // Only the name is looked at: the item's data lies on the source medium.
  const QMimeType type =
      QMimeDatabase().mimeTypeForFile(QString::fromStdString("x." + ext), QMimeDatabase::MatchExtension);
  QIcon icon = QIcon::fromTheme(type.iconName());
  if (icon.isNull()) icon = QIcon::fromTheme(type.genericIconName());
  if (icon.isNull()) return {};
  return icon.pixmap(width(), height());
}

int32_t TSystemImageList::getIconIndex(const std::string& fileName) {
  if (!shellIcons_) return -1;
  const std::string ext = extensionOf(fileName);
  for (TCacheEntry& entry : cache_) {
    if (entry.ext != ext) continue;
    ++entry.uses;
    // An entry whose picture is no longer in the list is passed over.
    if (entry.index >= 0 && entry.index < count()) return entry.index;
  }
  int32_t index = -1;
  try {
    QPixmap picture = fetchShellIcon(ext);
    if (picture.isNull()) return -1;
    if (scaleIcons_ && picture.size() != QSize(width(), height()))
      picture = picture.scaled(width(), height(), Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    if (cache_.size() < kMaxCachedIcons) {
      index = add(picture);
      if (index >= 0) cache_.push_back({ext, 0, index});
    } else {
      // The least used entry (the first of equals) gives up its picture.
      auto least = std::min_element(cache_.begin(), cache_.end(),
                                    [](const TCacheEntry& a, const TCacheEntry& b) { return a.uses < b.uses; });
      if (replace(least->index, picture)) {
        *least = {ext, 0, least->index};
        index = least->index;
      }
    }
  } catch (const std::exception&) {
    return -1;
  }
  return index >= 0 && index < count() ? index : -1;
}

}  // namespace vantrel
