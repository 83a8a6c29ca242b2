// The folder tree of the results page: a Qt model whose nodes mirror the
// folders of the engine's result tree, read through TVolumeTreeModel, and the
// tree view that shows it.
//
// Nodes are made lazily: a node's item slot is filled from its parent's item
// the first time it is needed, and its child nodes are counted the first time
// its text, its expander or its rows are asked for. Check marks are the tree's
// own three-state marks: a mark set on a node goes down to its known child
// nodes and the parents follow (all checked: checked, some: mixed).
#pragma once

#include <QAbstractItemModel>
#include <QTreeView>

#include <functional>
#include <memory>
#include <vector>

namespace vantrel {

class TImageList;
class TVolumeItem;
class TVolumeTreeModel;

class TFolderTreeModel : public QAbstractItemModel {
  Q_OBJECT

 public:
  explicit TFolderTreeModel(QObject* parent = nullptr);
  ~TFolderTreeModel() override;

  // Removes every node; with a model, one top node holding the model's root.
  // The model is not owned.
  void setSource(TVolumeTreeModel* model);
  TVolumeTreeModel* source() const { return source_; }

  // The node's item, its slot filled from the parent's item first; null for
  // no node or an item the tree model does not answer.
  TVolumeItem* nodeItem(const QModelIndex& node) const;
  QModelIndex topNode() const;
  QModelIndex findChildNodeOfItem(const QModelIndex& parent, TVolumeItem* item) const;
  // The child whose item has that index in its parent; none for a negative index.
  QModelIndex findChildNodeByIndex(const QModelIndex& parent, int32_t indexInParent) const;
  // Drops the node's child nodes; they are counted again when next asked for.
  void resetNode(const QModelIndex& node);

  Qt::CheckState checkState(const QModelIndex& node) const;
  // Sets a mark as the tree's own tracking does: down to the known child
  // nodes (checked and unchecked only) and up through the parents. Every node
  // whose mark changed is reported through onChecked, byUser true for the
  // node given and those below it, false for the parents that followed.
  void setCheckState(const QModelIndex& node, Qt::CheckState state);
  bool checkSupport = false;

  // Hooks of the main window.
  std::function<void(const QModelIndex& node, Qt::CheckState state, bool byUser)> onChecked;
  // Asked before a node's text is made (it may read a folder from the medium).
  std::function<void()> onTextAsked;
  // The picture index of an image kind of the tree model.
  std::function<int(int32_t kind)> iconIndex;
  std::function<bool(const QModelIndex& node)> isExpanded;
  TImageList* images = nullptr;

  // QAbstractItemModel
  QModelIndex index(int row, int column, const QModelIndex& parent = {}) const override;
  QModelIndex parent(const QModelIndex& child) const override;
  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& = {}) const override { return 1; }
  bool hasChildren(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  bool setData(const QModelIndex& index, const QVariant& value, int role) override;
  Qt::ItemFlags flags(const QModelIndex& index) const override;

 private:
  struct TNode;
  TNode* node(const QModelIndex& index) const;
  // Counts the node's children (one empty slot each) when not done yet.
  void ensureChildren(TNode* n) const;
  void setDown(TNode* n, Qt::CheckState state, std::vector<TNode*>& changed);
  QModelIndex indexOf(TNode* n) const;

  TVolumeTreeModel* source_ = nullptr;
  std::unique_ptr<TNode> top_;  // the invisible root holding the one top node
};

class TFolderTree : public QTreeView {
  Q_OBJECT

 public:
  explicit TFolderTree(QWidget* parent = nullptr);
  TFolderTreeModel* folderModel() const { return model_; }
  // The first selected node; invalid when none is selected.
  QModelIndex selectedNode() const;
  void selectNode(const QModelIndex& node);

  std::function<void()> onAfterPaint;
  std::function<void()> onClick;

 protected:
  void paintEvent(QPaintEvent* e) override;
  void mousePressEvent(QMouseEvent* e) override;

 private:
  TFolderTreeModel* model_;
};

}  // namespace vantrel
