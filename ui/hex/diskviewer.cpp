/*
 * Shows a disk through a stream of its own and keeps a hex grid, two number boxes and some labels
 * in step with one cursor. A typed offset or block number goes through setCursorOffset to the
 * grid, and the grid's callbacks bring cursor and selection changes back to the labels, with
 * updating_ breaking the circle. ShowDisk sets up disk, stream and grid; finishClose takes them
 * down again. Saving runs in a loop on the window's own thread and handles events between chunks,
 * so menu clicks, a cancel or a close can arrive in the middle of it. For that reason a close
 * during a save or search is only noted in closePending_ and carried out when the work has ended.
 */
#include "ui/hex/diskviewer.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QCloseEvent>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPoint>
#include <QMenu>
#include <QMenuBar>
#include <QThread>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <vector>

#include "disk/disks.h"
#include "disk/sourcepaths.h"
#include "foundation/format.h"
#include "foundation/language.h"
#include "foundation/logger.h"
#include "foundation/unicodestream.h"
#include "foundation/utils.h"
#include "platform/pathdevices.h"
#include "ui/common/pictures.h"
#include "ui/common/spinedit64.h"
#include "ui/hex/diskviewerofsfrm.h"
#include "ui/hex/diskviewersearchfrm.h"
#include "ui/hex/hexeditor.h"
#include "ui/main/progressfrm.h"

namespace vantrel {

namespace {

// The two limits match for blocks of 512 bytes: 2^51 blocks * 2^9 bytes = 2^60 bytes. Larger
// blocks reach the byte limit at a smaller block number, which the block box's handler checks for
// itself.
constexpr int64_t kMaxByteOffset = int64_t(1) << 60;
constexpr int64_t kMaxBlockNumber = int64_t(1) << 51;
// The size aimed at for one read while saving; SaveSelToStream rounds it down to whole blocks, but
// to no less than one block.
constexpr int64_t kSaveChunk = 1048576;

void errorBox(const std::string& text) {
  MessageDlg(translate("gui_Error"), text, TMsgDlgType::mtError, {{mrOk, translate("gui_OK")}});
}

}  // namespace

// ---- the viewer's stream ------------------------------------------------------------

TDiskViewerStream::TDiskViewerStream(TDisk* disk) : disk_(disk) {
  // opened_ keeps the result, so that release() closes the disk only when this stream's own open
  // succeeded. A failed open still leaves disk_ set, and size() goes on answering from it.
  if (disk_) opened_ = disk_->open(false);
}

// After an earlier release() disk_ is already null, so the disk is not closed a second time or
// touched once it has been freed.
TDiskViewerStream::~TDiskViewerStream() { release(); }

// Closing must come before disk_ is forgotten. The shift may stay as it is, because without a disk
// size() is 0, readAt() refuses and setShift() takes no new value.
void TDiskViewerStream::release() {
  if (disk_ && opened_) disk_->close();
  disk_ = nullptr;
  opened_ = false;
  position_ = 0;
}

// A shift of 100 on a disk of 10240 bytes leaves 10140 bytes in the view. The lower limit of 0
// covers a disk that reports less than the shift.
int64_t TDiskViewerStream::size() { return disk_ ? std::max<int64_t>(0, disk_->getSize() - shift_) : 0; }

// Returns the target even when it lies outside the stream, but moves the position only for a
// target from 0 to size(), the end itself included. With position 10, a step of -20 from the
// current place returns -10 and the position stays 10. A sum that overflows gives -1.
int64_t TDiskViewerStream::seek(int64_t offset, TSeekOrigin origin) {
  const int64_t base = origin == TSeekOrigin::soCurrent ? position_ : origin == TSeekOrigin::soEnd ? size() : 0;
  int64_t target = 0;
  if (__builtin_add_overflow(base, offset, &target)) return -1;
  if (target >= 0 && target <= size()) position_ = target;
  return target;
}

bool TDiskViewerStream::readAt(int64_t offset, int64_t count, void* buffer) {
  // Comparing with size() - count avoids the sum offset + count, which could overflow; count is
  // known not to be negative by then. With 1000 bytes, offset 900 and count 200 the test is 900 >
  // 800, so the request is refused whole, not shortened.
  if (!disk_ || offset < 0 || count < 0 || offset > size() - count) return false;
  return count == 0 || disk_->read(offset + shift_, count, buffer);
}

// Shortens the request at the end of the stream, unlike readAt(). A failed disk read returns 0 and
// leaves the position where it was, so a caller cannot tell it from the end by the result alone.
int64_t TDiskViewerStream::read(void* buffer, int64_t count) {
  count = std::min(count, size() - position_);
  if (count <= 0 || !readAt(position_, count, buffer)) return 0;
  position_ += count;
  return count;
}

bool TDiskViewerStream::setShift(int32_t bytes) {
  // The sign is tested before the cast, since a negative number would turn into a huge unsigned
  // one. A refused value leaves the old shift in force.
  if (!disk_ || bytes < 0 || static_cast<uint32_t>(bytes) >= disk_->getBlockSize()) return false;
  shift_ = bytes;
  // A larger shift makes the stream shorter, so a position at the old end would lie past the new
  // one: with 10240 bytes and a shift of 100 it moves back from 10240 to 10140.
  position_ = std::min(position_, size());
  return true;
}

// ---- the window ------------------------------------------------------------------------

TFormDiskViewer::TFormDiskViewer(TFormSearch* search, TFormOfs* ofs, QWidget* parent)
    : QMainWindow(parent), search_(search), ofs_(ofs) {
  LogFmt(TLogLevel::DEBUG, "TFormDiskViewer.FormCreate");
  setObjectName("FormDiskViewer");
  setWindowTitle(qs(translate("diskviewer_caption")));
  resize(1085, 595);
  selectionLabel_ = translate("diskviewer_selection");

  auto* central = new QWidget(this);
  auto* outer = new QVBoxLayout(central);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);
  Panel3 = new QLabel(central);
  Panel3->setObjectName("Panel3");
  Panel3->setFixedHeight(24);
  Panel3->setAlignment(Qt::AlignCenter);
  Panel3->setFrameShape(QFrame::Panel);
  Panel3->setFrameShadow(QFrame::Raised);
  outer->addWidget(Panel3);
  auto* row = new QHBoxLayout();
  row->setSpacing(0);
  outer->addLayout(row, 1);
  grid_ = new THexEditor(central);
  grid_->setObjectName("HexEditor");
  row->addWidget(grid_, 1);
  auto* panel2 = new QWidget(central);
  panel2->setObjectName("Panel2");
  panel2->setFixedWidth(200);
  auto* side = new QVBoxLayout(panel2);
  side->addWidget(new QLabel(qs(translate("diskviewer_byteoffset")), panel2));
  SpinEditCursorOfs = new TSpinEdit64(panel2);
  SpinEditCursorOfs->setObjectName("SpinEditCursorOfs");
  SpinEditCursorOfs->setMaxValue(kMaxByteOffset);
  side->addWidget(SpinEditCursorOfs);
  LabelHexOfs = new QLabel(panel2);
  side->addWidget(LabelHexOfs);
  side->addWidget(new QLabel(qs(translate("diskviewer_blockoffset")), panel2));
  LabelBlkOfsVal = new QLabel(panel2);
  side->addWidget(LabelBlkOfsVal);
  side->addWidget(new QLabel(qs(translate("diskviewer_diskblock")), panel2));
  SpinEditCursorBlk = new TSpinEdit64(panel2);
  SpinEditCursorBlk->setObjectName("SpinEditCursorBlk");
  SpinEditCursorBlk->setMaxValue(kMaxBlockNumber);
  side->addWidget(SpinEditCursorBlk);
  LabelSelInfo = new QLabel(panel2);
  LabelSelInfo->setObjectName("LabelSelInfo");
  LabelSelInfo->setWordWrap(true);
  LabelSelInfo->setMinimumSize(181, 48);
  side->addWidget(LabelSelInfo);
  side->addStretch(1);
  row->addWidget(panel2);
  setCentralWidget(central);

