/*
 * Draws the results list and turns mouse and key input into calls on the owner's hooks. The grid
 * keeps the selected rows in its own array, the delegate paints from that array, and the model
 * fetches cell texts from its source when they are asked for. Row counts have to be changed
 * through the grid's setItemCount, which keeps the model and the array the same length. Clicks and
 * cursor keys move Qt's current cell and then call onSelectCell; the selection itself changes only
 * through changeSelection or a new row count.
 */
#include "ui/results/filegrid.h"

#include <QApplication>
#include <QKeyEvent>
#include <QLinearGradient>
#include <QPainter>
#include <QScrollBar>
#include <QStyledItemDelegate>

#include <algorithm>
#include <cmath>

#include "engine/volumemodel.h"
#include "ui/common/pictures.h"

namespace vantrel {

namespace {

// The header's base colour (blue C0, green C9, red C9).
const QColor kHeaderBase(0xC9, 0xC9, 0xC0);

// Draws the rows as the program's own grid does: the selection from the
// grid's array, white otherwise; 5 pixels inset, the icon in the name column,
// sizes and IDs right-aligned, long texts cut with "...".
class TGridDelegate : public QStyledItemDelegate {
 public:
  explicit TGridDelegate(TRecoveryDrawGrid* grid) : QStyledItemDelegate(grid), grid_(grid) {}

  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    const int32_t row = index.row();
    const int column = index.column();
    // The state comes from the grid's array and not from the option, because the view itself runs
    // without a selection.
    const bool selected = grid_->isSelected(row);
    const QPalette& pal = grid_->palette();
    painter->fillRect(option.rect, selected ? pal.color(QPalette::Highlight) : QColor(Qt::white));
    painter->setPen(selected ? pal.color(QPalette::HighlightedText) : QColor(Qt::black));
    // Only the left edge moves here; the right inset is taken after the icon, just before the text
    // is drawn.
    QRect r = option.rect.adjusted(5, 0, 0, 0);
    if (column == 0) {
      if (!grid_->checkBoxes || !grid_->onGetCheckState) return;
      grid_->drawCellCheckbox(painter, column, row, option.rect, grid_->onGetCheckState(row));
      return;
    }
    if (column == 1 && grid_->images && grid_->iconOf) {
      const QPixmap icon = grid_->images->get(grid_->iconOf(row));
      if (!icon.isNull()) {
        // A picture larger than the list's size is scaled down into this rectangle; a smaller one
        // keeps its size.
        const int w = std::min(icon.width(), grid_->images->width());
        const int h = std::min(icon.height(), grid_->images->height());
        painter->drawPixmap(QRect(r.left(), r.top() + (r.height() - h) / 2, w, h), icon);
        r.setLeft(r.left() + w + 5);
      } else {
        // A row without a picture still gives up the list's width, so its text lines up with rows
        // that have a full-width one.
        r.setLeft(r.left() + grid_->images->width() + 5);
      }
    }
    const QString text = index.data(Qt::DisplayRole).toString();
    if (text.isEmpty()) return;
    r.setRight(r.right() - 5);
    // TFileListModel::data holds the same rule for columns 3 and 5; change both together.
    const Qt::Alignment align = Qt::AlignVCenter | (column == 3 || column == 5 ? Qt::AlignRight : Qt::AlignLeft);
    painter->drawText(r, static_cast<int>(align), option.fontMetrics.elidedText(text, Qt::ElideRight, r.width()));
  }

 private:
  TRecoveryDrawGrid* grid_;
};

}  // namespace

// ---- the model ---------------------------------------------------------------

TFileListModel::TFileListModel(TRecoveryDrawGrid* grid) : QAbstractTableModel(grid), grid_(grid) {
  // Sized at once, so headerData can index the titles before setTitles has been called.
  titles_.resize(kColumns);
}

void TFileListModel::setItemCount(int32_t count) {
  // A model reset makes the view drop its current index, so after a new count there is no cursor
  // row until one is set again. A negative count is taken as 0.
  beginResetModel();
  count_ = std::max(0, count);
  endResetModel();
}

void TFileListModel::setTitles(const std::vector<QString>& titles) {
  titles_ = titles;
  // A short list is filled up with empty titles and a long one is cut, which keeps headerData's
  // range check true.
  titles_.resize(kColumns);
  emit headerDataChanged(Qt::Horizontal, 0, kColumns - 1);
}

