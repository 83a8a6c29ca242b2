// The views' list of file icons per extension: the program's own pictures
// first (added by the window), then the icons of the desktop's icon theme,
// added on demand, one per extension. At most 250 extensions keep an icon;
// beyond that the least-used entry's picture is overwritten in place, so
// indexes already handed out stay valid list indexes.
#pragma once

#include <QPixmap>

#include <cstdint>
#include <string>
#include <vector>

#include "engine/models.h"
#include "ui/common/pictures.h"

namespace vantrel {

class TSystemImageList : public TImageList, public ISystemIconList {
 public:
  static constexpr size_t kMaxCachedIcons = 250;

  // Size kind 0 = 16, 1 = 32, 2 = 48, 3 = 96, 4 = 128, 5 = 256 pixels; any
  // other kind gives 16.
  static int sizeOfKind(int sizeKind);
  // shellIcons: whether icons of file types are looked up at all.
  TSystemImageList(int sizeKind, bool shellIcons);
  bool shellIcons() const { return shellIcons_; }
  bool iconsEnabled() override { return shellIcons_; }
  // Scale a theme icon that is smaller than the list's size up to it (on by default).
  void setScaleIcons(bool on) { scaleIcons_ = on; }
  // The list index of the icon of the name's extension (added at its first
  // use); -1 when icons are off or the theme has none for that type (such an
  // extension is asked again next time). The extension is compared without
  // regard to case.
  int32_t getIconIndex(const std::string& fileName) override;
  // Cached extensions (lower case, without the dot).
  size_t cachedCount() const { return cache_.size(); }

 protected:
  // The theme's icon of the extension at the list's size; null when it has none.
  virtual QPixmap fetchShellIcon(const std::string& ext);

 private:
  struct TCacheEntry {
    std::string ext;
    uint64_t uses;
    int32_t index;
  };
  bool shellIcons_;
  bool scaleIcons_ = true;
  std::vector<TCacheEntry> cache_;
};

}  // namespace vantrel