  // The grid reports its own cursor and selection changes here; the labels and boxes follow it
  // without asking it.
  grid_->OnCursorChange = [this](THexEditor*, int64_t offset) { updateCursorInfo(offset); };
  grid_->OnSelectionChange = [this](THexEditor*, int64_t start, int64_t end) { selectionLabel(start, end); };
  grid_->setSearchPos(0);
  grid_->searchBlockOfs = -1;
  // updating_ is set while updateCursorInfo fills the boxes. Without the test, showing a cursor
  // position would count as typing one, and setCursorOffset would drop the selection.
  connect(SpinEditCursorOfs, &TSpinEdit64::valueChanged, this, [this](qint64 v) {
    if (!updating_) setCursorOffset(true, v);
  });
  connect(SpinEditCursorBlk, &TSpinEdit64::valueChanged, this, [this](qint64 v) {
    if (updating_ || !disk_) return;
    const int32_t shift = disk_->getBlockShift();
    // The test comes before the left shift, so the byte offset stays within kMaxByteOffset and
    // cannot overflow. With a block shift of 12 the highest number let through is 2^48, well below
    // the box's own maximum of 2^51.
    if (v > (kMaxByteOffset >> shift)) return;
    setCursorOffset(true, v << shift);
  });
  // Key presses go to the widget that has the focus, which may be the line edit inside the box, so
  // the filter for pasting is installed on both.
  for (TSpinEdit64* edit : {SpinEditCursorOfs, SpinEditCursorBlk}) {
    edit->installEventFilter(this);
    if (auto* line = edit->findChild<QLineEdit*>()) line->installEventFilter(this);
  }
  // The grid must exist by now, because the menus connect to its context menu request.
  createMenus();

  if (search_) {
    search_->setViewer(this);
    search_->setOfsForm(ofs_);
    // Carries out a close that closeEvent had to put off because the search was still running.
    search_->onSearchEnded = [this] {
      if (closePending_) finishClose();
    };
  }
  if (ofs_) {
    ofs_->setViewer(this);
    ofs_->setSearchForm(search_);
  }
}

