/*
 * Puts named PNG files into widgets and picture lists, asks the user questions in modal boxes, and
 * does small window, text, colour and rectangle work. The loaders share one path: loadPicture
 * resolves, decodes and logs, and a null pixmap from it tells the caller to leave its target
 * alone. The message functions likewise meet in showBox, which lets an installed hook answer
 * before a real box is built. That hook is the state the functions share, and a mutex guards it;
 * the remaining helpers work on their arguments.
 */
#include "ui/common/pictures.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QWidget>

#include <algorithm>
#include <cmath>
#include <mutex>

#include "foundation/logger.h"
#include "foundation/language.h"
#include "foundation/paths.h"
#include "foundation/utils.h"

namespace vantrel {

// ---- image list ---------------------------------------------------------------

namespace {

// Exceeding one side is enough to scale both, without regard to proportions: in a 32x32 list a
// 64x16 picture becomes 32x32, so its height is stretched.
QPixmap fittedToList(const QPixmap& picture, int width, int height) {
  if (picture.width() > width || picture.height() > height)
    return picture.scaled(width, height, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
  return picture;
}

}  // namespace

// Gives the new picture's index, or -1 for a null picture, which takes up no index.
int TImageList::add(const QPixmap& picture) {
  if (picture.isNull()) return -1;
  images_.push_back(fittedToList(picture, width_, height_));
  return count() - 1;
}

bool TImageList::replace(int index, const QPixmap& picture) {
  if (index < 0 || index >= count() || picture.isNull()) return false;
  images_[static_cast<size_t>(index)] = fittedToList(picture, width_, height_);
  return true;
}

QPixmap TImageList::get(int index) const {
  if (index < 0 || index >= count()) return {};
  return images_[static_cast<size_t>(index)];
}

// ---- loaders --------------------------------------------------------------------

namespace {

// The picture of the name, or a null pixmap after the loader's ERROR line.
QPixmap loadPicture(const char* loader, const std::string& name) {
  const std::string path = GetImageFilePath(name);
  // An empty path is how a missing file shows itself here, hence the empty "resolved to" in the
  // log line.
  if (path.empty()) {
    LogFmt(TLogLevel::ERROR, "%s: \"%s\" (resolved to \"%s\") does not exist!", std::string(loader), name, path);
    return {};
  }
  QPixmap p;
  if (!p.load(qs(path), "PNG")) {
    LogFmt(TLogLevel::WARNING, "%s: \"%s\" cannot be decoded as PNG", std::string(loader), path);
    return {};
  }
  return p;
}

}  // namespace

QPixmap LoadPNG1(const std::string& name) { return loadPicture("LoadPNG1", name); }

void LoadPNG2(QPixmap& graphic, const std::string& name) {
  QPixmap p = loadPicture("LoadPNG2", name);
  if (!p.isNull()) graphic = p;
}

// A failed load adds no placeholder, so pictures added afterwards get an index one lower than they
// otherwise would.
void LoadPNG3(TImageList& imageList, const std::string& name) {
  QPixmap p = loadPicture("LoadPNG3", name);
  if (!p.isNull()) imageList.add(p);
}

void LoadPNG4(QLabel* imageControl, const std::string& name) {
  QPixmap p = loadPicture("LoadPNG4", name);
  if (!p.isNull() && imageControl) imageControl->setPixmap(p);
}

void LoadPNG5(QAbstractButton* button, const std::string& name) {
  QPixmap p = loadPicture("LoadPNG5", name);
  if (!p.isNull() && button) {
    button->setIcon(QIcon(p));
    // Without this the button would draw the icon at its style's default size instead of the
    // picture's own.
    button->setIconSize(p.size());
  }
}

// Works as LoadPNG5 does; only the loader name in the log lines differs.
void LoadPNG6(QAbstractButton* button, const std::string& name) {
  QPixmap p = loadPicture("LoadPNG6", name);
  if (!p.isNull() && button) {
    button->setIcon(QIcon(p));
    button->setIconSize(p.size());
  }
}

// ---- message boxes --------------------------------------------------------------

namespace {

std::mutex gHookMutex;
TMessageDlgHook gHook;

// Hands out a copy so that the hook runs with the mutex released. A hook may then call
// SetMessageDlgHook or open another box without locking the mutex twice.
TMessageDlgHook currentHook() {
  std::lock_guard lock(gHookMutex);
  return gHook;
}

// Logs first, so boxes answered by a hook appear in the log too. checkState goes both ways: it
// sets the initial tick and receives the final one.
int32_t showBox(const TMessageDlgRequest& request, bool& checkState) {
  LogFmt(TLogLevel::INFO, "MessageDlg: %s: %s", request.caption, request.text);
  if (TMessageDlgHook hook = currentHook()) return hook(request, checkState);
  QMessageBox box(QApplication::activeWindow());
  box.setObjectName("MessageDlg");
  box.setWindowTitle(qs(request.caption));
  box.setText(qs(request.text));
  // Plain text keeps Qt from detecting markup, so a message containing "<b>" shows those
  // characters.
  box.setTextFormat(Qt::PlainText);
  switch (request.type) {
    case TMsgDlgType::mtWarning: box.setIcon(QMessageBox::Warning); break;
    case TMsgDlgType::mtError: box.setIcon(QMessageBox::Critical); break;
    case TMsgDlgType::mtInformation: box.setIcon(QMessageBox::Information); break;
    case TMsgDlgType::mtConfirmation: box.setIcon(QMessageBox::Question); break;
  }
  std::vector<std::pair<QAbstractButton*, int32_t>> map;
  for (const TMsgDlgButton& b : request.buttons) {
    // The role guides the box's button layout and its handling of Escape, not the result. A code
    // not listed below, such as mrIgnore, stays an ActionRole.
    QMessageBox::ButtonRole role = QMessageBox::ActionRole;
    if (b.result == mrOk || b.result == mrYes || b.result == mrYesToAll) role = QMessageBox::AcceptRole;
    if (b.result == mrNo || b.result == mrNoToAll) role = QMessageBox::NoRole;
    if (b.result == mrCancel) role = QMessageBox::RejectRole;
    QPushButton* button = box.addButton(qs(b.caption), role);
    button->setObjectName(QString("MessageDlgButton%1").arg(b.result));
    // For buttons added with their own captions exec() gives no usable code, so the clicked button
    // is looked up here afterwards.
    map.emplace_back(button, b.result);
  }
  QCheckBox* check = nullptr;
  if (!request.checkBoxText.empty()) {
    check = new QCheckBox(qs(request.checkBoxText));
    check->setChecked(checkState);
    // The box takes ownership of the check box, which is why it was created without a parent.
    box.setCheckBox(check);
  }
  box.exec();
  // Read back whichever button ended the box, so a tick counts with No as well.
  if (check) checkState = check->isChecked();
  for (const auto& [button, result] : map)
    if (box.clickedButton() == button) return result;
  return mrCancel;
}

}  // namespace

void SetMessageDlgHook(TMessageDlgHook hook) {
  std::lock_guard lock(gHookMutex);
  // An empty hook brings the real boxes back, because showBox tests it before calling.
  gHook = std::move(hook);
}

int32_t MessageDlg(const std::string& caption, const std::string& text, TMsgDlgType type,
                   const std::vector<TMsgDlgButton>& buttons) {
  bool unused = false;
  return showBox({caption, text, type, buttons, {}}, unused);
}

bool ConfirmDlg(const std::string& caption, const std::string& message) {
  return MessageDlg(caption, message, TMsgDlgType::mtConfirmation,
                    {{mrYes, translate("gui_Yes")}, {mrNo, translate("gui_No")}}) == mrYes;
}

bool ConfirmWithCheckBox(const std::string& caption, const std::string& message, const std::string& checkText,
                         bool& dontAsk, bool storedAnswer) {
  if (dontAsk) return storedAnswer;
  bool state = dontAsk;
  const int32_t answer = showBox({caption, message, TMsgDlgType::mtConfirmation,
                                  {{mrYes, translate("gui_Yes")}, {mrNo, translate("gui_No")}}, checkText},
                                 state);
  // Only the tick is handed back here. The caller has to keep the returned answer itself to pass
  // it as storedAnswer next time.
  dontAsk = state;
  return answer == mrYes;
}

// ---- window operations ----------------------------------------------------------

void ResizeFormAnimated(QWidget* form, int width, int height, bool keepCentred, int steps,
                        const std::function<void(int, int)>& onStep) {
  if (!form) return;
  // Guards the divisions below against zero.
  if (steps < 1) steps = 1;
  // The old minimum would otherwise stop the window from shrinking below it.
  form->setMinimumSize(std::min(width, form->width()), std::min(height, form->height()));
  int dw, dh;
  do {
    // The step follows the size still missing: from 400 to 500 with 4 steps the width grows by 25,
    // then 19, then 14.
    dw = static_cast<int>(std::lround(static_cast<double>(width - form->width()) / steps));
    dh = static_cast<int>(std::lround(static_cast<double>(height - form->height()) / steps));
    form->resize(form->width() + dw, form->height() + dh);
    if (onStep) onStep(dw, dh);
    if (keepCentred) {
      if (QScreen* screen = form->screen()) {
        const QRect s = screen->geometry();
        // The screen's own origin is added because on a desktop of several screens it need not be
        // (0, 0).
        form->move(s.x() + (s.width() - form->width()) / 2, s.y() + (s.height() - form->height()) / 2);
      }
    }
    WaitMilliseconds(40);
  } while (std::abs(dw) > 1 || std::abs(dh) > 1);
  // This also pulls a growing window over the last pixels: with 4 steps and 5 pixels to go, the
  // final step is 1 and 4 remain.
  form->setMinimumSize(width, height);
}

QString DrawTextEllipsis(QPainter& painter, const QRect& rect, int x, int y, const QString& text) {
  const QFontMetrics fm(painter.font());
  QString shown = text;
  if (x + fm.horizontalAdvance(shown) > rect.right()) {
    QString cut = text;
    do {
      // Shortens the bare text, not the shown one, so the dots don't pile up. Once nothing is
      // left, "..." is drawn even if too wide and the clip cuts it.
      cut.chop(1);
      shown = cut + "...";
    } while (!cut.isEmpty() && x + fm.horizontalAdvance(shown) > rect.right());
  }
  painter.save();
  painter.setClipRect(rect);
  // drawText expects the baseline, while y is the top of the text, so the ascent is added.
  painter.drawText(QPoint(x, y + fm.ascent()), shown);
  painter.restore();
  return shown;
}

// Red sits in the lowest byte: 0x00FF8000 gives red 0, green 128, blue 255. Bits above the lower
// 24 are ignored.
QColor ColorFromBGR(int64_t value) {
  const auto v = static_cast<uint32_t>(value);
  return QColor(static_cast<int>(v & 0xFF), static_cast<int>((v >> 8) & 0xFF), static_cast<int>((v >> 16) & 0xFF));
}

int64_t ColorToBGR(const QColor& color) {
  return static_cast<int64_t>(color.red()) | (static_cast<int64_t>(color.green()) << 8) |
         (static_cast<int64_t>(color.blue()) << 16);
}

// With factor 1.5 a part of 200 becomes 300 and is limited to 255. The result is opaque, as alpha
// is not carried over.
QColor adjustColorBrightness(const QColor& color, double factor) {
  auto part = [factor](int v) {
    const long r = std::lround(v * factor);
    return static_cast<int>(std::clamp<long>(r, 0, 255));
  };
  return QColor(part(color.red()), part(color.green()), part(color.blue()));
}

// bw and bh carry the box in and the fitted size out. A 400x300 picture in a 100x50 box first gets
// 100x75, which is too high, so the width becomes 67 and the height 50.
void fitSize(int sw, int sh, int& bw, int& bh) {
  if (sw <= 0 || sh <= 0) {
    bw = bh = 0;
    return;
  }
  const double ratio = static_cast<double>(sw) / sh;
  int w = std::min(bw, sw);
  int h = static_cast<int>(std::nearbyint(w / ratio));
  if (h > bh) {
    w = static_cast<int>(std::nearbyint(bh * ratio));
    // A 10x1000 picture in a 100x100 box would end up 1 pixel wide and is given as (0, 0).
    if (w <= 2) {
      bw = bh = 0;
      return;
    }
    h = static_cast<int>(std::nearbyint(w / ratio));
  }
  bw = w;
  bh = h;
}

TRect NormalizeRect(const TRect& r) {
  return {std::min(r.Left, r.Right), std::min(r.Top, r.Bottom), std::max(r.Left, r.Right), std::max(r.Top, r.Bottom)};
}

bool RectsOverlap(const TRect& a, const TRect& b) {
  const TRect x = NormalizeRect(a), y = NormalizeRect(b);
  // The strict comparisons keep neighbours apart: edges 0..10 and 10..20 fail at 10 < 10.
  return x.Left < y.Right && y.Left < x.Right && x.Top < y.Bottom && y.Top < x.Bottom;
}

void scaleGraphicToBitmap(QPixmap& picture, int width, int height) {
  if (picture.width() <= 0 || picture.height() <= 0) return;
  QSize size;
  // Into 50x50, a 100x200 picture becomes 25x50 and a 200x100 one 50x25.
  if (picture.height() >= picture.width()) {
    size = QSize(static_cast<int>(std::nearbyint(static_cast<double>(picture.width()) / picture.height() * height)), height);
  } else {
    size = QSize(width, static_cast<int>(std::nearbyint(static_cast<double>(picture.height()) / picture.width() * width)));
  }
  // A very thin picture can round to nothing, as 1x1000 at height 100 does, and then stays
  // unscaled.
  if (size.width() <= 0 || size.height() <= 0) return;
  QPixmap scaled(size);
  // A new pixmap's contents are undefined, and translucent parts of the picture would blend with
  // them.
  scaled.fill(Qt::transparent);
  QPainter painter(&scaled);
  painter.setRenderHint(QPainter::SmoothPixmapTransform);
  painter.drawPixmap(scaled.rect(), picture);
  painter.end();
  picture = scaled;
}

QString getEditText(const QWidget* control) {
  if (!control) return {};
  if (auto* edit = qobject_cast<const QLineEdit*>(control)) return edit->text();
  // Searching direct children only keeps a line edit nested deeper in a container from being taken
  // for the control's own.
  if (auto* edit = control->findChild<QLineEdit*>(QString(), Qt::FindDirectChildrenOnly)) return edit->text();
  return {};
}

QString ShownName(QString text) {
  // Replaces one UTF-16 unit by one, so the length and the positions in the text stay the same.
  for (qsizetype i = 0; i < text.size(); ++i)
    if (HidesOrMovesText(text.at(i).unicode())) text[i] = QChar('?');
  return text;
}

QString ShownName(const std::string& text) { return ShownName(qs(text)); }

}  // namespace vantrel
