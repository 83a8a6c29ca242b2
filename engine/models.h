// What the views read the engine's results through: the tree-model interface
// (shared with the disk list, see disk/models.h), the table-model interface of
// the file list, and the views' list of shell icons. All of it is plain C++:
// the UI wraps these models and fills the icon list with its own toolkit.
#pragma once

#include <cstdint>
#include <string>

#include "disk/models.h"
#include "foundation/baseobject.h"

namespace vantrel {

// Rows of one list; the columns are the model's own.
class TTableModelInterface {
 public:
  virtual ~TTableModelInterface() = default;

  virtual int32_t getRowCount() = 0;
  virtual int32_t getColumnCount() = 0;
  virtual void getCellText(int32_t row, int32_t column, std::string& text) = 0;
  virtual void getColumnTitle(int32_t column, std::string& text) = 0;
  virtual int32_t getImageIndex(int32_t row) = 0;
  // The object shown in the row; null for no such row.
  virtual TBaseObject* getItem(int32_t row) = 0;
};

// The views' list of shell icons per file-name extension. The UI implements
// it over its toolkit's icons; the table model asks it for file rows.
class ISystemIconList {
 public:
  virtual ~ISystemIconList() = default;

  // Whether shell icons are switched on.
  virtual bool iconsEnabled() = 0;
  // The list's index of the icon for the name's extension; negative when the
  // icons are switched off or none is known.
  virtual int32_t getIconIndex(const std::string& fileName) = 0;
};

}  // namespace vantrel