void TFileListModel::rowChanged(int32_t row) {
  if (row < 0 || row >= count_) return;
  emit dataChanged(index(row, 0), index(row, kColumns - 1));
}

void TFileListModel::allChanged() {
  // With no rows there is no valid last index to name.
  if (count_ > 0) emit dataChanged(index(0, 0), index(count_ - 1, kColumns - 1));
}

QVariant TFileListModel::data(const QModelIndex& index, int role) const {
  // Without a source the cells stay blank even when a row count has been set.
  if (!index.isValid() || !source_ || index.row() >= count_) return {};
  const int column = index.column();
  switch (role) {
    case Qt::DisplayRole:
    case Qt::EditRole: {
      if (column == 0) return {};
      std::string text;
      source_->getCellText(index.row(), column, text);
      // Shown so that a name cannot hide or reverse its own characters; the
      // editor of a rename starts from the name as it is.
      return role == Qt::DisplayRole ? ShownName(text) : QString::fromStdString(text);
    }
    case Qt::CheckStateRole:
      if (column != 0 || !grid_->checkBoxes || !grid_->onGetCheckState) return {};
      return static_cast<int>(grid_->onGetCheckState(index.row()));
    case Qt::TextAlignmentRole:
      return static_cast<int>(Qt::AlignVCenter | (column == 3 || column == 5 ? Qt::AlignRight : Qt::AlignLeft));
    default: return {};
  }
}

bool TFileListModel::setData(const QModelIndex& index, const QVariant& value, int role) {
  if (role != Qt::EditRole || !index.isValid()) return false;
  // Nothing is stored and no change is signalled here: the owner gets the text and has to apply
  // it, and the cell's next paint reads the source again.
  if (grid_->onEditingDone) grid_->onEditingDone(index.row(), index.column(), value.toString());
  return true;
}

QVariant TFileListModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal || role != Qt::DisplayRole || section < 0 || section >= kColumns) return {};
  return titles_[static_cast<size_t>(section)];
}

Qt::ItemFlags TFileListModel::flags(const QModelIndex& index) const {
  if (!index.isValid()) return Qt::NoItemFlags;
  Qt::ItemFlags f = Qt::ItemIsEnabled;
  // The view opens an editor only on a cell with this flag, so it is offered just while
  // startEditing has allowed editing.
  if (grid_->editingAllowed()) f |= Qt::ItemIsEditable;
  return f;
}

// ---- the header ----------------------------------------------------------------

TGridHeader::TGridHeader(QWidget* parent) : QHeaderView(Qt::Horizontal, parent) {
  setSectionsClickable(true);
  setHighlightSections(false);
  setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  // Lets the tick column shrink to width 0, which columnWidths gives it when check boxes are off.
  setMinimumSectionSize(0);
  setFixedHeight(26);
}

void TGridHeader::paintSection(QPainter* painter, const QRect& rect, int logicalIndex) const {
  if (!rect.isValid()) return;
  painter->save();
  // For a section with top 0 and bottom 25 the middle is row 12. The upper half fades from 1.25 to
  // 1.2 and the lower from 1.15 to 1.1, so the step between them shows as an edge; row 12 is
  // painted by both and keeps the lower colour.
  const int mid = rect.top() + (rect.bottom() - rect.top()) / 2;
  QLinearGradient upper(rect.left(), rect.top(), rect.left(), mid);
  upper.setColorAt(0, adjustColorBrightness(kHeaderBase, 1.25));
  upper.setColorAt(1, adjustColorBrightness(kHeaderBase, 1.2));
  painter->fillRect(QRect(QPoint(rect.left(), rect.top()), QPoint(rect.right(), mid)), upper);
  QLinearGradient lower(rect.left(), mid, rect.left(), rect.bottom());
  lower.setColorAt(0, adjustColorBrightness(kHeaderBase, 1.15));
  lower.setColorAt(1, adjustColorBrightness(kHeaderBase, 1.1));
  painter->fillRect(QRect(QPoint(rect.left(), mid), QPoint(rect.right(), rect.bottom())), lower);
  painter->setPen(adjustColorBrightness(kHeaderBase, 0.85));
  painter->drawLine(rect.topRight(), rect.bottomRight());
  painter->drawLine(rect.bottomLeft(), rect.bottomRight());
  painter->setPen(palette().color(QPalette::WindowText));
  const QString title = model() ? model()->headerData(logicalIndex, Qt::Horizontal).toString() : QString();
  const QRect textRect = rect.adjusted(5, 0, -2, 0);
  // A title with no room for even a few letters (the tick column) is left out.
  if (textRect.width() >= fontMetrics().horizontalAdvance(title.left(3) + "..."))
    painter->drawText(textRect, Qt::AlignLeft | Qt::AlignVCenter,
                      fontMetrics().elidedText(title, Qt::ElideRight, textRect.width()));
  painter->restore();
}

