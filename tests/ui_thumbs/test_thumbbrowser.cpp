// The thumbnail browser and its collector thread: layout, the request list
// served newest first, the LRU store, selection by mouse and keys, check
// boxes, count changes and ending the collector while it works.
#include <gtest/gtest.h>

#include <QApplication>
#include <QMouseEvent>
#include <QTest>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "tests/ui/uitestsupport.h"
#include "ui/thumbs/thumbbrowser.h"

namespace vantrel {
namespace {

using uitest::waitFor;

QImage colouredPicture(int index, QSize size = QSize(100, 80)) {
  QImage image(size, QImage::Format_ARGB32_Premultiplied);
  image.fill(QColor::fromHsv((index * 37) % 360, 200, 230));
  return image;
}

// What the owner's picture handler was asked, in order; it can be held at
// one index until released.
class Owner {
 public:
  void attach(TThumbBrowser& b) {
    b.OnRequestBitmap = [this](TThumbCollectorThread*, int32_t index, QImage& bitmap) {
      std::unique_lock lock(mutex_);
      served_.push_back(index);
      if (index == holdAt_) {
        holding_ = true;
        changed_.notify_all();
        changed_.wait(lock, [this] { return !holdAt_has_(); });
        holding_ = false;
      }
      if (deliver_) bitmap = colouredPicture(index);
    };
    b.OnBusy = [this](bool busy) {
      std::lock_guard lock(mutex_);
      busy_ = busy;
      busyEvents_.push_back(busy);
    };
  }
  void holdAt(int32_t index) {
    std::lock_guard lock(mutex_);
    holdAt_ = index;
  }
  void release() {
    std::lock_guard lock(mutex_);
    holdAt_ = -1;
    changed_.notify_all();
  }
  bool waitHolding() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(5), [this] { return holding_; });
  }
  std::vector<int32_t> served() {
    std::lock_guard lock(mutex_);
    return served_;
  }
  void clearServed() {
    std::lock_guard lock(mutex_);
    served_.clear();
  }
  bool busy() {
    std::lock_guard lock(mutex_);
    return busy_;
  }
  std::vector<bool> busyEvents() {
    std::lock_guard lock(mutex_);
    return busyEvents_;
  }
  void setDeliver(bool on) { deliver_ = on; }

 private:
  bool holdAt_has_() const { return holdAt_ != -1; }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<int32_t> served_;
  std::vector<bool> busyEvents_;
  int32_t holdAt_ = -1;
  bool holding_ = false;
  bool busy_ = false;
  std::atomic<bool> deliver_{true};
};

class ThumbBrowser : public ::testing::Test {
 protected:
  void SetUp() override { uitest::qtApp(); }

  // A browser of that client size (the scroll bar comes on top), with count items applied.
  std::unique_ptr<TThumbBrowser> make(int clientWidth, int clientHeight, int32_t count, bool show = true) {
    auto b = std::make_unique<TThumbBrowser>(nullptr);
    owner.attach(*b);
    b->resize(clientWidth + b->scrollBar()->sizeHint().width(), clientHeight);
    b->setThumbCount(count);
    EXPECT_TRUE(waitFor([&] { return b->itemCount() == count; }));
    if (show) {
      b->show();
      EXPECT_TRUE(QTest::qWaitForWindowExposed(b.get()));
    }
    return b;
  }

  // The centre of item i's cell (first rows, no scrolling).
  static QPoint cellCentre(const TThumbBrowser& b, int32_t i) {
    return QPoint((i % b.columns()) * b.thumbSize() + b.thumbSize() / 2,
                  (i / b.columns()) * b.thumbSize() + b.thumbSize() / 2);
  }

  static std::set<int32_t> selection(const TThumbBrowser& b) {
    std::set<int32_t> s;
    for (int32_t i = b.getFirstSelected(); i >= 0; i = b.getNextSelected(i)) s.insert(i);
    return s;
  }

  Owner owner;
};