// The search and offset-list windows may outlive this one, so every pointer and callback leading
// back here is cleared. Their editor is cleared only when it is this window's grid, as it may
// belong to another one. The grid lets go of the stream before the stream is destroyed, since it
// holds a plain pointer to it.
TFormDiskViewer::~TFormDiskViewer() {
  LogFmt(TLogLevel::DEBUG, "TFormDiskViewer.FormDestroy");
  grid_->StopSearch = true;
  saveState = 2;
  if (search_) {
    if (search_->hexEditor() == grid_) search_->setHexEditor(nullptr);
    search_->onSearchEnded = nullptr;
    search_->setViewer(nullptr);
  }
  if (ofs_) {
    if (ofs_->hexEditor() == grid_) ofs_->setHexEditor(nullptr);
    ofs_->setViewer(nullptr);
  }
  grid_->setStream(nullptr);
  stream_.reset();
}

void TFormDiskViewer::createMenus() {
  // Makes an action that calls the given member function on this window. The caller still has to
  // add it to a menu; an empty key sequence leaves it without a shortcut.
  auto action = [this](const char* key, const char* name, QKeySequence keys, void (TFormDiskViewer::*slot)()) {
    auto* a = new QAction(qs(translate(key)), this);
    a->setObjectName(name);
    if (!keys.isEmpty()) a->setShortcut(keys);
    connect(a, &QAction::triggered, this, [this, slot] { (this->*slot)(); });
    return a;
  };
  QMenu* searchMenu = menuBar()->addMenu(qs(translate("diskviewer_menu_search")));
  searchMenu->addAction(action("diskviewer_menu_settings", "MenuItemSettings", QKeySequence(Qt::CTRL | Qt::Key_F),
                               &TFormDiskViewer::MenuItemSettingsClick));
  searchMenu->addAction(action("diskviewer_menu_results", "MenuItemResults", QKeySequence(Qt::CTRL | Qt::Key_R),
                               &TFormDiskViewer::MenuItemResultsClick));
  QMenu* edit = menuBar()->addMenu(qs(translate("diskviewer_menu_edit")));
  edit->addAction(action("diskviewer_menu_setSelStart", "MenuItemSetSelStart", QKeySequence(Qt::ALT | Qt::Key_1),
                         &TFormDiskViewer::PMenuItemSelStartClick));
  edit->addAction(action("diskviewer_menu_setSelEnd", "MenuItemSetSelEnd", QKeySequence(Qt::ALT | Qt::Key_2),
                         &TFormDiskViewer::PMenuItemSelEndClick));
  edit->addAction(action("diskviewer_menu_selectAll", "MenuItemSelectAll", QKeySequence(Qt::CTRL | Qt::Key_A),
                         &TFormDiskViewer::PMenuItemSelAllClick));
  edit->addAction(action("diskviewer_menu_dumpSelToLog", "MenuItemDumpSelToLog", QKeySequence(Qt::CTRL | Qt::Key_L),
                         &TFormDiskViewer::PMenuItemDumpToLogClick));
  edit->addAction(action("diskviewer_menu_dumpSelToClipBrd", "MenuItemDumpSelToClipbrd",
                         QKeySequence(Qt::CTRL | Qt::Key_C), &TFormDiskViewer::PMenuItemDumpToClipBrdClick));
  edit->addAction(action("diskviewer_menu_copySelToFile", "MenuItemCopySelToFile", QKeySequence(Qt::CTRL | Qt::Key_S),
                         &TFormDiskViewer::PMenuItemSaveSelToFileClick));
  QMenu* view = menuBar()->addMenu(tr("&View"));
  QAction* diff = view->addAction("&Show differences with external file");
  diff->setObjectName("MenuItemFileDiff");
  connect(diff, &QAction::triggered, this, [this] { MenuItemFileDiffClick(); });

  // The pop-up repeats the edit commands; their shortcuts live in the main
  // menu (two window actions on one key would disable both), so the pop-up's
  // copies only show the keys. Its own commands are window actions too.
  PopupMenu1 = new QMenu(this);
  // Adding the action to the window as well makes its key work while the pop-up is closed.
  auto own = [&](const char* key, const char* name, QKeySequence keys, void (TFormDiskViewer::*slot)()) {
    QAction* a = action(key, name, keys, slot);
    addAction(a);
    PopupMenu1->addAction(a);
  };
  // The action is made without a key and gets it afterwards together with the narrow context,
  // which ties the key to the widget holding the action, not to the whole window.
  auto shown = [&](const char* key, const char* name, QKeySequence keys, void (TFormDiskViewer::*slot)()) {
    QAction* a = action(key, name, QKeySequence(), slot);
    a->setShortcut(keys);
    a->setShortcutContext(Qt::WidgetShortcut);
    PopupMenu1->addAction(a);
  };
  own("diskviewer_popup_setsearchstart", "PMenuItemSetSearchStart", QKeySequence(Qt::CTRL | Qt::Key_T),
      &TFormDiskViewer::PMenuItemSetSearchStartClick);
  own("diskviewer_popup_search", "PMenuItemSearch", QKeySequence(Qt::Key_F3), &TFormDiskViewer::PMenuItemSearchClick);
  PopupMenu1->addSeparator();
  shown("diskviewer_popup_setselstart", "PMenuItemSelStart", QKeySequence(Qt::ALT | Qt::Key_1),
        &TFormDiskViewer::PMenuItemSelStartClick);
  shown("diskviewer_popup_setselend", "PMenuItemSelEnd", QKeySequence(Qt::ALT | Qt::Key_2),
        &TFormDiskViewer::PMenuItemSelEndClick);
  shown("diskviewer_popup_selall", "PMenuItemSelAll", QKeySequence(Qt::CTRL | Qt::Key_A),
        &TFormDiskViewer::PMenuItemSelAllClick);
  own("diskviewer_popup_addofs", "PMenuItemAddOfs", QKeySequence(Qt::CTRL | Qt::Key_O),
      &TFormDiskViewer::PMenuItemAddOfsClick);
  PopupMenu1->addSeparator();
  shown("diskviewer_popup_dumptolog", "PMenuItemDumpToLog", QKeySequence(Qt::CTRL | Qt::Key_L),
        &TFormDiskViewer::PMenuItemDumpToLogClick);
  shown("diskviewer_popup_dumpToClipbrd", "PMenuItemDumpToClipBrd", QKeySequence(Qt::CTRL | Qt::Key_C),
        &TFormDiskViewer::PMenuItemDumpToClipBrdClick);
  shown("diskviewer_popup_saveSelAsBinToFile", "PMenuItemSaveSelToFile", QKeySequence(Qt::CTRL | Qt::Key_S),
        &TFormDiskViewer::PMenuItemSaveSelToFileClick);
  PopupMenu1->addSeparator();
  own("diskviewer_popup_setdiskofs", "PMenuItemSetDiskOfs", QKeySequence(), &TFormDiskViewer::PMenuItemSetDiskOfsClick);
  own("diskviewer_popup_resetdiskofs", "PMenuItemResetDiskOfs", QKeySequence(),
      &TFormDiskViewer::PMenuItemResetDiskOfsClick);
  // With this policy Qt sends a signal with the click's position in place of opening a menu.
  // popup() wants screen coordinates and returns at once, without waiting for a choice.
  grid_->setContextMenuPolicy(Qt::CustomContextMenu);
  connect(grid_, &QWidget::customContextMenuRequested, this,
          [this](const QPoint& p) { PopupMenu1->popup(grid_->mapToGlobal(p)); });
}

