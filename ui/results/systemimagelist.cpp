#include "ui/results/systemimagelist.h"

#include <QIcon>
#include <QMimeDatabase>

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
    case 2: return 48;
    case 4: return 128;
    case 5: return 256;
    default: return 16;
  }
}

TSystemImageList::TSystemImageList(int sizeKind, bool shellIcons)
    : TImageList(sizeOfKind(sizeKind), sizeOfKind(sizeKind)), shellIcons_(shellIcons) {}

int32_t TSystemImageList::getIconIndex(const std::string& fileName) {
  if (!shellIcons_) return -1;
  const std::string ext = extensionOf(fileName);
  auto known = byExtension_.find(ext);
  if (known != byExtension_.end()) return known->second;
  int32_t index = -1;
  if (!ext.empty()) {
    // Only the name is looked at: the item's data lies on the source medium.
    const QMimeType type = QMimeDatabase().mimeTypeForFile(QString::fromStdString("x." + ext),
                                                           QMimeDatabase::MatchExtension);
    QIcon icon = QIcon::fromTheme(type.iconName());
    if (icon.isNull()) icon = QIcon::fromTheme(type.genericIconName());
    if (!icon.isNull()) {
      const QPixmap picture = icon.pixmap(width(), height());
      if (!picture.isNull()) index = add(picture);
    }
  }
  byExtension_.emplace(ext, index);
  return index;
}

}  // namespace vantrel