TEST_F(ThumbBrowser, LayoutOfCellsAndColumns) {
  auto b = make(300, 400, 10);
  struct SizeCase {
    int asked, got;
  } sizes[] = {{50, 80}, {300, 260}, {130, 130}, {200, 200}};
  for (const SizeCase& c : sizes) {
    b->setThumbSize(c.asked);
    EXPECT_EQ(b->thumbSize(), c.got) << c.asked;
  }
  b->setThumbSize(130);
  struct WidthCase {
    int clientWidth, columns;
  } widths[] = {{300, 2}, {330, 3}, {60, 1}, {1300, 10}};
  for (const WidthCase& c : widths) {
    b->resize(c.clientWidth + b->scrollBar()->sizeHint().width(), 400);
    EXPECT_EQ(b->clientWidth(), c.clientWidth);
    EXPECT_EQ(b->columns(), c.columns) << c.clientWidth;
  }
  // Empty: no scrolling, every query answers nothing.
  b->setThumbCount(0);
  ASSERT_TRUE(waitFor([&] { return b->itemCount() == 0; }));
  EXPECT_EQ(b->scrollBar()->maximum(), 0);
  EXPECT_EQ(b->getSelectedCount(), 0);
  EXPECT_EQ(b->getFirstSelected(), -1);
  EXPECT_EQ(b->getNextSelected(0), -1);
  EXPECT_EQ(b->hitTest(10, 10), -1);
}

