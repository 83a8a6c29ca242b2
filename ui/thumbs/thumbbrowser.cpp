/*
 * Draws a scrollable grid of thumbnails whose pictures are made on a worker thread. Painting looks
 * up the visible items; one without a picture becomes a request, which the collector answers
 * through OnRequestBitmap, stores, and follows with a repaint posted to the GUI thread. A new item
 * count takes the same route: setThumbCount leaves it with the collector, which empties the store
 * and then posts applyCount. The picture store is guarded by thumbLock_ and the request list by
 * requestLock_, and where both are needed thumbLock_ is taken first. Layout, selection and rubber
 * band belong to the GUI thread, and hit tests rely on the geometry of the last paint.
 */
#include "ui/thumbs/thumbbrowser.h"

#include <QApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QStyle>
#include <QStyleOptionButton>
#include <QWheelEvent>

#include <algorithm>
#include <chrono>
#include <cmath>

#include "foundation/logger.h"
#include "ui/common/pictures.h"
#include "ui/thumbs/thumbmaker.h"

namespace vantrel {

namespace {

// Division rounded to the nearest integer, halves to even.
int roundDiv(double a, double b) { return static_cast<int>(std::nearbyint(a / b)); }

// The band is stored as an anchor plus a signed size, so dragging left or up gives a negative
// width or height. Left 50 and width -20 become the points 30 and 50. QRect counts both corner
// points, so the result is 21 wide and a band of size zero still covers one pixel.
QRect normalised(const QRect& r) {
  return QRect(QPoint(std::min(r.left(), r.left() + r.width()), std::min(r.top(), r.top() + r.height())),
               QPoint(std::max(r.left(), r.left() + r.width()), std::max(r.top(), r.top() + r.height())));
}

// Edges are half open: a band starting at x 100 does not touch a cell that covers 0 to 100,
// because 100 < 100 fails.
bool overlap(const QRect& a, const QRect& b) {
  return a.x() < b.x() + b.width() && b.x() < a.x() + a.width() && a.y() < b.y() + b.height() &&
         b.y() < a.y() + a.height();
}

// A check box of the style in one of its three states, as a picture.
QImage checkboxPicture(QWidget* widget, int32_t state) {
  QStyleOptionButton option;
  option.initFrom(widget);
  const int w = widget->style()->pixelMetric(QStyle::PM_IndicatorWidth, &option, widget);
  const int h = widget->style()->pixelMetric(QStyle::PM_IndicatorHeight, &option, widget);
  option.rect = QRect(0, 0, w, h);
  // Set after initFrom, which fills in the widget's own state; the picture must show the asked
  // state whatever the widget's is at that moment.
  option.state = QStyle::State_Enabled |
                 (state == 1 ? QStyle::State_On : state == 2 ? QStyle::State_NoChange : QStyle::State_Off);
  QImage picture(w, h, QImage::Format_ARGB32_Premultiplied);
  // A new QImage has undefined pixels, and the style may leave parts of the indicator's rectangle
  // unpainted.
  picture.fill(Qt::transparent);
  QPainter p(&picture);
  widget->style()->drawPrimitive(QStyle::PE_IndicatorCheckBox, &option, &p, widget);
  return picture;
}

}  // namespace

// ---- collector thread ----------------------------------------------------------------------------

TThumbCollectorThread::TThumbCollectorThread(TThumbBrowser* owner) : owner_(owner) {
  LogFmt(TLogLevel::INFO, "TThumbCollectorThread.create");
  // -1 stands for no count waiting; 0 is a real count that empties the list.
  setPendingCount(-1);
}

// Kept apart from the constructor so that the owner can store its pointer to this object before
// the loop runs. A second call while the thread is joinable does nothing.
void TThumbCollectorThread::start() {
  if (!thread_.joinable()) thread_ = std::thread([this] { execute(); });
}

// The join has to come before the std::thread member goes, since destroying a joinable one ends
// the program. The wake is for a loop asleep in waitForWork.
TThumbCollectorThread::~TThumbCollectorThread() {
  terminate();
  wake();
  waitFor();
}

void TThumbCollectorThread::setPendingCount(int32_t n) {
  std::lock_guard lock(pendingLock_);
  pendingCount_ = n;
}

// The flag stays set until clearWake, so a wake that arrives while the thread is busy is still
// seen at its next wait. Notifying after the lock is released spares the woken thread from
// blocking on it.
void TThumbCollectorThread::wake() {
  {
    std::lock_guard lock(wakeLock_);
    wakeSet_ = true;
  }
  wakeSignal_.notify_all();
}

void TThumbCollectorThread::clearWake() {
  std::lock_guard lock(wakeLock_);
  wakeSet_ = false;
}

// A count set after the loop last looked is work too: the browser's request
// list may have cleared the wake signal in between, so waiting on the signal
// alone would sleep on it until something else woke the thread.
void TThumbCollectorThread::waitForWork() {
  std::unique_lock lock(wakeLock_);
  // pendingLock_ is taken here inside wakeLock_. Code holding pendingLock_ must therefore not call
  // wake or clearWake, or the two threads could deadlock; setThumbCount calls setPendingCount and
  // wake one after the other for this.
  wakeSignal_.wait(lock, [this] {
    if (wakeSet_) return true;
    std::lock_guard pending(pendingLock_);
    return pendingCount_ != -1;
  });
}

void TThumbCollectorThread::waitFor() {
  if (thread_.joinable()) thread_.join();
}

// The inner loop looks for work and the outer one serves a single request per round. A waiting
// count is handled before requests, since it makes the listed ones void. Store reset and picture
// storing both happen on this thread, so a picture made for the old list can never land in the new
// one.
void TThumbCollectorThread::execute() {
  done_ = false;
  bool busy = false;
  TThumbBrowser* owner = owner_;
  LogFmt(TLogLevel::INFO, "TThumbCollector executing");
  try {
    while (!terminated_) {
      int32_t c = -1;
      for (;;) {
        int32_t n;
        {
          // Taken and cleared in one step: a count set in between is never lost.
          std::lock_guard lock(pendingLock_);
          n = pendingCount_;
          pendingCount_ = -1;
        }
        if (n != -1) {
          owner->resetItems(n);
          // Runs later on the GUI thread. Until then itemCount_ and the size of thumbs_ may
          // differ, which is why getThumb and storeThumb check the index against thumbs_ itself.
          QMetaObject::invokeMethod(owner, [owner, n] { owner->applyCount(n); }, Qt::QueuedConnection);
          continue;
        }
        if (terminated_) break;
        c = owner->peekRequest();
        if (c == -1) {
          // Reported only on the change from working to idle, so OnBusy comes once for a run of
          // requests and not once per picture.
          if (busy) {
            QMetaObject::invokeMethod(
                owner, [owner] { if (owner->OnBusy) owner->OnBusy(false); }, Qt::QueuedConnection);
            busy = false;
          }
          // Asked again after peekRequest, because that call may just have cleared the wake that
          // came with the order to stop; sleeping now would miss it.
          if (!terminated_) {
            LogFmt(TLogLevel::DEBUG2, "TThumbCollector suspending");
            waitForWork();
            LogFmt(TLogLevel::DEBUG2, "TThumbCollector active again");
          }
        }
        // After a sleep c is still -1, so the loop starts over and takes a new count before it
        // looks at requests.
        if (c != -1 || terminated_) break;
      }
      if (terminated_) break;
      if (!busy) {
        QMetaObject::invokeMethod(
            owner, [owner] { if (owner->OnBusy) owner->OnBusy(true); }, Qt::QueuedConnection);
        busy = true;
      }
      QImage bitmap;
      // Called on the collector thread with none of the locks held, so the GUI can go on painting
      // while a picture is made. A bitmap left null means that there is none, and the placeholder
      // takes its place.
      if (owner->OnRequestBitmap) owner->OnRequestBitmap(this, c, bitmap);
      const bool delivered = !bitmap.isNull();
      if (!delivered) {
        const QImage placeholder = owner->placeholderPicture();
        if (!placeholder.isNull()) {
          const QSize fitted = fitSize(placeholder.width(), placeholder.height(), kPlaceholderBox, kPlaceholderBox);
          bitmap = fitted == placeholder.size()
                       ? placeholder
                       : placeholder.scaled(fitted, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        }
      }
      // Stored before the request is removed. The other way round, a paint in between would find
      // neither picture nor request and ask for the same item again.
      owner->storeThumb(c, bitmap);
      // Exactly the request served: one the GUI thread added meanwhile stays listed.
      owner->popRequest(c);
      // Nothing to show: no repaint, which would only ask for the item again at once.
      if (!terminated_ && !bitmap.isNull())
        QMetaObject::invokeMethod(
            owner, [owner, c] { if (owner->isIndexVisible(c)) owner->repaintNow(); }, Qt::QueuedConnection);
    }
  } catch (const std::exception& e) {
    // An exception leaving a thread function would end the program. Caught outside the loop, it
    // ends the loop but still reaches the lines below, so done_ is set and
    // terminateCollectorThread does not wait forever.
    LogFmt(TLogLevel::ERROR, "TThumbCollector: %s", std::string(e.what()));
  }
  // Balances an OnBusy(true) whose run was cut short by termination or an exception.
  if (busy)
    QMetaObject::invokeMethod(owner, [owner] { if (owner->OnBusy) owner->OnBusy(false); }, Qt::QueuedConnection);
  done_ = true;
}

// ---- browser: creation, settings -----------------------------------------------------------------

TThumbBrowser::TThumbBrowser(QWidget* parent) : QWidget(parent) {
  setObjectName("ThumbBrowser");
  setFocusPolicy(Qt::StrongFocus);
  // Without tracking, moves arrive only while a button is down, and neither the hot cell nor the
  // scrolling at the edges would follow the mouse.
  setMouseTracking(true);
  // Painting covers the whole client area from the back buffer.
  setAttribute(Qt::WA_OpaquePaintEvent);
  setAttribute(Qt::WA_NoSystemBackground);
  scrollBar_ = new QScrollBar(Qt::Vertical, this);
  scrollBar_->setObjectName("ThumbBrowserScrollBar");
  scrollBar_->setRange(0, 0);
  connect(scrollBar_, &QScrollBar::valueChanged, this, [this] { scrolled(); });
  timer_ = new QTimer(this);
  timer_->setInterval(kTickMs);
  connect(timer_, &QTimer::timeout, this, [this] { timerTick(); });
  timer_->start();
  checkedImage_ = checkboxPicture(this, cbChecked);
  uncheckedImage_ = checkboxPicture(this, cbUnchecked);
  grayedImage_ = checkboxPicture(this, cbGrayed);
  cacheOrder_.clear();
  LogFmt(TLogLevel::INFO, "TThumbBrowser.create");
  collector_ = new TThumbCollectorThread(this);
  // Started only once collector_ is set, since the thread calls back into peekRequest and
  // resetItems, which read that pointer.
  collector_->start();
  updateLayout();
}

TThumbBrowser::~TThumbBrowser() {
  LogFmt(TLogLevel::INFO, "TThumbBrowser.destroy");
  // Comes first because the thread uses this object's store, locks and handlers. After it
  // collector_ is null, which resetItems allows for.
  terminateCollectorThread();
  resetItems(0);
}

void TThumbBrowser::terminateCollectorThread() {
  LogFmt(TLogLevel::INFO, "TThumbBrowser.terminateCollectorThread");
  if (!collector_) return;
  LogFmt(TLogLevel::INFO, "TThumbBrowser: terminating thread");
  collector_->terminate();
  LogFmt(TLogLevel::INFO, "TThumbBrowser: waiting for collector thread to finish");
  // The collector only posts to this thread, so waiting here cannot block it;
  // a picture being made is finished first.
  while (!collector_->done()) {
    // Sent again in every round, as the collector may clear the signal on its way to the next look
    // at its list.
    collector_->wake();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  LogFmt(TLogLevel::INFO, "TThumbBrowser: waitFor");
  collector_->waitFor();
  delete collector_;
  // setThumbCount, addRequest, peekRequest, popRequest and resetItems test this pointer, so they
  // still work once the thread is gone.
  collector_ = nullptr;
  LogFmt(TLogLevel::INFO, "TThumbBrowser: collector thread finished");
}

void TThumbBrowser::setPlaceholderPicture(const QImage& picture) {
  std::lock_guard lock(thumbLock_);
  placeholderPicture_ = picture;
}

// Locked because the collector reads the placeholder while the GUI thread may replace it. The
// returned QImage shares its pixels, so the copy is cheap.
QImage TThumbBrowser::placeholderPicture() const {
  std::lock_guard lock(thumbLock_);
  return placeholderPicture_;
}

void TThumbBrowser::setShowCheckboxes(bool on) {
  showCheckboxes_ = on;
  repaintNow();
}

void TThumbBrowser::setAutoEnlarge(bool on) {
  autoEnlarge_ = on;
  repaintNow();
}

// Changes nothing in the list yet: itemCount_ follows in applyCount after the collector has
// emptied the store. Of several counts set before the collector looks, only the last takes effect.
// Setting the same count again drops the stored pictures, so it works as a reload.
void TThumbBrowser::setThumbCount(int32_t count) {
  LogFmt(TLogLevel::INFO, "TThumbBrowser.setThumbCount (%d)", count);
  if (collector_) {
    collector_->setPendingCount(count);
    collector_->wake();
  }
  scrollBar_->setValue(0);
}

// Cells are square. The scaled pictures in cellCache_ need no clearing here, because drawThumbnail
// compares their size at each use.
void TThumbBrowser::setThumbSize(int32_t size) {
  LogFmt(TLogLevel::INFO, "TThumbBrowser.setThumbSize sz=%d", size);
  size = std::clamp<int32_t>(size, kMinCellSize, kMaxCellSize);
  cellWidth_ = cellHeight_ = size;
  updateLayout();
}

// Runs on the GUI thread after resetItems. The selection is lost, while the current item survives
// if it is still in range. selected_ and inBand_ must keep the same length, since buttonUp uses
// one index for both.
void TThumbBrowser::applyCount(int32_t count) {
  itemCount_ = count;
  cellCache_.clear();
  selected_.assign(static_cast<size_t>(std::max(0, count)), 0);
  inBand_.assign(static_cast<size_t>(std::max(0, count)), 0);
  if (currentIndex_ >= count) currentIndex_ = -1;
  if (hotIndex_ >= count) hotIndex_ = -1;
  updateLayout();
}

// ---- layout and painting -------------------------------------------------------------------------

void TThumbBrowser::updateLayout() {
  const int barWidth = scrollBar_->sizeHint().width();
  scrollBar_->setGeometry(width() - barWidth, 0, barWidth, height());
  clientWidth_ = std::max(0, width() - barWidth);
  clientHeight_ = height();
  // Rounded, not cut: 580 pixels with cells of 100 give 6 columns, the last one clipped, and 540
  // give 5. At least one column is kept because other code divides by it.
  columns_ = std::max(1, roundDiv(clientWidth_, cellWidth_));
  const int rowsOnScreen = roundDiv(clientHeight_, cellHeight_);
  // A fraction, not whole rows: 10 items in 4 columns give 13 / 4 = 3.25. With a client height of
  // 250 and cells of 100, 2 rows count as on screen and 50 pixels are left over, so the range is
  // 1.25 * 100 + 50 = 175 pixels, expressed in scroll units. Bringing the last row's bottom into
  // view takes 50 of them.
  const double rows = static_cast<double>(itemCount_ + columns_ - 1) / columns_;
  const int maximum = static_cast<int>(
      std::nearbyint(((rows - rowsOnScreen) * cellHeight_ + (clientHeight_ % cellHeight_)) / kScrollUnit));
  scrollBar_->setMaximum(std::max(0, maximum));
  scrollBar_->setPageStep(roundDiv(cellHeight_, kScrollUnit));
  scrollBar_->setSingleStep(1);
  // Also sets the height of the caption strip, the caption font and the picture margin, so these
  // scale with the cell. A cell of 120 gives 20.
  checkboxSize_ = std::clamp(cellWidth_ / 6, 16, 30);
  // Relative to the cell's corner. Drawing and hitCheckbox share this rectangle, which keeps the
  // box and its click area together.
  checkboxRect_ = QRect(2, cellHeight_ - checkboxSize_ - 20, 12, 12);
  // Twice the cells a paint can draw: a full window never evicts what it shows.
  const int drawable = columns_ * ((clientHeight_ + cellHeight_ - 1) / cellHeight_ + 1);
  {
    std::lock_guard lock(thumbLock_);
    cacheCapacity_ = std::max<size_t>(kMinCacheSize, 2 * static_cast<size_t>(drawable));
    trimCache(cacheCapacity_);
  }
  repaintNow();
}

// Handlers called while painting, such as OnGetCaption, may end up here. An update() from inside
// the paint would schedule the next one without end, so the wish is noted and timerTick carries it
// out.
void TThumbBrowser::repaintNow() {
  if (painting_) {
    repaintPending_ = true;
    return;
  }
  update();
}

void TThumbBrowser::resizeEvent(QResizeEvent*) { updateLayout(); }

void TThumbBrowser::paintEvent(QPaintEvent*) {
  painting_ = true;
  repaintPending_ = false;
  // With cells of 100 and a scroll offset of 250 pixels, yOffset_ is -50 and the first index is
  // that of row 2. A client height of 250 then shows (50 + 250 + 99) / 100 = 3 rows. hitTest,
  // isIndexVisible and the keyboard code use these values until the next paint.
  const int p = scrollBar_->value();
  yOffset_ = -((kScrollUnit * p) % cellHeight_);
  firstIndex_ = ((kScrollUnit * p) / cellHeight_) * columns_;
  visibleRows_ = (std::abs(yOffset_) + clientHeight_ + cellHeight_ - 1) / cellHeight_;
  visibleCount_ = std::max(0, std::min(itemCount_ - firstIndex_, visibleRows_ * columns_));
  {
    // Qt's backing store is the off-screen picture: the whole client area is
    // drawn into it and shown in one piece, so nothing flickers, and a second
    // buffer of our own would only copy it once more.
    QPainter bp(this);
    bp.setPen(QColor(192, 192, 192));
    bp.setBrush(QColor(128, 128, 128));
    bp.fillRect(QRect(0, 0, clientWidth_, clientHeight_), QColor(128, 128, 128));
    // One caption font for all cells.
    QFont font = bp.font();
    font.setPixelSize(std::max(1, checkboxSize_ / 2));
    bp.setFont(font);
    captionAscent_ = QFontMetrics(font).ascent();
    // Cells that were scrolled away leave their entries behind; past this size the whole cache is
    // dropped and the visible cells fill it again.
    if (cellCache_.size() > 4 * static_cast<size_t>(cacheCapacity())) cellCache_.clear();
    // Requests from the last visible item to the first, so that the drawing
    // pass below leaves the first drawn item without a thumbnail the oldest.
    for (int32_t i = firstIndex_ + visibleRows_ * columns_ - 1; i >= firstIndex_; --i)
      if (i < itemCount_) getThumb(i, true);
    int32_t index = firstIndex_;
    int hotColumn = -1, hotRow = -1;
    const int32_t end = firstIndex_ + visibleCount_;
    for (int row = 0; row < visibleRows_ && index < end; ++row)
      for (int column = 0; column < columns_ && index < end; ++column, ++index) {
        // Left out here and painted after the others, because the enlarged cell overlaps
        // neighbours that would otherwise cover it.
        if (autoEnlarge_ && index == hotIndex_) {
          hotColumn = column;
          hotRow = row;
          continue;
        }
        paintCell(bp, index, column, row, false);
      }
    if (autoEnlarge_ && hotColumn >= 0) paintCell(bp, hotIndex_, hotColumn, hotRow, true);
    if (bandVisible_) {
      bp.setPen(QPen(QColor(255, 0, 0), 2));
      bp.setBrush(QBrush(adjustColorBrightness(palette().color(QPalette::Highlight), 1.1), Qt::DiagCrossPattern));
      bp.drawRect(normalised(bandRect_));
    }
  }
  painting_ = false;
}

// Besides drawing, it decides which cells lie in the rubber band. buttonUp later turns these flags
// into selection, so it commits what painting worked out. A cell that is not painted keeps its
// last flag.
void TThumbBrowser::paintCell(QPainter& p, int32_t index, int column, int row, bool hot) {
  int x = column * cellWidth_;
  int y = row * cellHeight_ + yOffset_;
  const size_t i = static_cast<size_t>(index);
  if (bandVisible_ && i < inBand_.size())
    inBand_[i] = overlap(QRect(x, y, cellWidth_, cellHeight_), normalised(bandRect_)) ? 1 : 0;
  const bool highlighted = i < selected_.size() && (selected_[i] || inBand_[i]);
  QColor brush = highlighted ? palette().color(QPalette::Highlight) : QColor(192, 192, 192);
  int w = cellWidth_, h = cellHeight_;
  if (hot) {
    brush = adjustColorBrightness(brush, 1.1);
    w = std::min(kMaxCellSize, static_cast<int>(std::lround(kEnlargeFactor * cellWidth_)));
    h = std::min(kMaxCellSize, static_cast<int>(std::lround(kEnlargeFactor * cellHeight_)));
    // Half the growth goes to either side, so the cell swells around its centre. It may then pass
    // the client edge by at most 10 pixels: in a width of 500, a cell of 130 starts no further
    // right than 380. The outer max wins when the window is too narrow for both limits.
    x -= (w - cellWidth_) / 2;
    y -= (h - cellHeight_) / 2;
    x = std::max(-10, std::min(x, clientWidth_ - w + 10));
    y = std::max(-10, std::min(y, clientHeight_ - h + 10));
  }
  p.setPen(QPen(adjustColorBrightness(QColor(128, 128, 128), 1.2), 1));
  p.setBrush(brush);
  // A thirtieth of the width is left free as the gap to the next cell, taken from the height as
  // well so that both gaps are equal: a cell of 120 gets a frame of 116.
  const QRect frame(x, y, w - w / 30, h - w / 30);
  p.drawRoundedRect(frame, w / 20.0, w / 20.0);
  p.setPen(Qt::white);
  drawThumbnail(p, index, highlighted, frame);
  // checkboxRect_ is measured for a cell of normal size, so the enlarged one is drawn without a
  // box. The preset state holds when no handler answers.
  if (showCheckboxes_ && !hot) {
    int32_t state = cbUnchecked;
    getCheckboxState(index, state);
    drawCheckbox(p, checkboxRect_.translated(x, y), state);
  }
}

void TThumbBrowser::drawThumbnail(QPainter& p, int32_t index, bool highlighted, const QRect& frame) {
  if (index >= itemCount_) return;
  const QImage bmp = getThumb(index, true);
  const int m = checkboxSize_ / 6;
  const int L = frame.left(), T = frame.top(), R = frame.left() + frame.width(), B = frame.top() + frame.height();
  TCellCache& cell = cellCache_[index];
  if (!bmp.isNull()) {
    // What margins and caption strip leave: a cell of 120 has a frame of 116, a strip of 20 and
    // margins of 3, so the picture gets 110 by 90.
    const int aw = (R - L) - 2 * m, ah = (B - T) - checkboxSize_ - 2 * m;
    const QSize fitted = fitSize(bmp.width(), bmp.height(), aw, ah);
    // cacheKey differs for another picture, so the scaled copy is reused until the picture or the
    // target size changes. Smooth scaling on each paint would be costly.
    if (cell.pictureKey != bmp.cacheKey() || cell.scaled.size() != fitted) {
      cell.pictureKey = bmp.cacheKey();
      cell.scaled = fitted == bmp.size() ? bmp : bmp.scaled(fitted, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    }
    p.drawImage(QPoint(L + m + (aw - fitted.width()) / 2, T + m + (ah - fitted.height()) / 2), cell.scaled);
  }
  if (OnGetCaption) {
    QString text;
    OnGetCaption(index, text);
    p.setPen(highlighted ? Qt::white : Qt::black);
    const QRect band(L + m, B - checkboxSize_, (R - m) - (L + m), checkboxSize_);
    // Packs width and strip height into one number; the strip is at most 30, so below 64 the two
    // cannot mix. 110 and 20 give 7060. The font size follows from the strip height and is covered
    // too.
    const int key = band.width() * 64 + checkboxSize_;
    if (cell.captionKey != key || cell.caption != text) {
      // Draws the text and hands back what was shown, so later paints of the same caption need no
      // measuring.
      cell.shown = DrawTextEllipsis(p, band, L + m, B - checkboxSize_, text);
      cell.caption = text;
      cell.captionKey = key;
    } else {
      // Cut to fit before, so it needs no clipping now.
      p.drawText(QPoint(L + m, B - checkboxSize_ + captionAscent_), cell.shown);
    }
  }
}

void TThumbBrowser::drawCheckbox(QPainter& p, const QRect& rect, int32_t state) {
  const QImage& image = state == cbUnchecked ? uncheckedImage_ : state == cbChecked ? checkedImage_ : grayedImage_;
  const int right = rect.left() + rect.width(), bottom = rect.top() + rect.height();
  // Centres the image even if it is larger than the rectangle: an image of 16 on 12 pixels
  // starting at 100 is drawn at 98.
  p.drawImage(static_cast<int>(std::lround((rect.left() + right - image.width()) / 2.0)),
              static_cast<int>(std::lround((rect.top() + bottom - image.height()) / 2.0)), image);
}

// ---- hit tests, selection -----------------------------------------------------------------------

int32_t TThumbBrowser::hitTest(int x, int y) const {
  if (x < 0 || y < 0 || x >= cellWidth_ * columns_) return -1;
  const int32_t index = ((y - yOffset_) / cellHeight_) * columns_ + firstIndex_ + x / cellWidth_;
  return index >= itemCount_ ? -1 : index;
}

// Compares the position inside the cell only. Whether an item lies there is not tested, so
// mousePressEvent also checks currentIndex_.
bool TThumbBrowser::hitCheckbox(int x, int y) const {
  if (x < 0 || x >= cellWidth_ * columns_) return false;
  const int cx = x % cellWidth_, cy = (y - yOffset_) % cellHeight_;
  return checkboxRect_.contains(cx, cy);
}

bool TThumbBrowser::isIndexVisible(int32_t index) const {
  // With nothing visible the upper bound falls below the lower one, so no index passes.
  return firstIndex_ <= index && index <= firstIndex_ + visibleCount_ - 1;
}

// Index -1 means all items. Without csToggle, csSelect tells selecting from deselecting, and items
// already in the wanted state are skipped: they raise no event and do not move currentIndex_. A
// change of all items raises a single OnSelected with index -1 instead of one per item, even if
// nothing changed.
void TThumbBrowser::changeSelection(int32_t index, int32_t options) {
  const bool all = index == -1;
  const uint8_t state = (options & csSelect) ? 1 : 0;
  const bool toggle = (options & csToggle) != 0;
  for (size_t i = 0; i < selected_.size(); ++i) {
    if (!all && static_cast<int32_t>(i) != index) continue;
    if (!toggle && selected_[i] == state) continue;
    selected_[i] = toggle ? !selected_[i] : state;
    if (!all && selected_[i]) currentIndex_ = index;
    if (!all && (options & csEvent) && OnSelected) OnSelected(static_cast<int32_t>(i), selected_[i] != 0);
  }
  if (all && (options & csEvent) && OnSelected) OnSelected(-1, state != 0);
  if (options & csRepaint) repaintNow();
}

void TThumbBrowser::setSelected(int32_t index, bool state) { changeSelection(index, state ? 3 : 1); }

bool TThumbBrowser::isSelected(int32_t index) const {
  return index >= 0 && static_cast<size_t>(index) < selected_.size() && selected_[static_cast<size_t>(index)];
}

int32_t TThumbBrowser::getSelectedCount() const {
  return static_cast<int32_t>(std::count(selected_.begin(), selected_.end(), 1));
}

int32_t TThumbBrowser::getFirstSelected() const {
  auto it = std::find(selected_.begin(), selected_.end(), 1);
  return it == selected_.end() ? -1 : static_cast<int32_t>(it - selected_.begin());
}

// Searches strictly after index, so feeding back the last result walks the selection until -1.
// Start with getFirstSelected, as -1 is refused here.
int32_t TThumbBrowser::getNextSelected(int32_t index) const {
  if (index < 0 || index >= itemCount_) return -1;
  for (size_t i = static_cast<size_t>(index) + 1; i < selected_.size(); ++i)
    if (selected_[i]) return static_cast<int32_t>(i);
  return -1;
}

// Leaves state as the caller set it when there is no handler, so callers must preset a default.
void TThumbBrowser::getCheckboxState(int32_t index, int32_t& state) {
  if (OnGetCheckboxState) OnGetCheckboxState(index, state);
}

void TThumbBrowser::setCheckboxState(int32_t index, int32_t state) {
  if (OnSetCheckboxState) OnSetCheckboxState(index, state);
}

// Only a checked box becomes unchecked; a grayed one becomes checked.
void TThumbBrowser::toggleCheckbox(int32_t index) {
  int32_t state = cbGrayed;
  getCheckboxState(index, state);
  setCheckboxState(index, state == cbChecked ? cbUnchecked : cbChecked);
}

// ---- mouse, wheel, timer, keys ------------------------------------------------------------------

void TThumbBrowser::mousePressEvent(QMouseEvent* e) {
  if (e->button() != Qt::LeftButton) {
    QWidget::mousePressEvent(e);
    return;
  }
  const int X = static_cast<int>(e->position().x()), Y = static_cast<int>(e->position().y());
  leftButtonDown_ = true;
  // Set on each left press, on an item or not. A double-click does not set it, so the release that
  // follows one raises no second OnItemClick.
  pressedOnItem_ = true;
  // The anchor of a possible rubber band; mouseMoveEvent changes only the size from here on.
  bandRect_ = QRect(X, Y, 0, 0);
  setFocus(Qt::MouseFocusReason);
  const int32_t previous = currentIndex_;
  currentIndex_ = hitTest(X, Y);
  const bool ctrl = e->modifiers() & Qt::ControlModifier, shift = e->modifiers() & Qt::ShiftModifier;
  // A click on the box toggles it and leaves the selection alone. While check boxes are shown,
  // Ctrl and Shift have no effect and other clicks select a single item.
  if (showCheckboxes_ && hitCheckbox(X, Y) && currentIndex_ != -1) {
    toggleCheckbox(currentIndex_);
  } else if (!showCheckboxes_ && ctrl) {
    if (currentIndex_ != -1) changeSelection(currentIndex_, csEvent | csToggle);
  } else if (!showCheckboxes_ && shift) {
    // The clicked index is kept: selecting moves currentIndex_ along the run.
    const int32_t clicked = currentIndex_;
    // From 3 to 6 this selects 4, 5 and 6. Going back from 6 to 2 deselects 6 down to 3 and leaves
    // 2 as it was, so a run can be extended and shortened again.
    if (clicked > previous) {
      for (int32_t i = std::min(previous + 1, itemCount_ - 1); i <= clicked; ++i) changeSelection(i, csSelect | csEvent);
    } else if (clicked < previous) {
      for (int32_t i = std::min(previous, itemCount_ - 1); i >= clicked + 1; --i) changeSelection(i, csEvent);
    }
  } else {
    changeSelection(-1, csEvent);
    if (currentIndex_ != -1) changeSelection(currentIndex_, csSelect | csEvent);
  }
  repaintNow();
  QWidget::mousePressEvent(e);
}

void TThumbBrowser::mouseMoveEvent(QMouseEvent* e) {
  lastMouseX_ = static_cast<int>(e->position().x());
  lastMouseY_ = static_cast<int>(e->position().y());
  if (leftButtonDown_) {
    // No enlarged cell while a band is drawn.
    hotIndex_ = -1;
    bandVisible_ = true;
    bandRect_ = QRect(bandRect_.topLeft(), QSize(lastMouseX_ - bandRect_.left(), lastMouseY_ - bandRect_.top()));
    repaintNow();
  } else {
    const int32_t hit = hitTest(lastMouseX_, lastMouseY_);
    if (hit != hotIndex_) {
      hotIndex_ = hit;
      repaintNow();
    }
  }
  QWidget::mouseMoveEvent(e);
}

// Adds the banded items to the selection, with an event only for those newly selected. The flags
// must be cleared, as paintCell highlights by them too.
void TThumbBrowser::buttonUp() {
  for (size_t i = 0; i < inBand_.size(); ++i) {
    if (inBand_[i] && !selected_[i]) {
      selected_[i] = 1;
      if (OnSelected) OnSelected(static_cast<int32_t>(i), true);
    }
    inBand_[i] = 0;
  }
  leftButtonDown_ = false;
  bandVisible_ = false;
  repaintNow();
}

void TThumbBrowser::mouseReleaseEvent(QMouseEvent* e) {
  if (e->button() == Qt::LeftButton) {
    const bool click = pressedOnItem_;
    pressedOnItem_ = false;
    buttonUp();
    if (click && OnItemClick) OnItemClick(currentIndex_);
  }
  QWidget::mouseReleaseEvent(e);
}

// Qt's default handler passes a double-click on as a press; returning early for the left button
// keeps it from changing the selection again.
void TThumbBrowser::mouseDoubleClickEvent(QMouseEvent* e) {
  if (e->button() == Qt::LeftButton) {
    if (OnItemDblClick) OnItemDblClick(currentIndex_);
    buttonUp();
    return;
  }
  QWidget::mouseDoubleClickEvent(e);
}

void TThumbBrowser::enterEvent(QEnterEvent* e) {
  mouseInside_ = true;
  QWidget::enterEvent(e);
}

void TThumbBrowser::leaveEvent(QEvent* e) {
  if (mouseInside_) {
    mouseInside_ = false;
    hotIndex_ = -1;
    repaintNow();
  }
  QWidget::leaveEvent(e);
}

void TThumbBrowser::wheelEvent(QWheelEvent* e) {
  const int delta = e->angleDelta().y();
  if (delta < 0)
    scrollBar_->setValue(std::min(scrollBar_->maximum(), scrollBar_->value() + kWheelStep));
  else if (delta > 0)
    scrollBar_->setValue(std::max(0, scrollBar_->value() - kWheelStep));
  // Usually the scroll bar's signal has already led here; scrolled compares with the last
  // position, so the second call does nothing.
  scrolled();
  e->accept();
}

void TThumbBrowser::scrolled() {
  if (scrollBar_->value() != lastScrollPos_) {
    lastScrollPos_ = scrollBar_->value();
    update();
  }
}

// Clamps, so callers may pass positions beyond either end.
void TThumbBrowser::setPosition(int position) {
  scrollBar_->setValue(std::clamp(position, 0, scrollBar_->maximum()));
}

// Carries out repaints put off during painting, and scrolls by one unit per tick while the mouse
// rests near the upper or lower edge.
void TThumbBrowser::timerTick() {
  if (repaintPending_) repaintNow();
  if (!mouseInside_) return;
  const int step = lastMouseY_ < kEdgeZone ? -1 : lastMouseY_ > height() - kEdgeZone ? 1 : 0;
  const int before = scrollBar_->value();
  if (step != 0) setPosition(before + step);
  // Only a view that moved is drawn again: a resting mouse at the end of the
  // range would otherwise repaint, and ask again for every missing picture,
  // ten times a second.
  if (scrollBar_->value() != before) {
    // The cells moved beneath a resting mouse, which sends no move event to update this.
    hotIndex_ = hitTest(lastMouseX_, lastMouseY_);
    repaintNow();
  }
}

void TThumbBrowser::keyPressEvent(QKeyEvent* e) {
  const int key = e->key();
  const bool ctrl = e->modifiers() & Qt::ControlModifier, shift = e->modifiers() & Qt::ShiftModifier;
  // Copies, because changeSelection moves currentIndex_ while the loops below run.
  const int32_t c = currentIndex_, n = itemCount_;
  // The page step is set in updateLayout to about the height of one row, so adding or subtracting
  // it scrolls by a row.
  const int large = scrollBar_->pageStep(), pos = scrollBar_->value(), maximum = scrollBar_->maximum();
  if (ctrl) {
    switch (key) {
      case Qt::Key_A:
        // Selects all, or clears the selection if all are selected already.
        changeSelection(-1, getSelectedCount() == n ? csEvent : csSelect | csEvent);
        repaintNow();
        break;
      case Qt::Key_Down: setPosition(pos + 1); break;
      case Qt::Key_Up: setPosition(pos - 1); break;
      case Qt::Key_PageDown: setPosition(pos + large); break;
      case Qt::Key_PageUp: setPosition(pos - large); break;
      case Qt::Key_Home: setPosition(0); break;
      case Qt::Key_End: setPosition(maximum); break;
      default: break;
    }
    repaintNow();
  } else if (shift && n > 0) {
    switch (key) {
      case Qt::Key_Down:
      case Qt::Key_PageDown: {
        // From item 3 with 5 columns, Shift+Down has target 8 and selects 4 to 8.
        const int32_t target =
            std::min(c + (key == Qt::Key_Down ? columns_ : columns_ * visibleRows_), n - 1);
        for (int32_t i = c + 1; i <= target; ++i) changeSelection(i, csSelect | csEvent);
        if (!isIndexVisible(currentIndex_)) setPosition(pos + large);
        break;
      }
      case Qt::Key_Up:
      case Qt::Key_PageUp: {
        // From item 8 with 5 columns, Shift+Up has target 4: 8 down to 4 are deselected and 3
        // becomes current and selected. Near the top both are held at 0.
        const int32_t target =
            std::max(0, c - (key == Qt::Key_Up ? columns_ : columns_ * visibleRows_) + 1);
        for (int32_t i = c; i >= target; --i) changeSelection(i, csEvent);
        currentIndex_ = std::max(0, target - 1);
        changeSelection(currentIndex_, csSelect | csEvent);
        if (!isIndexVisible(currentIndex_)) setPosition(pos - large);
        break;
      }
      case Qt::Key_Right:
        currentIndex_ = std::min(c + 1, n - 1);
        changeSelection(currentIndex_, csSelect | csEvent);
        if (!isIndexVisible(currentIndex_)) setPosition(pos + large);
        break;
      case Qt::Key_Left:
        currentIndex_ = std::max(c - 1, 0);
        changeSelection(currentIndex_, csSelect | csEvent);
        if (!isIndexVisible(currentIndex_)) setPosition(pos - large);
        break;
      case Qt::Key_Home:
        // Flips the items from the current one down to 0. Flipping on moves currentIndex_, so it
        // is set afterwards, and item 0 ends up selected in any case.
        for (int32_t i = c; i >= 0; --i) changeSelection(i, csEvent | csToggle);
        currentIndex_ = 0;
        changeSelection(0, csSelect | csEvent);
        if (!isIndexVisible(currentIndex_)) setPosition(0);
        break;
      case Qt::Key_End:
        for (int32_t i = std::max(c, 0); i < n; ++i) changeSelection(i, csSelect | csEvent);
        // Set by hand, since an item that was selected before does not move currentIndex_.
        currentIndex_ = n - 1;
        if (!isIndexVisible(currentIndex_)) setPosition(maximum);
        break;
      default: break;
    }
    repaintNow();
  } else if (!shift && n > 0 &&
             (key == Qt::Key_End || key == Qt::Key_Home || key == Qt::Key_Left || key == Qt::Key_Up ||
              key == Qt::Key_Right || key == Qt::Key_Down)) {
    changeSelection(-1, csEvent);
    // Tells the scrolling below which way to go: 1 and -1 for a row down or up, 2 and -2 for the
    // ends.
    int move = 0;
    switch (key) {
      case Qt::Key_Down: currentIndex_ = std::min(c + columns_, n - 1); move = 1; break;
      case Qt::Key_Up: currentIndex_ = std::max(c - columns_, 0); move = -1; break;
      case Qt::Key_Right: currentIndex_ = std::min(c + 1, n - 1); move = 1; break;
      case Qt::Key_Left: currentIndex_ = std::max(c - 1, 0); move = -1; break;
      case Qt::Key_Home: currentIndex_ = 0; move = -2; break;
      default: currentIndex_ = n - 1; move = 2; break;
    }
    changeSelection(currentIndex_, csSelect | csEvent);
    if (!isIndexVisible(currentIndex_))
      setPosition(move == 1 ? pos + large : move == -1 ? pos - large : move == -2 ? 0 : maximum);
    repaintNow();
  }
  // Printable characters only, so arrows and other control keys do not reach the handler.
  if (!ctrl && OnKeyPress && !e->text().isEmpty() && e->text().at(0).isPrint()) OnKeyPress(e->text().at(0));
  QWidget::keyPressEvent(e);
}

// ---- the thumbnail store and the request list ----------------------------------------------------

void TThumbBrowser::cacheRemove(int32_t index) {
  auto it = std::find(cacheOrder_.begin(), cacheOrder_.end(), index);
  if (it != cacheOrder_.end()) cacheOrder_.erase(it);
}

// Moves the index to the back as the most recently used, without duplicates: using 7 turns 4, 7, 9
// into 4, 9, 7. The caller holds thumbLock_.
void TThumbBrowser::cacheAdd(int32_t index) {
  cacheRemove(index);
  cacheOrder_.push_back(index);
}

// Drops the least recently used pictures from the front. Their slots stay, now empty, so a later
// paint asks for them again. The caller holds thumbLock_.
void TThumbBrowser::trimCache(size_t capacity) {
  while (cacheOrder_.size() > capacity) {
    const int32_t e = cacheOrder_.front();
    cacheOrder_.erase(cacheOrder_.begin());
    if (static_cast<size_t>(e) < thumbs_.size()) thumbs_[static_cast<size_t>(e)] = QImage();
  }
}

// Returns a copy that shares the pixels, so it stays valid if the collector evicts the picture
// after the lock is released. A hit counts as a use. A miss is requested with thumbLock_ still
// held, so resetItems cannot slip in between.
QImage TThumbBrowser::getThumb(int32_t index, bool ask) {
  std::lock_guard lock(thumbLock_);
  if (index < 0 || static_cast<size_t>(index) >= thumbs_.size()) return QImage();
  const QImage& stored = thumbs_[static_cast<size_t>(index)];
  if (!stored.isNull()) {
    cacheAdd(index);
    return stored;
  }
  if (ask) addRequest(index);
  return QImage();
}

bool TThumbBrowser::storeThumb(int32_t index, const QImage& bitmap) {
  std::lock_guard lock(thumbLock_);
  if (index < 0 || static_cast<size_t>(index) >= thumbs_.size()) return false;
  // cacheOrder_ lists just the items that have a picture. The old entry goes first, so that a
  // replaced picture is not counted twice when room is made and an empty one is not listed.
  cacheRemove(index);
  if (bitmap.isNull()) {
    thumbs_[static_cast<size_t>(index)] = QImage();
    return true;
  }
  // One less than the capacity, to leave room for the picture stored next.
  trimCache(cacheCapacity_ - 1);
  thumbs_[static_cast<size_t>(index)] = bitmap;
  cacheOrder_.push_back(index);
  return true;
}

// Asking again moves an item to the back, where peekRequest reads: with 5, 4, 3 listed, a new
// request for 4 gives 5, 3, 4 and 4 is served next. Items just painted thus come before those
// scrolled away.
void TThumbBrowser::addRequest(int32_t index) {
  {
    std::lock_guard lock(requestLock_);
    auto it = std::find(requests_.begin(), requests_.end(), index);
    if (it != requests_.end()) requests_.erase(it);
    requests_.push_back(index);
    // Signalled under the lock: the collector clears it only under the same lock.
    if (collector_) collector_->wake();
  }
}

int32_t TThumbBrowser::peekRequest() {
  std::lock_guard lock(requestLock_);
  if (requests_.empty()) {
    if (collector_) collector_->clearWake();
    return -1;
  }
  // Only read, not removed: the item stays listed while its picture is made, and popRequest takes
  // it out afterwards.
  return requests_.back();
}

bool TThumbBrowser::popRequest(int32_t index) {
  std::lock_guard lock(requestLock_);
  // Searched by value, as newer requests may have been added behind it meanwhile.
  auto it = std::find(requests_.begin(), requests_.end(), index);
  const bool listed = it != requests_.end();
  if (listed) requests_.erase(it);
  if (requests_.empty() && collector_) collector_->clearWake();
  return listed;
}

void TThumbBrowser::resetItems(int32_t count) {
  // Held over both steps, so no paint can look up an old slot and add its request after the list
  // was cleared.
  std::lock_guard lock(thumbLock_);
  {
    std::lock_guard requestsLock(requestLock_);
    requests_.clear();
    if (collector_) collector_->clearWake();
  }
  thumbs_.assign(static_cast<size_t>(std::max(0, count)), QImage());
  cacheOrder_.clear();
}

std::vector<int32_t> TThumbBrowser::cacheOrder() const {
  std::lock_guard lock(thumbLock_);
  return cacheOrder_;
}

std::vector<int32_t> TThumbBrowser::requests() const {
  std::lock_guard lock(requestLock_);
  return requests_;
}

// Takes the lock itself; code that already holds thumbLock_ reads cacheCapacity_ directly.
int32_t TThumbBrowser::cacheCapacity() const {
  std::lock_guard lock(thumbLock_);
  return static_cast<int32_t>(cacheCapacity_);
}

}  // namespace vantrel
