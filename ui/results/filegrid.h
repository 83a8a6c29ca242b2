// The file list of the results page: a grid of seven columns over the rows of
// a TVolumeTableModel, with its own array of selected rows that survives a
// change of the row count for the rows that stay (the program's selection
// rules live in the main window, which the grid asks on every click and
// cursor move), check boxes in the first column, a gradient header and
// in-place editing of one cell.
//
// Rows are model rows 0 .. n-1; the header is the view's own.
#pragma once

#include <QAbstractTableModel>
#include <QHeaderView>
#include <QTableView>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace vantrel {

class TImageList;
class TVolumeTableModel;
class TRecoveryDrawGrid;

class TFileListModel : public QAbstractTableModel {
  Q_OBJECT

 public:
  static constexpr int kColumns = 7;
  explicit TFileListModel(TRecoveryDrawGrid* grid);

  // The rows shown; the table model is read for their texts.
  void setItemCount(int32_t count);
  int32_t itemCount() const { return count_; }
  void setSource(TVolumeTableModel* model) { source_ = model; }
  TVolumeTableModel* source() const { return source_; }
  void setTitles(const std::vector<QString>& titles);
  // One row's columns repainted.
  void rowChanged(int32_t row);
  void allChanged();

  int rowCount(const QModelIndex& parent = {}) const override { return parent.isValid() ? 0 : count_; }
  int columnCount(const QModelIndex& parent = {}) const override { return parent.isValid() ? 0 : kColumns; }
  QVariant data(const QModelIndex& index, int role) const override;
  bool setData(const QModelIndex& index, const QVariant& value, int role) override;
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
  Qt::ItemFlags flags(const QModelIndex& index) const override;

 private:
  TRecoveryDrawGrid* grid_;
  TVolumeTableModel* source_ = nullptr;
  int32_t count_ = 0;
  std::vector<QString> titles_;
};

// The header row: a two-part vertical gradient and the title from x + 5.
class TGridHeader : public QHeaderView {
  Q_OBJECT

 public:
  explicit TGridHeader(QWidget* parent);

 protected:
  void paintSection(QPainter* painter, const QRect& rect, int logicalIndex) const override;
};

class TRecoveryDrawGrid : public QTableView {
  Q_OBJECT

 public:
  explicit TRecoveryDrawGrid(QWidget* parent = nullptr);

  TFileListModel* listModel() const { return model_; }
  void setItemCount(int32_t count);
  int32_t itemCount() const { return model_->itemCount(); }

  // Selection by model row; row -1 means every row. Rows whose state
  // changes are repainted later; with update, the grid is repainted at once
  // when any changed. No event is raised.
  void changeSelection(int32_t row, bool selected, bool update);
  void setSelected(int32_t row, bool selected, bool repaint = true) { changeSelection(row, selected, repaint); }
  bool isSelected(int32_t row) const;
  void selectAll(bool selected, bool update = true) { changeSelection(-1, selected, update); }
  // The lowest selected row; -1 when none.
  int32_t getFirstSelected() const;
  // The lowest selected row above the given one; -1 when there is none or the
  // row is outside the items.
  int32_t getNextSelected(int32_t after) const;
  int32_t getSelectedCount() const { return selectedCount_; }
  // The cursor row (-1 none); setting it scrolls it into view.
  int32_t currentRow() const;
  void setCurrentRow(int32_t row);
  // The column the cursor is in (1 when none).
  int32_t currentColumn() const;

  bool checkBoxes = false;
  // The style's standard check box in the cell's rectangle.
  void drawCellCheckbox(QPainter* painter, int32_t column, int32_t row, const QRect& rect, Qt::CheckState state) const;
  // The check box of the cursor row flips through the owner's hooks, then
  // the grid repaints: the grid toggles boxes although it is not editable.
  void toggleCheckbox();
  // In-place editing of the cursor row's cell in that column.
  bool startEditing(int32_t column);
  bool editing() const { return state() == QAbstractItemView::EditingState; }
  bool editingAllowed() const { return editingAllowed_; }

  // Widths of the seven columns for the grid's width (the first one 24 with
  // check boxes, else 0).
  static std::vector<int> columnWidths(int width, bool checkBoxes);
  void applyColumnWidths();

  // Hooks of the main window.
  std::function<void(int32_t row, Qt::KeyboardModifiers modifiers)> onSelectCell;
  std::function<Qt::CheckState(int32_t row)> onGetCheckState;
  std::function<void(int32_t row, Qt::CheckState state)> onSetCheckState;
  std::function<void(int32_t row)> onCheckboxToggled;
  std::function<void(int32_t column)> onHeaderClick;
  std::function<void(int32_t row, int32_t column, const QString& text)> onEditingDone;
  std::function<void(QChar c)> onKeyPress;
  std::function<void()> onClick;
  std::function<void()> onDblClick;
  std::function<void()> onResize;
  std::function<void()> onFocusIn;
  // The picture of a row, its icon index already mapped.
  std::function<int(int32_t row)> iconOf;
  TImageList* images = nullptr;

 protected:
  void mousePressEvent(QMouseEvent* e) override;
  void mouseMoveEvent(QMouseEvent* e) override;
  void mouseDoubleClickEvent(QMouseEvent* e) override;
  void keyPressEvent(QKeyEvent* e) override;
  void resizeEvent(QResizeEvent* e) override;
  void focusInEvent(QFocusEvent* e) override;
  void closeEditor(QWidget* editor, QAbstractItemDelegate::EndEditHint hint) override;

 private:
  TFileListModel* model_;
  std::vector<uint8_t> selected_;
  int32_t selectedCount_ = 0;
  bool editingAllowed_ = false;
  int32_t editColumn_ = -1;
};

}  // namespace vantrel