// ---- the grid --------------------------------------------------------------------

TRecoveryDrawGrid::TRecoveryDrawGrid(QWidget* parent) : QTableView(parent), model_(new TFileListModel(this)) {
  setObjectName("NewFileListGrid");
  // Replaced before the header settings further down, so that the resize modes and the click
  // connection land on this header and not on the default one.
  setHorizontalHeader(new TGridHeader(this));
  setModel(model_);
  setItemDelegate(new TGridDelegate(this));
  // The selection is the grid's own array; the view's keeps out of it.
  setSelectionMode(QAbstractItemView::NoSelection);
  // No click or key opens an editor by itself; startEditing is the way in.
  setEditTriggers(QAbstractItemView::NoEditTriggers);
  setShowGrid(false);
  setWordWrap(false);
  setCornerButtonEnabled(false);
  setFrameShape(QFrame::NoFrame);
  setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
  verticalHeader()->hide();
  // Fixed row heights keep a folder of many thousands of rows cheap.
  verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
  // At least 20 pixels: a font 14 high gives max(20, 18) = 20, one 18 high gives 22.
  verticalHeader()->setDefaultSectionSize(std::max(20, fontMetrics().height() + 4));
  horizontalHeader()->setSectionResizeMode(QHeaderView::Interactive);
  horizontalHeader()->setStretchLastSection(false);
  setMouseTracking(false);
  connect(horizontalHeader(), &QHeaderView::sectionClicked, this, [this](int section) {
    if (onHeaderClick) onHeaderClick(section);
  });
}

void TRecoveryDrawGrid::setItemCount(int32_t count) {
  if (editing()) closePersistentEditor(currentIndex());
  model_->setItemCount(count);
  // Rows that stay keep their selection; new rows start unselected.
  const size_t n = static_cast<size_t>(model_->itemCount());
  // The selected rows about to be cut are counted before the resize, while they still exist. With
  // states 1, 0, 1, 1 and a new count of 2, two are taken off the count of 3, which leaves 1.
  if (n < selected_.size()) selectedCount_ -= static_cast<int32_t>(std::count(selected_.begin() + n, selected_.end(), 1));
  selected_.resize(n, 0);
}

void TRecoveryDrawGrid::changeSelection(int32_t row, bool selected, bool update) {
  const auto n = static_cast<int32_t>(selected_.size());
  if (row != -1 && (row < 0 || row >= n)) return;
  const uint8_t want = selected ? 1 : 0;
  bool changed = false;
  // One loop serves both cases: row 5 runs over 5 alone, and -1 runs over 0 to n - 1.
  for (int32_t i = row == -1 ? 0 : row; i < (row == -1 ? n : row + 1); ++i) {
    uint8_t& slot = selected_[static_cast<size_t>(i)];
    // Slots already in the wanted state are skipped, so selectedCount_ stays equal to the number
    // of ones in the array however often a row is set.
    if (slot == want) continue;
    slot = want;
    selectedCount_ += selected ? 1 : -1;
    changed = true;
    if (row != -1) model_->rowChanged(i);
  }
  if (!changed) return;
  // Rows changed without update show their state at the next repaint.
  if (update) viewport()->repaint();
}

bool TRecoveryDrawGrid::isSelected(int32_t row) const {
  // The range check makes any row outside the array, -1 included, count as unselected.
  return row >= 0 && row < static_cast<int32_t>(selected_.size()) && selected_[static_cast<size_t>(row)] != 0;
}

int32_t TRecoveryDrawGrid::getFirstSelected() const {
  if (selectedCount_ == 0) return -1;
  const auto at = std::find(selected_.begin(), selected_.end(), 1);
  return at == selected_.end() ? -1 : static_cast<int32_t>(at - selected_.begin());
}

