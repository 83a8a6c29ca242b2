// The thumbnail browser of the Recover page: the items of the current folder
// as a scrolling grid of square cells (frame, picture, caption, check box),
// with its own selection, mouse, rubber-band, keyboard and wheel handling.
// It knows nothing of files: items are indexes 0 .. count - 1 and the owner
// supplies captions, check states and pictures through the events.
//
// Pictures are never made on the GUI thread: painting asks for the visible
// items' thumbnails, a missing one becomes a request, and the browser's
// collector thread asks the owner for the picture (OnRequestBitmap), stores it
// and has the GUI thread repaint. Thumbnails are QImage values: the store
// hands out copies, so evicting one never frees a picture being drawn.
#pragma once

#include <QImage>
#include <QScrollBar>
#include <QTimer>
#include <QWidget>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace vantrel {

class TThumbBrowser;

// The browser's background worker: applies count changes to the store,
// serves the newest request first, and sleeps when there is none. It only
// ever makes queued calls to the GUI thread, so ending it from there cannot
// deadlock.
class TThumbCollectorThread {
 public:
  // Box the placeholder picture is fitted into.
  static constexpr int kPlaceholderBox = 260;

  explicit TThumbCollectorThread(TThumbBrowser* owner);
  ~TThumbCollectorThread();
  // Starts the loop; the browser calls it once it holds the thread, which the
  // loop reaches through the browser.
  void start();
  TThumbCollectorThread(const TThumbCollectorThread&) = delete;
  TThumbCollectorThread& operator=(const TThumbCollectorThread&) = delete;

  void setPendingCount(int32_t n);
  // Signals the wake event (manual reset: it stays signalled until clearWake).
  void wake();
  // Resets the wake event; the browser calls it under its request lock when
  // it finds the request list empty, so a request added later is never lost.
  void clearWake();
  void terminate() { terminated_ = true; }
  bool terminated() const { return terminated_; }
  // True once the loop has ended.
  bool done() const { return done_; }
  void waitFor();

 private:
  void execute();
  void waitForWork();

  TThumbBrowser* owner_;
  std::atomic<bool> done_{false};
  std::atomic<bool> terminated_{false};
  std::mutex pendingLock_;
  int32_t pendingCount_ = -1;
  std::mutex wakeLock_;
  std::condition_variable wakeSignal_;
  bool wakeSet_ = false;
  std::thread thread_;
};