std::string TFormDiskViewer::diskDescription() const { return Panel3->text().toStdString(); }

void TFormDiskViewer::ShowDisk(TDisk* disk) {
  LogFmt(TLogLevel::INFO, "TFormDiskViewer.ShowDisk: %s", disk ? disk->getName() : std::string());
  // A visible window may have a save or search using its stream, which would be replaced further
  // down; the window has to be closed before it can show another disk.
  if (isVisible()) {
    LogFmt(TLogLevel::INFO, "TFormDiskViewer.ShowDisk: second window instance is not allowed! Exiting.");
    return;
  }
  if (!disk) return;
  disk_ = disk;
  const int64_t size = disk->getSize();
  Panel3->setText(qs(disk->getName() + " / " + FormatSize(size) + " / " + std::to_string(size) + " Bytes"));
  stream_ = std::make_unique<TDiskViewerStream>(disk);
  // The grid gets a plain pointer, stream_ stays the owner. Whoever resets stream_ must first give
  // the grid a null stream.
  grid_->setStream(stream_.get());
  grid_->setBlockSize(static_cast<int32_t>(disk->getBlockSize()));
  if (ofs_) {
    ofs_->diskDescription = diskDescription();
    ofs_->setHexEditor(grid_);
  }
  // An editor the search window already has is kept, but its start offset goes back to 0 in either
  // case.
  if (search_) {
    if (!search_->hexEditor()) search_->setHexEditor(grid_);
    search_->setSearchOfs(0);
  }
  grid_->setSearchPos(0);
  // Needs disk_ to be set already: without a disk the call returns at once and the labels would
  // keep old values.
  updateCursorInfo(grid_->CursorOffset());
  // Centred on the window it was opened from.
  if (QWidget* from = QApplication::activeWindow(); from && from != this)
    move(from->frameGeometry().center() - QPoint(width() / 2, height() / 2));
  show();
  grid_->setFocus();
}

void TFormDiskViewer::releaseDisk() {
  if (!disk_) return;
  LogFmt(TLogLevel::INFO, "TFormDiskViewer.releaseDisk: %s", disk_->getName());
  // A search or save further up this thread's stack keeps the stream until
  // it ends at its next chunk: emptied now, it reads nothing of the freed disk.
  if (stream_) stream_->release();
  // Cleared before close(), because the disk is about to be freed and events handled during the
  // close may still reach updateCursorInfo, which then does nothing.
  disk_ = nullptr;
  close();
}

// A paused save counts as busy too, since saving_ stays true until SaveSelToStream has returned.
bool TFormDiskViewer::busy() const { return saving_ || (search_ && search_->searchState() == 1); }

void TFormDiskViewer::closeEvent(QCloseEvent* e) {
  LogFmt(TLogLevel::INFO, "TFormDiskViewer.FormClose");
  // The requests to stop are made first and busy() is asked afterwards, so work that is still on
  // the stack has its order to end before the close is put off.
  grid_->StopSearch = true;
  if (search_ && search_->searchState() == 1) search_->setSearchState(0);
  // The value 2 ends the copy loop and also the waiting loop of a paused save, which would
  // otherwise hold up the close until someone resumed it.
  if (saving_) saveState = 2;
  if (busy()) {
    // The save or search runs further up this thread's stack and still reads
    // the stream: it ends at its next chunk, then the window closes.
    closePending_ = true;
    e->ignore();
    return;
  }
  finishClose();
  e->accept();
}