int32_t TRecoveryDrawGrid::getNextSelected(int32_t after) const {
  if (after < 0 || after >= static_cast<int32_t>(selected_.size()) || selectedCount_ == 0) return -1;
  // The search starts one past the given row; for the last row that is the array's end and the
  // answer is -1. Passing each result back in therefore walks the whole selection upwards and
  // stops.
  const auto at = std::find(selected_.begin() + after + 1, selected_.end(), 1);
  return at == selected_.end() ? -1 : static_cast<int32_t>(at - selected_.begin());
}

void TRecoveryDrawGrid::drawCellCheckbox(QPainter* painter, int32_t, int32_t, const QRect& rect,
                                         Qt::CheckState state) const {
  QStyleOptionButton box;
  // In a cell 24 wide and 20 high the box is 16 pixels, placed 4 from the left and 2 from the top;
  // lower rows shrink it to leave a pixel above and below.
  const int edge = std::min(16, rect.height() - 2);
  box.rect = QRect(rect.left() + (rect.width() - edge) / 2, rect.top() + (rect.height() - edge) / 2, edge, edge);
  box.state = QStyle::State_Enabled | (state == Qt::Checked            ? QStyle::State_On
                                       : state == Qt::PartiallyChecked ? QStyle::State_NoChange
                                                                        : QStyle::State_Off);
  style()->drawPrimitive(QStyle::PE_IndicatorCheckBox, &box, painter, this);
}

void TRecoveryDrawGrid::toggleCheckbox() {
  const int32_t row = currentRow();
  if (row < 0 || !onGetCheckState || !onSetCheckState) return;
  // Only a fully ticked box is cleared; a partly ticked one becomes ticked. The new state is set
  // before onCheckboxToggled runs, so that hook can already read it.
  onSetCheckState(row, onGetCheckState(row) == Qt::Checked ? Qt::Unchecked : Qt::Checked);
  if (onCheckboxToggled) onCheckboxToggled(row);
  model_->rowChanged(row);
  viewport()->repaint();
}

int32_t TRecoveryDrawGrid::currentRow() const { return currentIndex().isValid() ? currentIndex().row() : -1; }

int32_t TRecoveryDrawGrid::currentColumn() const {
  return currentIndex().isValid() ? currentIndex().column() : 1;
}

void TRecoveryDrawGrid::setCurrentRow(int32_t row) {
  if (row < 0 || row >= itemCount()) return;
  // The cursor is kept out of the tick column: from column 0 it moves to column 1.
  const QModelIndex at = model_->index(row, std::max(1, currentColumn()));
  setCurrentIndex(at);
  scrollTo(at);
  // A cursor move made by the program reaches the owner as a plain click would, without modifiers.
  // Code that must change the selection silently uses changeSelection.
  if (onSelectCell) onSelectCell(row, Qt::NoModifier);
  viewport()->update();
}

bool TRecoveryDrawGrid::startEditing(int32_t column) {
  // Without a cursor row the first selected row is edited.
  const int32_t row = currentRow() >= 0 ? currentRow() : getFirstSelected();
  if (row < 0 || column < 1 || column >= TFileListModel::kColumns) return false;
  // Has to be on before edit is called, because the model's flags read it to decide whether the
  // cell is editable.
  editingAllowed_ = true;
  editColumn_ = column;
  const QModelIndex at = model_->index(row, column);
  setCurrentIndex(at);
  edit(at);
  if (!editing()) {
    // No editor opened, so closeEditor will not come to withdraw the permission.
    editingAllowed_ = false;
    return false;
  }
  return true;
}

void TRecoveryDrawGrid::closeEditor(QWidget* editor, QAbstractItemDelegate::EndEditHint hint) {
  QTableView::closeEditor(editor, hint);
  // Back to row selection with editing off, committed or not.
  editingAllowed_ = false;
  editColumn_ = -1;
}

std::vector<int> TRecoveryDrawGrid::columnWidths(int width, bool checkBoxes) {
  // Each width is the grid's width divided by a constant and rounded: 1000 pixels give 294, 103,
  // 133, 221, 103 and 161. The tick column's 24 is not taken off the width first.
  const auto part = [width](double d) { return static_cast<int>(std::lround(width / d)); };
  return {checkBoxes ? 24 : 0, part(3.4), part(9.7), part(7.5), part(4.533), part(9.7), part(6.2)};
}