// While the collector makes one picture, the GUI asks for more: the newest
// is served first, each once, and the one being served is the one removed.
TEST_F(ThumbBrowser, RequestsAreServedNewestFirstAndOnce) {
  auto b = make(400, 300, 100, false);
  owner.holdAt(0);
  EXPECT_TRUE(b->getThumb(0, true).isNull());
  ASSERT_TRUE(owner.waitHolding());
  for (int32_t i : {5, 7, 5, 9}) b->getThumb(i, true);
  EXPECT_EQ(b->requests(), (std::vector<int32_t>{0, 7, 5, 9}));
  owner.release();
  ASSERT_TRUE(waitFor([&] { return b->requests().empty() && owner.served().size() >= 4; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(owner.served(), (std::vector<int32_t>{0, 9, 5, 7}));
  for (int32_t i : {0, 5, 7, 9}) EXPECT_FALSE(b->getThumb(i, false).isNull()) << i;
  // A run of requests is one busy period for the owner.
  ASSERT_TRUE(waitFor([&] { return owner.busyEvents().size() >= 2; }));
  QTest::qWait(50);
  EXPECT_EQ(owner.busyEvents(), (std::vector<bool>{true, false}));
}

// The store keeps the most recently used thumbnails, each once; a picture
// handed out stays valid after its eviction.
TEST_F(ThumbBrowser, LeastRecentlyUsedStore) {
  auto b = make(200, 200, 1000, false);
  const int32_t capacity = b->cacheCapacity();
  ASSERT_EQ(capacity, TThumbBrowser::kMinCacheSize);
  for (int32_t i = 0; i < capacity; ++i) ASSERT_TRUE(b->storeThumb(i, colouredPicture(i)));
  const QImage kept = b->getThumb(1, false);
  // Used in this order, 1 is the least recent again and 0 the most recent.
  for (int32_t i = 2; i < capacity; ++i) b->getThumb(i, false);
  EXPECT_FALSE(b->getThumb(0, false).isNull());
  ASSERT_TRUE(b->storeThumb(capacity, colouredPicture(capacity)));
  EXPECT_TRUE(b->getThumb(1, false).isNull());   // the least recent went
  EXPECT_FALSE(b->getThumb(0, false).isNull());
  EXPECT_FALSE(kept.isNull());
  EXPECT_EQ(kept.pixelColor(5, 5), colouredPicture(1).pixelColor(5, 5));
  // Storing an index again replaces its picture, and it is listed once.
  ASSERT_TRUE(b->storeThumb(7, colouredPicture(70)));
  ASSERT_TRUE(b->storeThumb(7, colouredPicture(71)));
  std::vector<int32_t> order = b->cacheOrder();
  EXPECT_EQ(order.back(), 7);
  EXPECT_EQ(std::set<int32_t>(order.begin(), order.end()).size(), order.size());
  EXPECT_LE(order.size(), static_cast<size_t>(capacity));
  // Indexes outside the items are ignored.
  EXPECT_FALSE(b->storeThumb(1000, colouredPicture(1)));
  EXPECT_FALSE(b->storeThumb(-1, colouredPicture(1)));
  EXPECT_TRUE(b->getThumb(5000, true).isNull());
}

// A full-HD window of small cells shows more cells than the minimum store:
// the store grows with the window, so once every visible picture is made the
// browser stops asking.
TEST_F(ThumbBrowser, FullHdWindowDoesNotDecodeEndlessly) {
  auto b = make(1900, 1080, 3000);
  b->setThumbSize(80);
  const int visible = b->columns() * ((b->clientHeight() + 79) / 80);
  EXPECT_GT(visible, TThumbBrowser::kMinCacheSize);
  EXPECT_GE(b->cacheCapacity(), 2 * visible);
  ASSERT_TRUE(waitFor([&] { return owner.served().size() >= static_cast<size_t>(visible); }, 10000));
  ASSERT_TRUE(waitFor([&] { return b->requests().empty() && !owner.busy(); }, 10000));
  QTest::qWait(300);
  const size_t made = owner.served().size();
  for (int i = 0; i < 5; ++i) {
    b->repaint();
    QTest::qWait(60);
  }
  EXPECT_EQ(owner.served().size(), made);
  EXPECT_LE(made, static_cast<size_t>(visible + b->columns()));
}

// Nothing delivered and no placeholder: the cell stays empty and the browser
// does not ask for it in a loop.
TEST_F(ThumbBrowser, PlaceholderForMissingPictures) {
  owner.setDeliver(false);
  auto b = make(400, 300, 4, false);
  struct Case {
    QSize placeholder, stored;
  } cases[] = {{QSize(64, 48), QSize(64, 48)}, {QSize(600, 300), QSize(260, 130)}};
  int32_t index = 0;
  for (const Case& c : cases) {
    b->setPlaceholderPicture(colouredPicture(1, c.placeholder));
    b->getThumb(index, true);
    ASSERT_TRUE(waitFor([&] { return !b->getThumb(index, false).isNull(); }));
    EXPECT_EQ(b->getThumb(index, false).size(), c.stored);
    ++index;
  }
  b->setPlaceholderPicture(QImage());
  b->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(b.get()));
  ASSERT_TRUE(waitFor([&] { return b->requests().empty() && !owner.busy(); }));
  const size_t asked = owner.served().size();
  QTest::qWait(400);
  EXPECT_EQ(owner.served().size(), asked);
}

TEST_F(ThumbBrowser, SelectionByMouseAndKeys) {
  auto b = make(520, 700, 20);  // 4 columns of 130, 5 rows
  ASSERT_EQ(b->columns(), 4);
  std::vector<std::pair<int32_t, bool>> events;
  b->OnSelected = [&](int32_t i, bool s) { events.emplace_back(i, s); };
  std::vector<int32_t> clicks;
  b->OnItemClick = [&](int32_t i) { clicks.push_back(i); };

  QTest::mouseClick(b.get(), Qt::LeftButton, Qt::NoModifier, cellCentre(*b, 1));
  EXPECT_EQ(selection(*b), (std::set<int32_t>{1}));
  EXPECT_EQ(clicks, (std::vector<int32_t>{1}));
  QTest::mouseClick(b.get(), Qt::LeftButton, Qt::ControlModifier, cellCentre(*b, 3));
  EXPECT_EQ(selection(*b), (std::set<int32_t>{1, 3}));
  QTest::mouseClick(b.get(), Qt::LeftButton, Qt::ControlModifier, cellCentre(*b, 1));
  EXPECT_EQ(selection(*b), (std::set<int32_t>{3}));
  // Shift extends from the last clicked item (1) and never drops the others.
  QTest::mouseClick(b.get(), Qt::LeftButton, Qt::ShiftModifier, cellCentre(*b, 6));
  EXPECT_EQ(selection(*b), (std::set<int32_t>{2, 3, 4, 5, 6}));
  // Shift back towards it shrinks the run.
  QTest::mouseClick(b.get(), Qt::LeftButton, Qt::ShiftModifier, cellCentre(*b, 4));
  EXPECT_EQ(selection(*b), (std::set<int32_t>{2, 3, 4}));
  // Below the last item: a Ctrl click changes nothing, a plain click clears.
  const QPoint empty(10, 680);
  ASSERT_EQ(b->hitTest(empty.x(), empty.y()), -1);
  QTest::mouseClick(b.get(), Qt::LeftButton, Qt::ControlModifier, empty);
  EXPECT_EQ(selection(*b), (std::set<int32_t>{2, 3, 4}));
  QTest::mouseClick(b.get(), Qt::LeftButton, Qt::NoModifier, empty);
  EXPECT_TRUE(selection(*b).empty());

  // Ctrl+A: all, then none; one event each for all items.
  events.clear();
  QTest::keyClick(b.get(), Qt::Key_A, Qt::ControlModifier);
  EXPECT_EQ(b->getSelectedCount(), 20);
  QTest::keyClick(b.get(), Qt::Key_A, Qt::ControlModifier);
  EXPECT_EQ(b->getSelectedCount(), 0);
  EXPECT_EQ(events, (std::vector<std::pair<int32_t, bool>>{{-1, true}, {-1, false}}));

  // A rubber band from inside item 1 to inside item 6 adds 1, 2, 5, 6.
  QTest::mousePress(b.get(), Qt::LeftButton, Qt::NoModifier, cellCentre(*b, 1));
  QMouseEvent move(QEvent::MouseMove, QPointF(cellCentre(*b, 6)), b->mapToGlobal(QPointF(cellCentre(*b, 6))),
                   Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(b.get(), &move);
  b->repaint();
  QTest::mouseRelease(b.get(), Qt::LeftButton, Qt::NoModifier, cellCentre(*b, 6));
  EXPECT_EQ(selection(*b), (std::set<int32_t>{1, 2, 5, 6}));
}

TEST_F(ThumbBrowser, ArrowKeysMoveTheCurrentItem) {
  auto b = make(520, 400, 20);
  struct Case {
    Qt::Key key;
    int32_t from, to;
  } cases[] = {{Qt::Key_Down, -1, 3}, {Qt::Key_Right, -1, 0}, {Qt::Key_Down, 2, 6},  {Qt::Key_Up, 6, 2},
               {Qt::Key_Left, 0, 0},  {Qt::Key_End, 3, 19},   {Qt::Key_Home, 7, 0}, {Qt::Key_Right, 19, 19}};
  for (const Case& c : cases) {
    b->selectAll(false);
    if (c.from >= 0) QTest::mouseClick(b.get(), Qt::LeftButton, Qt::NoModifier, cellCentre(*b, c.from));
    if (c.from < 0) {
      b.reset();
      b = make(520, 400, 20);
    }
    QTest::keyClick(b.get(), c.key);
    EXPECT_EQ(b->currentIndex(), c.to) << c.key << " from " << c.from;
    EXPECT_EQ(selection(*b), (std::set<int32_t>{c.to}));
  }
}

TEST_F(ThumbBrowser, CheckBoxesToggleThroughTheOwner) {
  auto b = make(520, 400, 8);
  std::map<int32_t, int32_t> states;
  b->OnGetCheckboxState = [&](int32_t i, int32_t& s) { s = states[i]; };
  b->OnSetCheckboxState = [&](int32_t i, int32_t s) { states[i] = s; };
  b->setShowCheckboxes(true);
  const QRect box = b->checkboxRect();
  const QPoint inBox = QPoint(2 * b->thumbSize(), 0) + box.center();
  ASSERT_EQ(b->hitTest(inBox.x(), inBox.y()), 2);
  ASSERT_TRUE(b->hitCheckbox(inBox.x(), inBox.y()));
  QTest::mouseClick(b.get(), Qt::LeftButton, Qt::NoModifier, inBox);
  EXPECT_EQ(states[2], 1);
  EXPECT_TRUE(selection(*b).empty());
  QTest::mouseClick(b.get(), Qt::LeftButton, Qt::NoModifier, inBox);
  EXPECT_EQ(states[2], 0);
  states[3] = 2;  // grayed becomes checked
  QTest::mouseClick(b.get(), Qt::LeftButton, Qt::NoModifier, inBox + QPoint(b->thumbSize(), 0));
  EXPECT_EQ(states[3], 1);
  // Outside the box the click selects; with check boxes Ctrl does not add.
  QTest::mouseClick(b.get(), Qt::LeftButton, Qt::NoModifier, cellCentre(*b, 5));
  QTest::mouseClick(b.get(), Qt::LeftButton, Qt::ControlModifier, cellCentre(*b, 6));
  EXPECT_EQ(selection(*b), (std::set<int32_t>{6}));
}

// A count change reaches the drawing only after the collector has reset the
// store; the selection is cleared by it.
TEST_F(ThumbBrowser, CountChangeResetsStoreAndSelection) {
  auto b = make(520, 400, 20);
  ASSERT_TRUE(waitFor([&] { return !b->getThumb(0, false).isNull(); }));
  b->selectAll(true);
  b->setThumbCount(5);
  EXPECT_EQ(b->itemCount(), 20);
  ASSERT_TRUE(waitFor([&] { return b->itemCount() == 5; }));
  EXPECT_EQ(b->getSelectedCount(), 0);
  EXPECT_EQ(b->getNextSelected(10), -1);
  ASSERT_TRUE(waitFor([&] { return b->requests().empty() && !owner.busy(); }));
  for (int32_t i : b->cacheOrder()) EXPECT_LT(i, 5);
}

// A count set while the collector is about to sleep is not lost: each of
// many quick changes reaches the drawn count without any other wake-up.
TEST_F(ThumbBrowser, EveryCountChangeArrives) {
  auto b = make(520, 400, 0, false);
  for (int32_t n = 1; n <= 300; ++n) {
    b->setThumbCount(n);
    ASSERT_TRUE(waitFor([&] { return b->itemCount() == n; }, 5000)) << n;
  }
}

// Ending the browser while the owner's handler is busy waits for the handler
// and returns; nothing deadlocks, whatever the collector had queued.
TEST_F(ThumbBrowser, EndingWhileTheHandlerWorks) {
  for (int round = 0; round < 3; ++round) {
    auto b = make(520, 400, 50, false);
    std::atomic<bool> finished{false};
    std::atomic<bool> started{false};
    b->OnRequestBitmap = [&](TThumbCollectorThread*, int32_t, QImage& bitmap) {
      started = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
      bitmap = colouredPicture(1);
      finished = true;
    };
    b->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(b.get()));
    ASSERT_TRUE(waitFor([&] { return started.load(); }));
    const auto start = std::chrono::steady_clock::now();
    b.reset();
    EXPECT_TRUE(finished);
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count(),
              2000);
    QCoreApplication::processEvents();
  }
}

// The cell under the mouse is drawn enlarged but never more than 10 pixels
// outside; resting near the bottom edge creeps the view down.
TEST_F(ThumbBrowser, MouseNearTheEdgeScrolls) {
  auto b = make(520, 400, 200);
  b->setAutoEnlarge(true);
  QEnterEvent enter(QPointF(100, 395), QPointF(100, 395), b->mapToGlobal(QPointF(100, 395)));
  QApplication::sendEvent(b.get(), &enter);
  QTest::mouseMove(b.get(), QPoint(100, 395));
  ASSERT_EQ(b->scrollBar()->value(), 0);
  ASSERT_TRUE(waitFor([&] { return b->scrollBar()->value() >= 2; }, 3000));
  EXPECT_GE(b->hotIndex(), 0);
}

}  // namespace
}  // namespace vantrel