// Reached directly from closeEvent, or later when a save or search has ended. The flag is cleared
// first so that the end of other work does not close again. The grid lets go of the stream before
// it is destroyed, and the window is hidden here because a close that was put off had its event
// ignored.
void TFormDiskViewer::finishClose() {
  closePending_ = false;
  if (search_) search_->hide();
  if (ofs_) ofs_->hide();
  grid_->setStream(nullptr);
  stream_.reset();
  disk_ = nullptr;
  if (isVisible()) hide();
}

bool TFormDiskViewer::eventFilter(QObject* watched, QEvent* e) {
  if (e->type() == QEvent::KeyPress) {
    auto* k = static_cast<QKeyEvent*>(e);
    if (k->key() == Qt::Key_V && (k->modifiers() & Qt::ControlModifier)) {
      TSpinEdit64* edit = nullptr;
      // The event may come from the box or from the line edit inside it, whose parent is the box.
      for (TSpinEdit64* s : {SpinEditCursorOfs, SpinEditCursorBlk})
        if (watched == s || watched->parent() == s) edit = s;
      if (edit) {
        int64_t v = 0;
        const QString text = QApplication::clipboard()->text().trimmed();
        bool ok = false;
        // The whole trimmed text must be a decimal number: "4096" with blanks around it is taken,
        // "0x1000" is not, and the box then keeps its value. The key press is swallowed in both
        // cases, so the line edit does not paste the text itself.
        v = text.toLongLong(&ok);
        if (ok) edit->setValue(v);
        return true;
      }
    }
  }
  return QMainWindow::eventFilter(watched, e);
}

// ---- cursor and selection ----------------------------------------------------------

void TFormDiskViewer::updateCursorInfo(int64_t offset) {
  // offset counts in the view, with any shift already taken off. With a block mask of 511 and a
  // block shift of 9, offset 1000 shows as 0x3e8h, byte 488 of block 1.
  if (!disk_) return;
  updating_ = true;
  SpinEditCursorOfs->setValue(offset);
  LabelHexOfs->setText(qs(Format("0x%xh", offset)));
  LabelBlkOfsVal->setText(QString::number(offset & static_cast<int64_t>(disk_->getBlockMask())));
  // Worked out from the value the byte box holds, so both boxes agree even if the box limited the
  // offset.
  SpinEditCursorBlk->setValue(SpinEditCursorOfs->Value() >> disk_->getBlockShift());
  updating_ = false;
}

void TFormDiskViewer::setCursorOffset(bool goTo, int64_t offset) {
  updateCursorInfo(offset);
  // updateCursorInfo has cleared the flag on its way out, so it is set again for the selection
  // changes.
  updating_ = true;
  grid_->setSelStart(offset);
  // An end of -1 means that only a start is set; dumping, saving and the label take this as the
  // single byte at the start.
  grid_->setSelEnd(-1);
  updating_ = false;
  if (goTo) grid_->gotoOffset(offset);
}

void TFormDiskViewer::selectionLabel(int64_t start, int64_t end) {
  if (start >= 0 && end == -1) end = start;
  // Both ends belong to the selection and may come in either order: 200 to 100 is 101 bytes.
  const int64_t n = std::abs(end - start) + 1;
  LabelSelInfo->setText(qs(selectionLabel_ + Format("\n %d => %d\n%d byte(s) / %s", start, end, n, FormatSize(n))));
}

void TFormDiskViewer::PMenuItemSelStartClick() {
  LogFmt(TLogLevel::INFO, "TFormDiskViewer.PMenuItemSelStartClick");
  grid_->SelectActive = true;
  grid_->setSelStart(grid_->CursorOffset());
  // Kept apart from the grid's own start, because typing an offset to reach the end makes
  // setCursorOffset move that start.
  rememberedSelStart_ = grid_->CursorOffset();
  grid_->viewport()->update();
}

void TFormDiskViewer::PMenuItemSelEndClick() {
  LogFmt(TLogLevel::INFO, "TFormDiskViewer.PMenuItemSelEndClick");
  grid_->setSelEnd(grid_->CursorOffset());
  // Puts back the remembered start. Marking 512, typing 1023 and choosing this command gives 512
  // to 1023, which is 512 bytes. If no start was ever marked, the selection begins at 0.
  grid_->setSelStart(rememberedSelStart_);
  grid_->SelectActive = false;
  grid_->viewport()->update();
}

void TFormDiskViewer::PMenuItemSelAllClick() {
  LogFmt(TLogLevel::INFO, "TFormDiskViewer.PMenuItemSelAllClick");
  if (!stream_) return;
  grid_->SelectActive = true;
  grid_->setSelStart(0);
  // The end is the last selected byte, not the one after it, hence size() - 1.
  grid_->setSelEnd(stream_->size() - 1);
  grid_->viewport()->update();
  grid_->SelectActive = false;
}

// ---- dumps -----------------------------------------------------------------------------