void TRecoveryDrawGrid::applyColumnWidths() {
  // Neither a resize nor a change of checkBoxes calls this by itself, so the owner has to;
  // onResize tells it of the first.
  const std::vector<int> widths = columnWidths(width(), checkBoxes);
  for (int c = 0; c < TFileListModel::kColumns; ++c) setColumnWidth(c, widths[static_cast<size_t>(c)]);
}

void TRecoveryDrawGrid::mousePressEvent(QMouseEvent* e) {
  // The base class's press handler is not called here, so its own selection, dragging and edit
  // triggers stay out and the focus is taken by hand.
  setFocus(Qt::MouseFocusReason);
  const QModelIndex at = indexAt(e->position().toPoint());
  if (at.isValid() && checkBoxes && at.column() == 0) {
    // A click in the tick column toggles that row's box, whichever button:
    // the row becomes the cursor row first, so the box that flips is the
    // one under the pointer.
    setCurrentIndex(at);
    toggleCheckbox();
    if (e->button() == Qt::LeftButton && onSelectCell) onSelectCell(at.row(), e->modifiers());
  } else if (at.isValid() && e->button() == Qt::LeftButton) {
    setCurrentIndex(at);
    if (onSelectCell) onSelectCell(at.row(), e->modifiers());
  } else if (at.isValid() && e->button() == Qt::RightButton && !isSelected(at.row())) {
    // A right click on an unselected row acts on that row; on a selected one it changes nothing,
    // so a selection of several rows survives it.
    setCurrentIndex(at);
    if (onSelectCell) onSelectCell(at.row(), Qt::NoModifier);
  }
  // Runs on every press, also on empty space, and after the selection hooks.
  if (onClick) onClick();
}

// Left empty so that the base class's drag handling does not run while a button is held.
void TRecoveryDrawGrid::mouseMoveEvent(QMouseEvent*) {}

void TRecoveryDrawGrid::mouseDoubleClickEvent(QMouseEvent* e) {
  // Qt sends this event in place of the second press, so onClick and onSelectCell run once for a
  // double click.
  if (e->button() == Qt::LeftButton && indexAt(e->position().toPoint()).isValid() && onDblClick) onDblClick();
}

void TRecoveryDrawGrid::keyPressEvent(QKeyEvent* e) {
  if (editing()) {
    QTableView::keyPressEvent(e);
    return;
  }
  const int32_t n = itemCount();
  int32_t row = currentRow();
  // A page is one row less than fits, so one row stays in view as a guide: 400 pixels with rows of
  // 20 give 19. It is never below 1.
  const int32_t page = std::max(1, viewport()->height() / std::max(1, verticalHeader()->defaultSectionSize()) - 1);
  // -2 means that no cursor key was pressed. -1 could not serve, since End in an empty grid gives
  // n - 1 = -1.
  int32_t target = -2;
  switch (e->key()) {
    case Qt::Key_Up: target = row <= 0 ? 0 : row - 1; break;
    case Qt::Key_Down: target = row < 0 ? 0 : std::min(n - 1, row + 1); break;
    case Qt::Key_PageUp: target = std::max(0, row - page); break;
    case Qt::Key_PageDown: target = std::min(n - 1, std::max(0, row) + page); break;
    case Qt::Key_Home: target = 0; break;
    case Qt::Key_End: target = n - 1; break;
    default: break;
  }
  if (target != -2) {
    if (n == 0 || target < 0) return;
    const QModelIndex at = model_->index(target, std::max(1, currentColumn()));
    setCurrentIndex(at);
    scrollTo(at);
    // The modifiers are passed on, so the owner can tell a move with Shift or Ctrl from a plain
    // one.
    if (onSelectCell) onSelectCell(target, e->modifiers());
    return;
  }
  const QString text = e->text();
  // Combinations with Ctrl or Alt are not taken as typed text and fall through to ignore, which
  // offers them to the parent widget.
  if (!text.isEmpty() && text[0].isPrint() && !(e->modifiers() & (Qt::ControlModifier | Qt::AltModifier))) {
    if (onKeyPress) onKeyPress(text[0]);
    return;
  }
  e->ignore();
}

void TRecoveryDrawGrid::resizeEvent(QResizeEvent* e) {
  QTableView::resizeEvent(e);
  // The base class goes first, so the hook finds the view already laid out for the new size.
  if (onResize) onResize();
}

void TRecoveryDrawGrid::focusInEvent(QFocusEvent* e) {
  QTableView::focusInEvent(e);
  if (onFocusIn) onFocusIn();
}

}  // namespace vantrel
