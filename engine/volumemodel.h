// The models over the engine's result tree: the folder tree (folders only)
// and the file list of one folder (all its children). Both read the tree
// under the engine's tree lock, so a worker adding or dropping items never
// changes a folder while a view reads it, and both load a folder's children
// from its volume the first time a view needs them.
//
// Texts that come from a medium (names, type texts) are answered as valid
// UTF-8 without control characters, whatever the reader handed over.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "engine/models.h"

namespace vantrel {

class TRecovery;
class TVolumeItem;

class TVolumeTreeModel : public TTreeModelInterface {
 public:
  // The engine is not owned.
  explicit TVolumeTreeModel(TRecovery* engine);

  TBaseObject* getRoot() override;
  bool isLeaf(TBaseObject* node) override;
  // "<name> (<number of all children>)", or the translation of "skip" in place
  // of the number for an item the user marked to be skipped.
  void getText(TBaseObject* node, std::string& text) override;
  // Folder children only.
  int32_t getChildCount(TBaseObject* node) override;
  TBaseObject* getChild(TBaseObject* node, int32_t index) override;
  int32_t getStateIndex(TBaseObject* node, int32_t flag) override { return 0; }
  int32_t getImageIndex(TBaseObject* node, bool expanded) override;

 private:
  TRecovery* engine_;
};

class TVolumeTableModel : public TTableModelInterface {
 public:
  // Columns: 0 the tick box, 1 name, 2 type, 3 size, 4 date modified, 5 ID,
  // 6 file system (the item's class).
  static constexpr int32_t kColumnCount = 7;

  // None of the three is owned; icons and folder may be null. A given folder
  // has its children sorted by its volume's sort settings.
  TVolumeTableModel(TRecovery* engine, ISystemIconList* imageList, TVolumeItem* folder);

  int32_t getRowCount() override;
  int32_t getColumnCount() override { return kColumnCount; }
  void getCellText(int32_t row, int32_t column, std::string& text) override;
  // Not translated: the views translate their own headings.
  void getColumnTitle(int32_t column, std::string& text) override;
  int32_t getImageIndex(int32_t row) override;
  TBaseObject* getItem(int32_t row) override;

  TVolumeItem* folder() const { return folder_; }

 private:
  TVolumeItem* rowItem(int32_t row);
  std::string engineText(const std::string& key);
  // The translation of "class_" + the class name, or the class name itself.
  std::string classText(const std::string& className);

  TRecovery* engine_;
  ISystemIconList* imageList_;
  TVolumeItem* folder_;
  // Class texts looked up so far: a missing translation is logged once per
  // model, not at every repaint of every row.
  std::map<std::string, std::string> classTexts_;
};

}  // namespace vantrel