std::string TFormDiskViewer::getSelectionDump() {
  // Without a selection the text is empty and no message appears; both dump commands then leave
  // log and clipboard as they are.
  if (grid_->SelStart() < 0) return {};
  // A selection with only its start is the one byte there, as its label shows it.
  if (grid_->SelEnd() < 0) grid_->setSelEnd(grid_->SelStart());
  const int64_t start = grid_->SelStart(), end = grid_->SelEnd();
  const int64_t n = std::abs(start - end) + 1;
  // Tested before getText() is called, so that a huge selection is refused without building its
  // text.
  if (n > THexEditor::kMaxTextBytes) {
    errorBox(translateFmt("diskviewer_dumpSelToLarge", FormatSize(THexEditor::kMaxTextBytes)));
    return {};
  }
  return Format("\r\nHexdump of \"%s\", selection area=%d to %d (%d bytes / %s)\r\n", diskDescription(), start, end, n,
                FormatSize(n)) +
         grid_->getText(false);
}

void TFormDiskViewer::PMenuItemDumpToLogClick() {
  LogFmt(TLogLevel::INFO, "TFormDiskViewer.PMenuItemDumpToLogClick");
  const std::string text = getSelectionDump();
  if (!text.empty()) LogText(TLogLevel::REPORT, text);
}

void TFormDiskViewer::PMenuItemDumpToClipBrdClick() {
  LogFmt(TLogLevel::INFO, "TFormDiskViewer.PMenuItemDumpToClipBrdClick");
  const std::string text = getSelectionDump();
  if (!text.empty()) QApplication::clipboard()->setText(qs(text));
}

// ---- saving ----------------------------------------------------------------------------

bool TFormDiskViewer::SaveSelToStream(TStream& destination) {
  // Clears a pause or cancel left over from an earlier save.
  saveState = 0;
  if (!stream_ || !disk_ || grid_->SelStart() < 0) return false;
  // A selection with only its start saves the one byte there.
  const int64_t selEnd = grid_->SelEnd() < 0 ? grid_->SelStart() : grid_->SelEnd();
  // From here start is the lower end, whichever way the selection was made. The upper end is cut
  // to the last byte of the stream; an empty stream gives -1 there, so n is not positive and the
  // save is refused.
  const int64_t start = std::min(grid_->SelStart(), selEnd);
  const int64_t end = std::min(std::max(grid_->SelStart(), selEnd), stream_->size() - 1);
  const int64_t n = end - start + 1;
  LogFmt(TLogLevel::INFO, "TFormDiskViewer.SaveSelToStream: startOfs=%d, endOfs=%d, %d bytes", start, end, n);
  if (n <= 0) return false;
  const int64_t blockSize = disk_->getBlockSize();
  // Whole blocks only: 512-byte blocks give 2048 * 512 = 1048576 bytes, blocks of 2352 bytes give
  // 445 * 2352 = 1046640. A block larger than kSaveChunk is read one at a time. The block size
  // must not be 0.
  const int64_t chunk = std::max<int64_t>(1, kSaveChunk / blockSize) * blockSize;
  std::vector<uint8_t> buffer(static_cast<size_t>(chunk));
  int64_t remaining = n;
  int64_t position = start;
  // Counted in the view's blocks, as readAt() adds the shift itself. With 512-byte blocks, 2000
  // bytes from offset 1000 start at 488 inside the block, so the first part is 24 bytes up to 1024
  // and the other 1976 follow in one chunk.
  int64_t inBlock = start % blockSize;
  // The menu command sets saving_ before calling this and needs it to stay true afterwards; a
  // direct call gets its false back.
  const bool wasSaving = saving_;
  saving_ = true;
  try {
    while (remaining > 0) {
      if (saveState == 1) {
        // Handling events here is what lets Resume, Cancel or a close change saveState at all; the
        // short sleep keeps a paused save from using up the processor.
        while (saveState == 1) {
          QApplication::processEvents(QEventLoop::AllEvents, 50);
          QThread::msleep(10);
        }
        if (saveState != 2) saveState = 0;
      }
      // closePending_ is tested as well, because a close that arrived just before this method set
      // saveState to 0 would otherwise go unnoticed.
      if (saveState == 2 || closePending_) break;
      // The first part of a selection that starts inside a block reaches to
      // that block's end; after it every chunk starts on a block.
      const int64_t part = inBlock == 0 ? std::min(remaining, chunk) : std::min(blockSize - inBlock, remaining);
      if (!stream_->readAt(position, part, buffer.data())) {
        const int64_t first = position / blockSize;
        const std::string text = Format("Fatal error occured while trying to read blocks %d to %d", first,
                                        first + (inBlock + part + blockSize - 1) / blockSize);
        LogText(TLogLevel::ERROR, text);
        errorBox(text);
        break;
      }
      // A short write is a failure too. remaining is not lowered before the break, so the result
      // becomes false.
      if (destination.write(buffer.data(), part) != part) {
        const std::string text =
            Format("Fatal error occured while trying to write at stream position %d", destination.position());
        LogText(TLogLevel::ERROR, text);
        errorBox(text);
        break;
      }
      position += part;
      remaining -= part;
      inBlock = 0;
      // The callback may handle events, so pause, cancel and close can arrive in it; they take
      // effect at the top of the next round. After the last part there is no next round and the
      // save counts as complete.
      if (onSaveSelProgress) onSaveSelProgress(n, n - remaining);
    }
  } catch (const std::exception& e) {
    LogFmt(TLogLevel::ERROR, "Exception: %s at blk=%d, totalBytesRemaining=%d", std::string(e.what()),
           position / blockSize, remaining);
    // An exception from the callback after the last part finds remaining at 0; raising it to 1
    // keeps that from being reported as success.
    remaining = std::max<int64_t>(remaining, 1);
  }
  saving_ = wasSaving;
  const bool ok = remaining <= 0;
  LogFmt(TLogLevel::INFO, "TFormDiskViewer.SaveSelToStream: stopped with %d bytes remaining, result=%d", remaining,
         ok ? 1 : 0);
  return ok;
}

