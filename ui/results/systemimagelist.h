// The views' list of file icons per extension: the program's own pictures
// first (added by the window), then the icons of the desktop's icon theme,
// added on demand, one per extension.
#pragma once

#include <map>
#include <string>

#include "engine/models.h"
#include "ui/common/pictures.h"

namespace vantrel {

class TSystemImageList : public TImageList, public ISystemIconList {
 public:
  // Size kind 0 = 16, 2 = 48, 4 = 128, 5 = 256 pixels.
  static int sizeOfKind(int sizeKind);
  // shellIcons: whether icons of file types are looked up at all.
  TSystemImageList(int sizeKind, bool shellIcons);
  bool shellIcons() const { return shellIcons_; }
  bool iconsEnabled() override { return shellIcons_; }
  // The list index of the icon of the name's extension (added at its first
  // use); -1 when icons are off or the theme has none for that type. The
  // extension is compared without regard to case.
  int32_t getIconIndex(const std::string& fileName) override;

 private:
  bool shellIcons_;
  std::map<std::string, int32_t> byExtension_;
};

}  // namespace vantrel
