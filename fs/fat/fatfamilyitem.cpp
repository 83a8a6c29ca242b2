#include "fs/fat/fatfamilyitem.h"

#include "fs/fat/fatfamily.h"

namespace vantrel {

void TFATFamilyItem::PostSave(const std::string& targetPath) {
  restoreFamilyFileTimes(targetPath, modified, created, accessed, attributes, className());
}

}  // namespace vantrel