void TFormDiskViewer::PMenuItemSaveSelToFileClick() {
  LogFmt(TLogLevel::INFO, "TFormDiskViewer.PMenuItemSaveSelToFileClick");
  // The menus still react while a save handles events, so saving_ keeps a second save from
  // starting inside the first.
  if (!stream_ || saving_ || grid_->SelStart() < 0) return;
  const std::string proposed = MakeSafeFileName(diskDescription(), false) +
                               Format("_offset_%d_to_%d.img", grid_->SelStart(), grid_->SelEnd());
  std::string fileName;
  if (saveFileDialog) {
    fileName = saveFileDialog(proposed);
  } else {
    fileName = QFileDialog::getSaveFileName(this, QString(), qs(proposed), "*.img").toStdString();
    // Looks for a dot after the last slash only: "/data.d/dump" becomes "/data.d/dump.img", while
    // "/data/a.bin" stays. Without a slash rfind gives npos, and adding 1 wraps to 0, so the whole
    // name is searched.
    if (!fileName.empty() && fileName.find('.', fileName.rfind('/') + 1) == std::string::npos) fileName += ".img";
  }
  if (fileName.empty()) return;
  LogFmt(TLogLevel::INFO, "savedialog1.filename=%s", fileName);
  // A file on the viewed disk (or the viewed image itself) would overwrite
  // the very data being looked at.
  std::vector<std::string> sources;
  CollectDiskSourcePaths(disk_, sources);
  const TSaveGuard guard = SourceSaveGuard(sources);
  // The folder is kept with its closing slash, "/mnt/x/" for "/mnt/x/a.img"; a bare name means the
  // current folder. The check has to come before the file is created below, as creating it would
  // already write to that place.
  const std::string folder = fileName.rfind('/') == std::string::npos ? "." : fileName.substr(0, fileName.rfind('/') + 1);
  if (!guard.empty() && (!PathAvoidsSource(folder, guard) || !PathAvoidsSource(fileName, guard))) {
    LogFmt(TLogLevel::WARNING, "TFormDiskViewer.PMenuItemSaveSelToFileClick: %s lies on the viewed disk", fileName);
    MessageDlg(translate("gui_Information"), translate("other_cannotsavetovolume"), TMsgDlgType::mtInformation,
               {{mrOk, translate("gui_OK")}});
    return;
  }
  std::unique_ptr<TFileStreamUNC> file;
  // A failure here returns before saving_ is set or the progress window is shown, so there is
  // nothing to undo.
  try {
    file = std::make_unique<TFileStreamUNC>(fileName, fmCreate);
  } catch (const std::exception& e) {
    const std::string text = translateFmt("diskviewer_fileCreationError", fileName);
    errorBox(text);
    LogText(TLogLevel::ERROR, std::string(e.what()) + ": " + text);
    return;
  }
  // From here on a close of the window cancels the save and waits for it.
  saving_ = true;
  // Made at the first save and used again for later ones; as its parent, this window deletes it.
  if (!progress_) progress_ = new TProgressForm(this);
  progress_->setWindowTitle(qs(translate("gui_progress")));
  progress_->setOperationText(translate("gui_pleasewait"));
  // The three buttons only set saveState; the copy loop reads it between chunks and does the
  // stopping or waiting.
  progress_->OnCancel = [this] { saveState = 2; };
  progress_->OnPause = [this] { saveState = 1; };
  progress_->OnResume = [this] { saveState = 0; };
  progress_->setProgress(0);
  progress_->show();
  QApplication::processEvents();
  onSaveSelProgress = [this](int64_t total, int64_t done) {
    // Rounded to the nearest whole percent: 1048576 of 3145728 bytes is 33.3, shown as 33. The
    // test of total avoids a division by zero.
    const int64_t percent = total > 0 ? std::llround(static_cast<double>(done) * 100.0 / static_cast<double>(total)) : 0;
    if (progress_) {
      progress_->setProgress(static_cast<double>(percent));
      progress_->addLogLine(static_cast<int32_t>(TLogLevel::INFO), "SaveSelProgress: " + std::to_string(percent) + " %");
    }
    QApplication::processEvents();
  };
  const bool ok = SaveSelToStream(*file);
  saving_ = false;
  // Removed so that a later direct call of SaveSelToStream does not drive this progress window.
  onSaveSelProgress = nullptr;
  // The file is closed before the result is announced, so it is no longer held open when the user
  // reads the message.
  file.reset();
  progress_->Close();
  progress_->hide();
  if (ok) {
    MessageDlg(translate("gui_Information"), translate("other_operationsuccess"), TMsgDlgType::mtInformation,
               {{mrOk, translate("gui_OK")}});
  } else {
    errorBox(translateFmt("other_operationerror", 10));
  }
  LogFmt(TLogLevel::INFO, "TFormDiskViewer.PMenuItemSaveSelToFileClick: Done");
  // Comes last, because closeEvent left the stream and the disk in place for this save and
  // finishClose takes them away.
  if (closePending_) finishClose();
}

