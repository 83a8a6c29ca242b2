// The wizard's picker: a strip of large tiles, each a picture with a caption
// under it, in a row or a column. When the tiles do not all fit, two small
// scroll buttons at the ends move the first shown tile by one. The control
// tells its owner when the tile under the pointer changes, when the selection
// is set and when the selected tile is double-clicked. In buttons mode each
// tile is a flat push button instead, and one click confirms a choice.
#pragma once

#include <QWidget>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class QToolButton;

namespace vantrel {

class TImageList;

class TChooserItem {
 public:
  ~TChooserItem();

  std::string Caption;
  std::string Hint;
  int32_t ImageIndex = -1;
  int32_t Tag = -1;
  bool Enabled = true;
  // The tile's button in buttons mode.
  QToolButton* Button = nullptr;
};

class TChooser : public QWidget {
  Q_OBJECT

 public:
  using TNotify = std::function<void(TChooser* sender)>;

  explicit TChooser(QWidget* owner = nullptr);
  ~TChooser() override;

  // A new tile with the initial values, appended; the caller fills it.
  TChooserItem* addItem();
  TChooserItem* getItem(int index) const;
  int count() const { return static_cast<int>(fItems.size()); }
  // Empties the list. The removed tiles are freed, and a selection or hover
  // that pointed at one of them is cleared (no event), so no reference to a
  // freed tile remains.
  void clear();
  // Repaints and fires OnSelChange, also when the item did not change.
  void setSelected(TChooserItem* item);
  // 0 horizontal, 1 vertical; no repaint.
  void setOrientation(int32_t orientation);
  void setButtonsMode(bool on);
  void updateButtonGlyphs();
  // The tile at the point; -1 only for an empty list.
  int itemAtPoint(int x, int y);
  // The tile's position; clipped is only ever set here, never cleared.
  QPoint getItemPos(int index, bool& clipped) const;
  void scrollBack();
  void scrollForward();

  int32_t fOrientation = 0;
  uint16_t fCornerRadius = 5;
  // Not owned.
  TImageList* fImages = nullptr;
  TChooserItem* fSelected = nullptr;
  TChooserItem* fHover = nullptr;
  QToolButton* fForwardButton = nullptr;
  QToolButton* fBackButton = nullptr;
  QToolButton* fTopButton = nullptr;
  QToolButton* fBottomButton = nullptr;
  int32_t fFirstVisible = 0;
  int32_t fItemWidth = 120;
  int32_t fItemHeight = 150;
  int32_t fMargin = 0;
  TNotify OnSelChange;
  TNotify OnChange;
  TNotify OnItemDblClick;
  int32_t fMouseX = 0;
  int32_t fMouseY = 0;
  bool fButtonsMode = false;
  int32_t fSpacing = 2;
  // 0 start, 1 end, 2 centre.
  int32_t fAlignment = 2;
  bool fDrawPartlyVisible = false;

  // The last tile drawn by the last paint (-1 none; tests).
  int lastShown() const { return fLastShown; }

 protected:
  void paintEvent(QPaintEvent* e) override;
  void resizeEvent(QResizeEvent* e) override;
  void mouseMoveEvent(QMouseEvent* e) override;
  void mousePressEvent(QMouseEvent* e) override;
  void mouseDoubleClickEvent(QMouseEvent* e) override;
  void enterEvent(QEnterEvent* e) override;
  void leaveEvent(QEvent* e) override;
  bool eventFilter(QObject* watched, QEvent* e) override;

 private:
  QToolButton* makeScrollButton(const char* name, const char* picture);
  QToolButton* makeItemButton(int index);
  void paintButtons();
  void updateScrollButtons(int lastShown);
  void OnResize();
  TChooserItem* itemOfButton(QObject* button) const;

  std::vector<std::unique_ptr<TChooserItem>> fItems;
  int fLastShown = -1;
};

}  // namespace vantrel
