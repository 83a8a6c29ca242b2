/*
 * Shows a volume's folders as a tree with three-state check marks. The model makes its nodes on
 * demand: asking for a node's rows counts its children in the source, creates them and ties each
 * to its item. A QModelIndex carries a pointer to its node, and the marks are kept in the nodes.
 * setCheckState sends a mark down to the known children, works out the ancestors and then reports
 * each change. The view tells the model which nodes are expanded and adds hooks for painting and
 * clicks.
 */
#include "ui/results/foldertree.h"

#include <QHeaderView>
#include <QMouseEvent>

#include "engine/volumemodel.h"
#include "engine/volumes.h"
#include "ui/common/pictures.h"

namespace vantrel {

// A parent owns its children, while indexes hold bare pointers to them, so nodes may be freed only
// inside a model reset or a row removal. The topmost node is hidden and stands for Qt's invalid
// root index.
struct TFolderTreeModel::TNode {
  TVolumeItem* item = nullptr;  // the slot; filled when the parent's children are counted
  // Kept apart from item, which can be null after a failed cast: the source is then not asked
  // again.
  bool slotFilled = false;
  TNode* parent = nullptr;
  int row = 0;
  bool known = false;  // children counted
  std::vector<std::unique_ptr<TNode>> kids;
  Qt::CheckState check = Qt::Unchecked;
};

TFolderTreeModel::TFolderTreeModel(QObject* parent) : QAbstractItemModel(parent), top_(std::make_unique<TNode>()) {
  // The hidden node counts as known, so ensureChildren leaves it alone; its one child comes from
  // setSource.
  top_->known = true;
  top_->slotFilled = true;
}

TFolderTreeModel::~TFolderTreeModel() = default;

void TFolderTreeModel::setSource(TVolumeTreeModel* model) {
  beginResetModel();
  // The old nodes are freed within the reset, after which views no longer use indexes that point
  // to them.
  top_->kids.clear();
  source_ = model;
  if (source_) {
    auto n = std::make_unique<TNode>();
    n->parent = top_.get();
    n->row = 0;
    n->item = dynamic_cast<TVolumeItem*>(source_->getRoot());
    n->slotFilled = true;
    top_->kids.push_back(std::move(n));
  }
  endResetModel();
}

TFolderTreeModel::TNode* TFolderTreeModel::node(const QModelIndex& index) const {
  // An index of another model carries a foreign pointer, which must not reach the cast.
  if (!index.isValid() || index.model() != this) return nullptr;
  return static_cast<TNode*>(index.internalPointer());
}

QModelIndex TFolderTreeModel::indexOf(TNode* n) const {
  if (!n || n == top_.get()) return {};
  return createIndex(n->row, 0, n);
}

QModelIndex TFolderTreeModel::topNode() const { return top_->kids.empty() ? QModelIndex() : indexOf(top_->kids[0].get()); }

TVolumeItem* TFolderTreeModel::nodeItem(const QModelIndex& index) const {
  TNode* n = node(index);
  if (!n) return nullptr;
  if (!n->slotFilled && source_) {
    TNode* p = n->parent;
    // Works its way up until it meets a filled slot; the root's was filled by setSource, so the
    // climb ends there at the latest.
    TVolumeItem* parentItem = p && p != top_.get() ? nodeItem(indexOf(p)) : nullptr;
    if (parentItem) {
      n->item = dynamic_cast<TVolumeItem*>(source_->getChild(parentItem, n->row));
      n->slotFilled = true;
      // A folder ticked in the grid before its node existed shows its mark.
      if (n->item && n->item->isChecked())
        n->check = Qt::Checked;
      else if (n->item && n->item->isCheckedMixed())
        n->check = Qt::PartiallyChecked;
      else
        n->check = p->check == Qt::Checked ? Qt::Checked : Qt::Unchecked;
    }
  }
  return n->item;
}

void TFolderTreeModel::ensureChildren(TNode* n) const {
  if (n->known || !source_) return;
  // Set before the counting, so that a call coming back here meanwhile does not create the
  // children twice.
  n->known = true;
  TVolumeItem* item = nodeItem(indexOf(n));
  const int32_t count = item ? source_->getChildCount(item) : 0;
  n->kids.reserve(static_cast<size_t>(std::max(0, count)));
  for (int32_t i = 0; i < count; ++i) {
    auto kid = std::make_unique<TNode>();
    kid->parent = n;
    kid->row = i;
    n->kids.push_back(std::move(kid));
  }
  // Each node takes its folder now, in the order the children stand in while
  // they are counted: a list sorted another way later (a column header, the
  // folder shown in the list for the first time) reorders them, and a node
  // looked up by its row afterwards named a folder another node already
  // showed, while one folder had no node at all.
  for (const auto& kid : n->kids) nodeItem(indexOf(kid.get()));
}

QModelIndex TFolderTreeModel::index(int row, int column, const QModelIndex& parent) const {
  if (column != 0 || row < 0) return {};
  TNode* p = parent.isValid() ? node(parent) : top_.get();
  if (!p) return {};
  ensureChildren(p);
  if (row >= static_cast<int>(p->kids.size())) return {};
  return createIndex(row, 0, p->kids[static_cast<size_t>(row)].get());
}

QModelIndex TFolderTreeModel::parent(const QModelIndex& child) const {
  TNode* n = node(child);
  if (!n || !n->parent) return {};
  return indexOf(n->parent);
}

int TFolderTreeModel::rowCount(const QModelIndex& parent) const {
  if (parent.column() > 0) return 0;
  TNode* p = parent.isValid() ? node(parent) : top_.get();
  if (!p) return 0;
  ensureChildren(p);
  return static_cast<int>(p->kids.size());
}

// Answered by really counting, so asking whether a node can be expanded already creates its
// children.
bool TFolderTreeModel::hasChildren(const QModelIndex& parent) const { return rowCount(parent) > 0; }

QVariant TFolderTreeModel::data(const QModelIndex& index, int role) const {
  TNode* n = node(index);
  if (!n || !source_) return {};
  switch (role) {
    case Qt::DisplayRole: {
      TVolumeItem* item = nodeItem(index);
      if (!item) return {};
      if (onTextAsked) onTextAsked();
      ensureChildren(n);
      std::string text;
      source_->getText(item, text);
      return ShownName(text);
    }
    case Qt::DecorationRole: {
      TVolumeItem* item = nodeItem(index);
      if (!item || !images) return {};
      // The picture depends on the expanded state, which only the view knows; without the hook a
      // node counts as collapsed.
      const bool expanded = isExpanded && isExpanded(index);
      const int32_t kind = source_->getImageIndex(item, expanded);
      return images->get(iconIndex ? iconIndex(kind) : kind);
    }
    case Qt::CheckStateRole:
      if (!checkSupport) return {};
      // Filling the slot can change the node's mark, so it comes before the mark is read.
      nodeItem(index);
      return static_cast<int>(n->check);
    default: return {};
  }
}

bool TFolderTreeModel::setData(const QModelIndex& index, const QVariant& value, int role) {
  if (role != Qt::CheckStateRole || !node(index)) return false;
  setCheckState(index, static_cast<Qt::CheckState>(value.toInt()));
  return true;
}

Qt::ItemFlags TFolderTreeModel::flags(const QModelIndex& index) const {
  if (!index.isValid()) return Qt::NoItemFlags;
  Qt::ItemFlags f = Qt::ItemIsEnabled | Qt::ItemIsSelectable;
  if (checkSupport) f |= Qt::ItemIsUserCheckable;
  return f;
}

Qt::CheckState TFolderTreeModel::checkState(const QModelIndex& index) const {
  TNode* n = node(index);
  if (!n) return Qt::Unchecked;
  nodeItem(index);
  return n->check;
}

void TFolderTreeModel::setDown(TNode* n, Qt::CheckState state, std::vector<TNode*>& changed) {
  if (n->check != state) {
    n->check = state;
    changed.push_back(n);
  }
  // A partial mark only describes a mixture below and is not handed down. Children not yet created
  // get theirs in nodeItem.
  if (state == Qt::PartiallyChecked || !n->known) return;
  for (auto& kid : n->kids) {
    // The slot is filled before the mark is set, as a later filling would overwrite it.
    nodeItem(indexOf(kid.get()));
    setDown(kid.get(), state, changed);
  }
}

void TFolderTreeModel::setCheckState(const QModelIndex& index, Qt::CheckState state) {
  TNode* n = node(index);
  if (!n) return;
  nodeItem(index);
  std::vector<TNode*> changed;
  setDown(n, state, changed);
  // The entries up to here follow from the choice itself; those added below are ancestors worked
  // out from their children. onChecked is told which is which.
  const size_t byUser = changed.size();
  for (TNode* p = n->parent; p && p != top_.get(); p = p->parent) {
    size_t checked = 0, touched = 0;
    for (auto& kid : p->kids) {
      if (kid->check == Qt::Checked) ++checked;
      if (kid->check != Qt::Unchecked) ++touched;
    }
    // With three children, one ticked gives a partial mark, three give a full tick and none gives
    // an empty box. A partly ticked child counts as touched but not as checked, so its parent is
    // partial too.
    const Qt::CheckState s = checked == p->kids.size() && !p->kids.empty() ? Qt::Checked
                             : touched > 0                                ? Qt::PartiallyChecked
                                                                          : Qt::Unchecked;
    // An ancestor's mark depends only on its children's, so once one stays the same, those above
    // it do too.
    if (p->check == s) break;
    p->check = s;
    changed.push_back(p);
  }
  // Reported only after all marks are settled, so a hook that reads checkState sees the final
  // tree. The list holds bare node pointers, so a hook must not reset nodes or the source.
  for (size_t i = 0; i < changed.size(); ++i) {
    const QModelIndex at = indexOf(changed[i]);
    emit dataChanged(at, at, {Qt::CheckStateRole});
    if (onChecked) onChecked(at, changed[i]->check, i < byUser);
  }
}

QModelIndex TFolderTreeModel::findChildNodeOfItem(const QModelIndex& parent, TVolumeItem* item) const {
  if (!item) return {};
  const int rows = rowCount(parent);
  for (int r = 0; r < rows; ++r) {
    // Looks one level deep only, and compares the item's address, not its name.
    const QModelIndex kid = index(r, 0, parent);
    if (nodeItem(kid) == item) return kid;
  }
  return {};
}

QModelIndex TFolderTreeModel::findChildNodeByIndex(const QModelIndex& parent, int32_t indexInParent) const {
  if (indexInParent < 0) return {};
  const int rows = rowCount(parent);
  for (int r = 0; r < rows; ++r) {
    const QModelIndex kid = index(r, 0, parent);
    TVolumeItem* item = nodeItem(kid);
    // The item's own indexInParent is compared because it need not equal the node's row, for
    // instance after the list was sorted.
    if (item && item->indexInParent == indexInParent) return kid;
  }
  return {};
}

// Throws away everything below the node and reads it from the source again, while the node and its
// index stay. The new children take their marks from their items or from this node.
void TFolderTreeModel::resetNode(const QModelIndex& index) {
  TNode* n = index.isValid() ? node(index) : nullptr;
  if (!n) return;
  if (!n->kids.empty()) {
    beginRemoveRows(index, 0, static_cast<int>(n->kids.size()) - 1);
    n->kids.clear();
    n->known = false;
    endRemoveRows();
  }
  n->known = false;
  TVolumeItem* item = nodeItem(index);
  const int32_t count = item && source_ ? source_->getChildCount(item) : 0;
  if (count > 0) {
    beginInsertRows(index, 0, count - 1);
    ensureChildren(n);
    endInsertRows();
  } else {
    // With nothing to insert, the node is marked as counted so that rowCount answers 0 without
    // asking the source.
    n->known = true;
  }
  emit dataChanged(index, index);
}

// ---------------------------------------------------------------------------

TFolderTree::TFolderTree(QWidget* parent) : QTreeView(parent), model_(new TFolderTreeModel(this)) {
  setObjectName("fFolderTree");
  setModel(model_);
  setHeaderHidden(true);
  // Lets the view take one row's height for all instead of measuring each.
  setUniformRowHeights(true);
  setSelectionMode(QAbstractItemView::SingleSelection);
  setEditTriggers(QAbstractItemView::NoEditTriggers);
  model_->isExpanded = [this](const QModelIndex& node) { return isExpanded(node); };
}

QModelIndex TFolderTree::selectedNode() const {
  if (!selectionModel()) return {};
  const QModelIndexList list = selectionModel()->selectedRows();
  return list.isEmpty() ? QModelIndex() : list.first();
}

void TFolderTree::selectNode(const QModelIndex& node) {
  if (!node.isValid()) return;
  // Moves the cursor and the selection together, as a whole row, which is what selectedNode looks
  // for.
  selectionModel()->setCurrentIndex(node, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
}

void TFolderTree::paintEvent(QPaintEvent* e) {
  QTreeView::paintEvent(e);
  // Runs after every paint, so a hook that asks for a repaint each time would keep the tree
  // painting.
  if (onAfterPaint) onAfterPaint();
}

void TFolderTree::mousePressEvent(QMouseEvent* e) {
  // Called before the base class handles the press, so the hook still finds the previous
  // selection.
  if (onClick) onClick();
  QTreeView::mousePressEvent(e);
}

}  // namespace vantrel