class TThumbBrowser : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kDefaultCellSize = 130;
  static constexpr int kMinCellSize = 80;
  static constexpr int kMaxCellSize = 260;
  static constexpr int kScrollUnit = 10;
  static constexpr int kWheelStep = 4;
  // Thumbnails held at least; more when the window shows more than half as many cells.
  static constexpr int kMinCacheSize = 200;
  static constexpr int kEdgeZone = 40;
  static constexpr int kTickMs = 100;
  static constexpr double kEnlargeFactor = 2.0;

  // Options of changeSelection.
  static constexpr int32_t csRepaint = 1, csSelect = 2, csEvent = 4, csToggle = 8;
  // Check states.
  static constexpr int32_t cbUnchecked = 0, cbChecked = 1, cbGrayed = 2;

  explicit TThumbBrowser(QWidget* parent);
  ~TThumbBrowser() override;

  // Events. OnRequestBitmap runs in the collector thread, outside every lock
  // of the browser; all others on the GUI thread.
  std::function<void(TThumbCollectorThread* sender, int32_t index, QImage& bitmap)> OnRequestBitmap;
  std::function<void(int32_t index, QString& text)> OnGetCaption;
  std::function<void(int32_t index, bool selected)> OnSelected;
  std::function<void(int32_t index)> OnItemClick;
  std::function<void(int32_t index)> OnItemDblClick;
  std::function<void(bool busy)> OnBusy;
  std::function<void(int32_t index, int32_t& state)> OnGetCheckboxState;
  std::function<void(int32_t index, int32_t state)> OnSetCheckboxState;
  // A typed character (no Ctrl), for type-ahead.
  std::function<void(QChar c)> OnKeyPress;

  // The picture stored for items the owner gives none (fitted into 260 x 260).
  void setPlaceholderPicture(const QImage& picture);
  QImage placeholderPicture() const;
  void setShowCheckboxes(bool on);
  bool showCheckboxes() const { return showCheckboxes_; }
  void setAutoEnlarge(bool on);
  bool autoEnlarge() const { return autoEnlarge_; }

  // Records the count for the collector, which resets the store; the
  // selection and the drawn count follow on the GUI thread after it.
  void setThumbCount(int32_t count);
  void setThumbSize(int32_t size);
  int32_t thumbSize() const { return cellWidth_; }

  void changeSelection(int32_t index, int32_t options);
  void setSelected(int32_t index, bool state);
  void selectAll(bool state) { setSelected(-1, state); }
  bool isSelected(int32_t index) const;
  int32_t getSelectedCount() const;
  int32_t getFirstSelected() const;
  int32_t getNextSelected(int32_t index) const;

  virtual void getCheckboxState(int32_t index, int32_t& state);
  virtual void setCheckboxState(int32_t index, int32_t state);

  void terminateCollectorThread();

  // The thumbnail store and the request list (both threads).
  QImage getThumb(int32_t index, bool ask);
  bool storeThumb(int32_t index, const QImage& bitmap);
  int32_t peekRequest();
  // Removes that request (when it is still listed); false when it was not.
  bool popRequest(int32_t index);
  // Store side of a count change: requests, thumbnails and cache order.
  void resetItems(int32_t count);
  // The stored items, least recently used first, and the requests, newest last.
  std::vector<int32_t> cacheOrder() const;
  std::vector<int32_t> requests() const;
  int32_t cacheCapacity() const;

  // GUI thread.
  void updateLayout();
  void repaintNow();
  bool isIndexVisible(int32_t index) const;
  int32_t hitTest(int x, int y) const;
  bool hitCheckbox(int x, int y) const;

  int32_t itemCount() const { return itemCount_; }
  int32_t columns() const { return columns_; }
  int32_t visibleRows() const { return visibleRows_; }
  int32_t firstIndex() const { return firstIndex_; }
  int32_t visibleCount() const { return visibleCount_; }
  int32_t currentIndex() const { return currentIndex_; }
  int32_t hotIndex() const { return hotIndex_; }
  int clientWidth() const { return clientWidth_; }
  int clientHeight() const { return clientHeight_; }
  QRect checkboxRect() const { return checkboxRect_; }
  QScrollBar* scrollBar() const { return scrollBar_; }
  TThumbCollectorThread* collector() const { return collector_; }

 protected:
  void paintEvent(QPaintEvent* e) override;
  void resizeEvent(QResizeEvent* e) override;
  void mousePressEvent(QMouseEvent* e) override;
  void mouseMoveEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;
  void mouseDoubleClickEvent(QMouseEvent* e) override;
  void enterEvent(QEnterEvent* e) override;
  void leaveEvent(QEvent* e) override;
  void wheelEvent(QWheelEvent* e) override;
  void keyPressEvent(QKeyEvent* e) override;

 private:
  friend class TThumbCollectorThread;

  // GUI side of a count change: the drawn count, selection and layout.
  void applyCount(int32_t count);
  void paintCell(QPainter& p, int32_t index, int column, int row, bool hot);
  void drawThumbnail(QPainter& p, int32_t index, bool highlighted, const QRect& frame);
  void drawCheckbox(QPainter& p, const QRect& rect, int32_t state);
  void toggleCheckbox(int32_t index);
  void buttonUp();
  void scrolled();
  void setPosition(int position);
  void timerTick();
  void addRequest(int32_t index);
  void cacheRemove(int32_t index);
  void cacheAdd(int32_t index);
  // Evicts least recently used thumbnails until the store is within capacity.
  void trimCache(size_t capacity);

  // What a cell drew last time: its picture scaled to the cell and its caption
  // cut to the cell, kept while the thumbnail, size and text stay the same.
  struct TCellCache {
    qint64 pictureKey = 0;
    QImage scaled;
    QString caption;
    int captionKey = -1;
    QString shown;
  };

  // GUI thread only.
  std::unordered_map<int32_t, TCellCache> cellCache_;
  int captionAscent_ = 0;
  std::vector<uint8_t> selected_;
  std::vector<uint8_t> inBand_;
  int clientWidth_ = 0;
  int clientHeight_ = 0;
  int32_t itemCount_ = 0;
  int cellWidth_ = kDefaultCellSize;
  int cellHeight_ = kDefaultCellSize;
  int visibleRows_ = 0;
  int columns_ = 1;
  int32_t currentIndex_ = -1;
  QScrollBar* scrollBar_ = nullptr;
  int lastScrollPos_ = -1;
  int yOffset_ = 0;
  int32_t firstIndex_ = 0;
  int32_t hotIndex_ = -1;
  int32_t visibleCount_ = 0;
  QRect bandRect_;
  bool bandVisible_ = false;
  bool repaintPending_ = false;
  bool painting_ = false;
  bool autoEnlarge_ = false;
  bool leftButtonDown_ = false;
  bool pressedOnItem_ = false;
  int lastMouseX_ = 0;
  int lastMouseY_ = 0;
  bool mouseInside_ = false;
  QTimer* timer_ = nullptr;
  bool showCheckboxes_ = false;
  QImage checkedImage_, uncheckedImage_, grayedImage_;
  int checkboxSize_ = 21;
  QRect checkboxRect_;

  // Guarded by thumbLock_: the store and the placeholder.
  mutable std::mutex thumbLock_;
  std::vector<QImage> thumbs_;
  std::vector<int32_t> cacheOrder_;
  size_t cacheCapacity_ = kMinCacheSize;
  QImage placeholderPicture_;
  // Guarded by requestLock_ (taken after thumbLock_ when both are needed).
  mutable std::mutex requestLock_;
  std::vector<int32_t> requests_;

  TThumbCollectorThread* collector_ = nullptr;
};

}  // namespace vantrel
