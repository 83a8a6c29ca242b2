/*
 * Draws a strip of tiles and turns pointer input into hover, selection and confirmation callbacks.
 * Painting and hit testing share one geometry, getItemPos, which counts from the first shown tile
 * fFirstVisible. Scrolling only moves that index and asks for a repaint; the paint then finds the
 * last tile that fits and shows or hides the scroll buttons to match. In buttons mode the paint
 * places child buttons instead of drawing, and an event filter on them supplies the hover that the
 * control's own mouse handlers otherwise track. fSelected and fHover point into fItems, so they
 * must be cleared before tiles are freed.
 */
#include "ui/main/chooser.h"

#include <QEnterEvent>
#include <QImage>
#include <QMouseEvent>
#include <QPainter>
#include <QPalette>
#include <QToolButton>

#include "foundation/logger.h"
#include "ui/common/pictures.h"

namespace vantrel {

namespace {

// The width and height of a button's glyph; 0 x 0 without one.
QSize glyphSize(const QToolButton* b) { return b->icon().isNull() ? QSize(0, 0) : b->iconSize(); }

}  // namespace

// The button is also a child of the chooser. Deleting it here takes it off the parent's child
// list, so it is not deleted a second time.
TChooserItem::~TChooserItem() { delete Button; }

TChooser::TChooser(QWidget* owner) : QWidget(owner) {
  LogFmt(TLogLevel::INFO, "TChooser.create");
  setObjectName("Chooser");
  setMouseTracking(true);
  setFocusPolicy(Qt::ClickFocus);
  setAutoFillBackground(true);
  LogFmt(TLogLevel::INFO, "init");
  fBackButton = makeScrollButton("ChooserBackButton", "chooser_back");
  fForwardButton = makeScrollButton("ChooserForwardButton", "chooser_forward");
  fTopButton = makeScrollButton("ChooserTopButton", "chooser_top");
  fBottomButton = makeScrollButton("ChooserBottomButton", "chooser_bottom");
  connect(fBackButton, &QToolButton::clicked, this, [this] { scrollBack(); });
  connect(fTopButton, &QToolButton::clicked, this, [this] { scrollBack(); });
  connect(fForwardButton, &QToolButton::clicked, this, [this] { scrollForward(); });
  connect(fBottomButton, &QToolButton::clicked, this, [this] { scrollForward(); });
  // Must follow the creation of all four scroll buttons, because it dereferences each of them.
  setOrientation(0);
  LogFmt(TLogLevel::INFO, "TChooser.create done");
}

TChooser::~TChooser() {
  LogFmt(TLogLevel::INFO, "TChooser destroy");
  fItems.clear();
}

QToolButton* TChooser::makeScrollButton(const char* name, const char* picture) {
  auto* b = new QToolButton(this);
  b->setObjectName(name);
  b->setAutoRaise(true);
  b->setFocusPolicy(Qt::NoFocus);
  LoadPNG6(b, picture);
  // The size matters beyond looks: getItemPos reserves the button's width or height at the ends of
  // the strip. A button without a glyph becomes 0 x 0 and reserves nothing.
  b->resize(glyphSize(b));
  return b;
}

// ---- items ---------------------------------------------------------------------------

TChooserItem* TChooser::addItem() {
  fItems.push_back(std::make_unique<TChooserItem>());
  TChooserItem* item = fItems.back().get();
  // The new tile still has ImageIndex -1 here, as the caller fills it afterwards. Its own glyph
  // therefore comes with a later updateButtonGlyphs, for example the one in OnResize.
  if (fButtonsMode) {
    item->Button = makeItemButton(count() - 1);
    updateButtonGlyphs();
  }
  return item;
}

TChooserItem* TChooser::getItem(int index) const {
  // Out-of-range indexes give null, which lets callers pass on the -1 that itemAtPoint returns for
  // an empty list.
  if (index < 0 || index >= count()) return nullptr;
  return fItems[static_cast<size_t>(index)].get();
}

void TChooser::clear() {
  fSelected = nullptr;
  fHover = nullptr;
  fItems.clear();
  fFirstVisible = 0;
  update();
}

void TChooser::setSelected(TChooserItem* item) {
  fSelected = item;
  update();
  if (OnSelChange) OnSelChange(this);
}

// Swaps the pair of scroll buttons in use; the next paint then hides those that have nothing to
// scroll to. Tile and button sizes are not recomputed here but in OnResize. Only a column shows a
// partly visible tile.
void TChooser::setOrientation(int32_t orientation) {
  fOrientation = orientation;
  const bool horizontal = orientation == 0;
  fBackButton->setVisible(horizontal);
  fBackButton->setEnabled(horizontal);
  fForwardButton->setVisible(horizontal);
  fForwardButton->setEnabled(horizontal);
  fTopButton->setVisible(!horizontal);
  fTopButton->setEnabled(!horizontal);
  fBottomButton->setVisible(!horizontal);
  fBottomButton->setEnabled(!horizontal);
  fDrawPartlyVisible = !horizontal;
}

void TChooser::setButtonsMode(bool on) {
  // Without this return, a repeated switch-on would give tiles a second button and lose the
  // pointer to the first.
  if (on == fButtonsMode) return;
  fButtonsMode = on;
  for (size_t i = 0; i < fItems.size(); ++i) {
    TChooserItem* item = fItems[i].get();
    if (on) {
      item->Button = makeItemButton(static_cast<int>(i));
    } else {
      delete item->Button;
      item->Button = nullptr;
    }
  }
  if (on) updateButtonGlyphs();
  update();
}

QToolButton* TChooser::makeItemButton(int index) {
  auto* b = new QToolButton(this);
  b->setObjectName(QString("ChooserItemButton%1").arg(index));
  b->setAutoRaise(true);
  b->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
  b->setContentsMargins(1, 1, 1, 1);
  // Links the button to its tile by position. The link holds because tiles are only appended or
  // all removed together, so an index never shifts.
  b->setProperty("chooserIndex", index);
  b->setMouseTracking(true);
  b->installEventFilter(this);
  // The tile is looked up at click time. One click selects and confirms: OnItemDblClick fires,
  // OnSelChange does not.
  connect(b, &QToolButton::clicked, this, [this, b] {
    TChooserItem* it = itemOfButton(b);
    if (!it || !it->Enabled) return;
    fSelected = it;
    if (OnItemDblClick) OnItemDblClick(this);
  });
  return b;
}

TChooserItem* TChooser::itemOfButton(QObject* button) const {
  const QVariant v = button->property("chooserIndex");
  return v.isValid() ? getItem(v.toInt()) : nullptr;
}

void TChooser::updateButtonGlyphs() {
  if (!fButtonsMode) return;
  for (const auto& item : fItems) {
    // Buttons that already have an icon are skipped, so repeated calls are cheap, but a later
    // change of ImageIndex does not replace the picture here.
    if (!item->Button || !item->Button->icon().isNull()) continue;
    if (fImages && item->ImageIndex != -1) {
      const QPixmap p = fImages->get(item->ImageIndex);
      if (!p.isNull()) {
        item->Button->setIcon(QIcon(p));
        item->Button->setIconSize(p.size());
      }
    }
  }
}

// ---- geometry --------------------------------------------------------------------------

QPoint TChooser::getItemPos(int index, bool& clipped) const {
  // Works along one axis and returns 0 for the other. Example in a row: width 500, scroll buttons
  // 20 wide, no margin, three tiles of 120 with spacing 2. start is 20, limit 480 and total 380,
  // so centring adds 50 and the tiles lie at 70, 192 and 314.
  const bool horizontal = fOrientation == 0;
  int start, limit, extent, size, step;
  if (horizontal) {
    start = fBackButton->width() + fMargin;
    limit = width() - (fForwardButton->width() + fMargin);
    extent = width();
    size = fItemWidth;
    step = fItemWidth + fSpacing;
  } else {
    start = fTopButton->height() + fMargin;
    limit = height() - (fBottomButton->height() + fMargin);
    extent = height();
    size = fItemHeight;
    step = fItemHeight + fSpacing;
  }
  const int total = start + size * count();
  if (total < limit) {
    if (fAlignment == 1) start += limit - total;
    if (fAlignment == 2) start += (limit - total) / 2;
  }
  // Tiles before the first shown one get smaller coordinates, which may be negative: with start
  // 20, step 122 and fFirstVisible 1, tile 0 lies at -102.
  const int coordinate = start + (index - fFirstVisible) * step;
  if (!clipped && coordinate + step >= limit) {
    // The last tile may run into the space kept for the forward or bottom button, since that
    // button is not needed once the tile is shown. With four tiles of 120 from 20, the last ends
    // at 506: it fits a width of 506 but is clipped at 500.
    const bool lastFits = index == count() - 1 && coordinate + size <= extent;
    if (!lastFits) clipped = true;
  }
  return horizontal ? QPoint(coordinate, 0) : QPoint(0, coordinate);
}

int TChooser::itemAtPoint(int x, int y) {
  // The gap is split between neighbours. With spacing 2, a tile at 70 and 120 wide takes 69 to
  // 191, and the next one starts at 192.
  const int half = fSpacing / 2;
  int result = 0;
  bool clipped = false;
  for (int i = 0; i < count(); ++i) {
    const QPoint p = getItemPos(i, clipped);
    if (p.x() < 0 || p.y() < 0) continue;
    // No earlier tile matched, so the first clipped tile takes the point.
    if (clipped) {
      result = i;
      break;
    }
    const bool last = i == count() - 1;
    if (fOrientation == 0) {
      if (x >= p.x() - half && (x <= p.x() + fItemWidth + half || last)) {
        result = i;
        break;
      }
    } else {
      if (y >= p.y() - half && (y <= p.y() + fItemHeight + half || last)) {
        result = i;
        break;
      }
    }
  }
  // If no tile matches and none is clipped, result is still 0, the first tile. For an empty list
  // the minimum turns it into -1.
  return std::min(result, count() - 1);
}

void TChooser::scrollBack() {
  fFirstVisible = std::max(0, fFirstVisible - 1);
  update();
}

void TChooser::scrollForward() {
  fFirstVisible = std::min(count() - 1, fFirstVisible + 1);
  // An empty list makes the minimum above -1; the index must not stay negative.
  if (fFirstVisible < 0) fFirstVisible = 0;
  update();
}

// ---- painting ---------------------------------------------------------------------------

void TChooser::updateScrollButtons(int lastShown) {
  // Compares with the last index: of four tiles with 2 as the last shown, 2 < 3 keeps the forward
  // button. An empty list passes -1, and both buttons are hidden.
  fLastShown = lastShown;
  if (fOrientation == 0) {
    fBackButton->setVisible(fFirstVisible > 0);
    fForwardButton->setVisible(lastShown < count() - 1);
  } else {
    fTopButton->setVisible(fFirstVisible > 0);
    fBottomButton->setVisible(lastShown < count() - 1);
  }
}

void TChooser::paintEvent(QPaintEvent* e) {
  if (fButtonsMode) {
    paintButtons();
    return;
  }
  QPainter painter(this);
  const QColor controlColor = palette().color(backgroundRole());
  QFont font = painter.font();
  font.setPixelSize(16);
  painter.setFont(font);
  int lastShown = -1;
  bool clipped = false;
  for (int i = fFirstVisible; i < count(); ++i) {
    TChooserItem* item = fItems[static_cast<size_t>(i)].get();
    const QPoint pos = getItemPos(i, clipped);
    if (pos.x() < 0) break;
    // A row ends before the first clipped tile. A column goes on, draws it and covers it below.
    if (clipped && !fDrawPartlyVisible) break;
    const int x = pos.x(), y = pos.y();

    QImage picture;
    if (item->ImageIndex != -1 && fImages) {
      const QPixmap p = fImages->get(item->ImageIndex);
      if (!p.isNull()) picture = p.toImage().convertToFormat(QImage::Format_ARGB32);
    }
    // Disabled pictures are faded to a quarter of their opacity, for example alpha 255 to 63. The
    // ARGB32 conversion above is what allows the scan lines to be edited as QRgb values, and the
    // change affects this copy only.
    if (!item->Enabled && !picture.isNull()) {
      for (int py = 0; py < picture.height(); ++py) {
        auto* line = reinterpret_cast<QRgb*>(picture.scanLine(py));
        for (int px = 0; px < picture.width(); ++px)
          line[px] = qRgba(qRed(line[px]), qGreen(line[px]), qBlue(line[px]), qAlpha(line[px]) / 4);
      }
    }

    QColor textColor = Qt::black;
    // Selection wins over hover when a tile is both. A disabled selected tile still gets the
    // highlight, but its caption turns grey below.
    if (item == fSelected || item == fHover) {
      QPen pen(QColor(0x80, 0x80, 0x80));
      pen.setWidth(1);
      QBrush brush(palette().color(QPalette::Highlight));
      if (item == fHover && item != fSelected) {
        const QColor light = adjustColorBrightness(QColor(0xC0, 0xC0, 0xC0), 1.2);
        pen.setColor(light);
        brush.setColor(light);
      } else if (item->Enabled) {
        textColor = palette().color(QPalette::HighlightedText);
      }
      painter.setPen(pen);
      painter.setBrush(brush);
      painter.drawRoundedRect(QRectF(x, y, fItemWidth - 1, fItemHeight - 1), fCornerRadius / 2.0,
                              fCornerRadius / 2.0);
      painter.setBrush(controlColor);
    }
    // Centred, then raised by 10 pixels to leave room for the caption: a picture 64 high in a tile
    // of 150 starts 33 below the tile's top.
    if (!picture.isNull())
      painter.drawImage((x + (fItemWidth - picture.width()) / 2), y + (fItemHeight - picture.height()) / 2 - 10,
                        picture);
    if (!item->Enabled) textColor = QColor(0xC0, 0xC0, 0xC0);
    painter.setPen(textColor);
    const QFontMetrics fm(painter.font());
    const int textHeight = fm.height();
    const int bottom = y + fItemHeight;
    // Room for two wrapped caption lines plus 3 pixels at the tile's bottom: with a line height of
    // 20 in a tile of 150 at y 0, the text starts at 107.
    const QRect textRect(QPoint(x + 5, bottom - (2 * textHeight + 3)), QPoint(x + fItemWidth - 5, bottom));
    painter.drawText(textRect, Qt::AlignHCenter | Qt::AlignTop | Qt::TextWordWrap, qs(item->Caption));
    painter.setPen(Qt::black);
    if (clipped) {
      // The partly visible tile of a column is covered up to the control's
      // bottom. Covered, it does not count as shown: the bottom button stays,
      // so the tile can still be scrolled into view.
      painter.setPen(controlColor);
      painter.setBrush(controlColor);
      painter.drawRect(QRect(QPoint(x, y), QPoint(fItemWidth, height())));
      break;
    }
    lastShown = i;
  }
  updateScrollButtons(lastShown);
  QWidget::paintEvent(e);
}

void TChooser::paintButtons() {
  int lastShown = -1;
  bool clipped = false;
  // Starts at 0 rather than at fFirstVisible, because buttons scrolled out at the front must be
  // hidden too. Clipped tiles are hidden in a column as well. Caption, hint and enabled state are
  // copied at each paint, so a tile changed by its owner needs a repaint to show it.
  for (int i = 0; i < count(); ++i) {
    TChooserItem* item = fItems[static_cast<size_t>(i)].get();
    const QPoint pos = getItemPos(i, clipped);
    if (!item->Button) continue;
    if (i < fFirstVisible || clipped) {
      item->Button->hide();
      continue;
    }
    item->Button->setText(qs(item->Caption));
    item->Button->setToolTip(qs(item->Hint));
    item->Button->setEnabled(item->Enabled);
    item->Button->setGeometry(pos.x(), pos.y(), fItemWidth, fItemHeight);
    item->Button->show();
    lastShown = i;
  }
  updateScrollButtons(lastShown);
}

void TChooser::resizeEvent(QResizeEvent* e) {
  QWidget::resizeEvent(e);
  OnResize();
}

void TChooser::OnResize() {
  LogFmt(TLogLevel::INFO, "TChooser.OnResize");
  // The tile takes the control's full height in a row and its full width in a column; its other
  // dimension stays as set. Only the scroll buttons of the current orientation are placed.
  if (fOrientation == 0) {
    fItemHeight = height();
    fBackButton->setGeometry(0, 0, glyphSize(fBackButton).width(), fItemHeight);
    const int w = glyphSize(fForwardButton).width();
    fForwardButton->setGeometry(width() - w, 0, w, fItemHeight);
  } else {
    fItemWidth = width();
    fTopButton->setGeometry(0, 0, fItemWidth, glyphSize(fTopButton).height());
    const int h = glyphSize(fBottomButton).height();
    fBottomButton->setGeometry(0, height() - h, fItemWidth, h);
  }
  updateButtonGlyphs();
}

// ---- mouse ----------------------------------------------------------------------------

void TChooser::mouseMoveEvent(QMouseEvent* e) {
  if (fButtonsMode) return;
  fMouseX = e->position().toPoint().x();
  fMouseY = e->position().toPoint().y();
  TChooserItem* item = getItem(itemAtPoint(fMouseX, fMouseY));
  // Over a disabled tile the previous hover stays. fHover is set before OnChange, so the owner can
  // read it in the callback.
  if (item && item != fHover && item->Enabled) {
    fHover = item;
    update();
    if (OnChange) OnChange(this);
  }
}

void TChooser::mousePressEvent(QMouseEvent* e) {
  if (fButtonsMode) return;
  fMouseX = e->position().toPoint().x();
  fMouseY = e->position().toPoint().y();
  if (focusPolicy() != Qt::NoFocus) setFocus(Qt::MouseFocusReason);
  TChooserItem* item = getItem(itemAtPoint(fMouseX, fMouseY));
  // Unlike setSelected, fires only when the selection really changes, and never selects a disabled
  // tile.
  if (item && item != fSelected && item->Enabled) {
    fSelected = item;
    update();
    if (OnSelChange) OnSelChange(this);
  }
  QWidget::mousePressEvent(e);
}

void TChooser::mouseDoubleClickEvent(QMouseEvent* e) {
  if (fButtonsMode) return;
  // Uses the position stored by the last press or move. The first press of the double click has
  // already selected an enabled tile, so the comparison holds; a disabled tile is not reported
  // unless it was already selected.
  TChooserItem* item = getItem(itemAtPoint(fMouseX, fMouseY));
  if (OnItemDblClick && item && fSelected == item) OnItemDblClick(this);
  QWidget::mouseDoubleClickEvent(e);
}

void TChooser::enterEvent(QEnterEvent* e) {
  if (fButtonsMode) return;
  QWidget::enterEvent(e);
}

void TChooser::leaveEvent(QEvent* e) {
  if (fButtonsMode) return;
  if (fHover) {
    fHover = nullptr;
    update();
    // OnChange also reports the loss of the hover, so the owner must expect fHover to be null.
    if (OnChange) OnChange(this);
  }
  QWidget::leaveEvent(e);
}

bool TChooser::eventFilter(QObject* watched, QEvent* e) {
  // Objects without the chooserIndex property give null and pass straight through.
  if (TChooserItem* item = itemOfButton(watched)) {
    if (e->type() == QEvent::MouseMove) {
      const auto* m = static_cast<QMouseEvent*>(e);
      // The button reports positions in its own coordinates; the stored ones are the chooser's.
      const QPoint p = static_cast<QWidget*>(watched)->mapToParent(m->position().toPoint());
      fMouseX = p.x();
      fMouseY = p.y();
      if (item->Enabled && item != fHover) {
        fHover = item;
        if (OnChange) OnChange(this);
      }
    } else if (e->type() == QEvent::Leave) {
      if (fHover) {
        fHover = nullptr;
        if (OnChange) OnChange(this);
      }
    }
  }
  // The events are only observed, not consumed, so the button still gets them for its own hover
  // look and clicks.
  return QWidget::eventFilter(watched, e);
}

}  // namespace vantrel