// ---- other commands --------------------------------------------------------------------

void TFormDiskViewer::PMenuItemAddOfsClick() {
  LogFmt(TLogLevel::INFO, "TFormDiskViewer.PMenuItemAddOfsClick");
  LogFmt(TLogLevel::INFO, "TFormDiskViewer.PMenuItemAddOfsClick: adding offset manually: %d", grid_->CursorOffset());
  if (!ofs_) return;
  ofs_->addEntry(grid_->CursorOffset(), 1);
  ofs_->updateCountLabel();
}

void TFormDiskViewer::MenuItemSettingsClick() {
  LogFmt(TLogLevel::INFO, "TFormDiskViewer.MenuItemSettingsClick");
  if (!search_) return;
  // Takes this window's grid only when the search window has no editor yet; the offset list below
  // is treated the same way.
  if (!search_->hexEditor()) search_->setHexEditor(grid_);
  search_->show();
  search_->raise();
  search_->activateWindow();
  search_->EditSearch->setFocus();
}

void TFormDiskViewer::MenuItemResultsClick() {
  LogFmt(TLogLevel::INFO, "TFormDiskViewer.MenuItemResultsClick");
  if (!ofs_) return;
  if (!ofs_->hexEditor()) ofs_->setHexEditor(grid_);
  ofs_->show();
  ofs_->raise();
}

void TFormDiskViewer::PMenuItemSearchClick() {
  LogFmt(TLogLevel::INFO, "TFormDiskViewer.PMenuItemSearchClick");
  // Runs the search window's own button handler, so F3 searches with whatever is set there, even
  // while that window is hidden.
  if (search_) search_->ButtonSearchClick();
}

void TFormDiskViewer::PMenuItemSetSearchStartClick() {
  LogFmt(TLogLevel::INFO, "TFormDiskViewer.PMenuItemSetSearchStartClick");
  if (!search_) return;
  search_->setSearchOfs(grid_->CursorOffset());
  LogFmt(TLogLevel::INFO, "formSearch.SearchOfs=%d", search_->SearchOfs());
}

void TFormDiskViewer::PMenuItemSetDiskOfsClick() {
  LogFmt(TLogLevel::INFO, "TFormDiskViewer.PMenuItemSetDiskOfsClick");
  if (!stream_ || !disk_) return;
  // The byte under the cursor becomes the first byte of its block, in this view only.
  const int64_t blockSize = disk_->getBlockSize();
  // The cursor counts in the shifted view, so the present shift is added to get the place on the
  // disk. In 512-byte blocks, cursor 1000 without a shift gives a new shift of 488. A second call
  // at cursor 520 starts from 520 + 488 = 1008 and gives 496, not 8.
  const int64_t onDisk = grid_->CursorOffset() + stream_->shift();
  const auto ofs = static_cast<int32_t>(onDisk % blockSize);
  LogFmt(TLogLevel::INFO, "Setting physical block ofs=%d", ofs);
  stream_->setShift(ofs);
  // The same stream is handed over again, because its length and the place of its bytes have
  // changed under the grid.
  grid_->setStream(stream_.get());
  // The same byte in the new view, now at a block start: 1000 - 488 = 512. Start and end are both
  // set to it, so that one byte is selected.
  const int64_t here = onDisk - ofs;
  grid_->gotoOffset(here);
  grid_->setSelStart(here);
  grid_->setSelEnd(here);
}

void TFormDiskViewer::PMenuItemResetDiskOfsClick() {
  LogFmt(TLogLevel::INFO, "TFormDiskViewer.MenuItemResetDiskOfsClick");
  if (!stream_) return;
  // Offsets in the view are disk offsets again from here on. The old cursor would now point to
  // another byte, so cursor and selection go back to 0.
  stream_->setShift(0);
  grid_->setStream(stream_.get());
  grid_->setSelStart(0);
  grid_->setSelEnd(0);
  grid_->gotoOffset(0);
}

void TFormDiskViewer::MenuItemFileDiffClick() {
  LogFmt(TLogLevel::INFO, "TFormDiskViewer.MenuItemFileDiffClick");
  std::string name;
  if (openFileDialog) {
    name = openFileDialog();
  } else {
    // Any file: "*.*" would hide the names without a dot (images written by dd).
    name = QFileDialog::getOpenFileName(this, qs(translate("diskviewer_openDiffFileDlgTitle")), QString(), "*")
               .toStdString();
  }
  // An empty name means the dialog was cancelled; the name chosen before is kept.
  if (name.empty()) return;
  LogText(TLogLevel::INFO, "Diff file: " + name);
  diffFileName = name;
}

}  // namespace vantrel
