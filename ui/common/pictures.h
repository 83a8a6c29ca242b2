// Pictures from the program's "images" folder and small window operations:
// the loaders that put a named PNG into the picture holders of the widgets,
// an image list, the program's message boxes, an animated resize and a text
// cut with an ellipsis.
#pragma once

#include <QPixmap>
#include <QRect>
#include <QString>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class QAbstractButton;
class QLabel;
class QPainter;
class QWidget;

namespace vantrel {

// Text conversions between the program (UTF-8) and Qt.
inline QString qs(const std::string& text) { return QString::fromStdString(text); }
inline std::string ss(const QString& text) { return text.toStdString(); }

// A name or text read from a medium as the views show it: every character
// that would change how the characters around it are drawn, or break the
// line, becomes "?". These are the control characters (C0, DEL, C1), the
// bidirectional formatting characters (an override U+202E makes
// "photo<U+202E>gpj.exe" read "photoexe.jpg"; embeddings, isolates and marks
// hide themselves) and the line and paragraph separators. Invalid UTF-8
// becomes U+FFFD, as qs makes it.
QString ShownName(const std::string& text);
QString ShownName(QString text);

// A list of pictures of one size; a picture's index is the order of its addition.
class TImageList {
 public:
  TImageList(int width, int height) : width_(width), height_(height) {}
  virtual ~TImageList() = default;

  int width() const { return width_; }
  int height() const { return height_; }
  int count() const { return static_cast<int>(images_.size()); }
  // Appends the picture; one higher or wider than the list's pictures is
  // first scaled to the list's size, a smaller one is kept as it is.
  int add(const QPixmap& picture);
  // Puts the picture (sized as add does) in place of the one at index; false
  // for an index outside the list.
  bool replace(int index, const QPixmap& picture);
  // A null pixmap for an index outside the list.
  QPixmap get(int index) const;
  void clear() { images_.clear(); }

 private:
  int width_;
  int height_;
  std::vector<QPixmap> images_;
};

// The picture loaders. Each takes the picture's name without folder and
// extension (the file "<name>.png" of the images folder). A missing file logs
// the ERROR line "<Loader>: "<name>" (resolved to "") does not exist!" and
// changes nothing; a file that cannot be decoded leaves the target as it was.
// A null pixmap when the file is missing or unreadable.
QPixmap LoadPNG1(const std::string& name);
void LoadPNG2(QPixmap& graphic, const std::string& name);
void LoadPNG3(TImageList& imageList, const std::string& name);
// A picture control: a label showing a pixmap.
void LoadPNG4(QLabel* imageControl, const std::string& name);
// A push button's glyph.
void LoadPNG5(QAbstractButton* button, const std::string& name);
// A flat (tool) button's glyph.
void LoadPNG6(QAbstractButton* button, const std::string& name);

// Message boxes. The result codes are those of the program's question
// dialogs: 1 OK, 2 cancel (also when the box is closed without a button), 5
// ignore, 6 yes, 7 no, 9 no to all, 10 yes to all.
enum class TMsgDlgType { mtWarning, mtError, mtInformation, mtConfirmation };
constexpr int32_t mrOk = 1, mrCancel = 2, mrIgnore = 5, mrYes = 6, mrNo = 7, mrNoToAll = 9, mrYesToAll = 10;
struct TMsgDlgButton {
  int32_t result;
  std::string caption;
};
struct TMessageDlgRequest {
  std::string caption;
  std::string text;
  TMsgDlgType type;
  std::vector<TMsgDlgButton> buttons;
  std::string checkBoxText;  // only ConfirmWithCheckBox
};
// Shows the box modally and answers the chosen button's result. The caption
// and text are shown as they are (never as formats); both are logged at INFO.
int32_t MessageDlg(const std::string& caption, const std::string& text, TMsgDlgType type,
                   const std::vector<TMsgDlgButton>& buttons);
// Tests answer the boxes instead of a user: the hook gets each request and
// its answer is the box's result (checkState is the check box's new state).
using TMessageDlgHook = std::function<int32_t(const TMessageDlgRequest& request, bool& checkState)>;
void SetMessageDlgHook(TMessageDlgHook hook);

// A Yes/No box; true on Yes.
bool ConfirmDlg(const std::string& caption, const std::string& message);
// With dontAsk already true: the stored answer, and no box. Otherwise a
// Yes/No box with a check box; dontAsk becomes the check box's state.
bool ConfirmWithCheckBox(const std::string& caption, const std::string& message, const std::string& checkText,
                         bool& dontAsk, bool storedAnswer);

// Lowers the window's minimum size, then moves its size towards the target in
// shrinking steps (1/steps of the remaining difference, rounded, every 40 ms
// while events are processed) until both steps are at most 1 pixel; then the
// target is the minimum size. The size steps taken are handed to onStep (tests).
void ResizeFormAnimated(QWidget* form, int width, int height, bool keepCentred, int steps,
                        const std::function<void(int dw, int dh)>& onStep = {});

// Draws the text at (x, y) inside the rectangle; a text that would pass the
// rectangle's right edge loses one character at a time from its end and gets
// "..." until it fits. Answers the text drawn.
QString DrawTextEllipsis(QPainter& painter, const QRect& rect, int x, int y, const QString& text);

// The colour of the program's 0x00BBGGRR colour values.
QColor ColorFromBGR(int64_t value);
int64_t ColorToBGR(const QColor& color);
// Each of red, green and blue multiplied by the factor, rounded, limited to 0..255.
QColor adjustColorBrightness(const QColor& color, double factor);

// The size at which a picture of sw x sh fits into the box (bw, bh) with its
// aspect ratio kept and never enlarged; halves round to even. (0, 0) for an
// empty source and for a fit 2 pixels wide or less.
void fitSize(int sw, int sh, int& bw, int& bh);

// A rectangle by its edges; Right and Bottom lie just outside it.
struct TRect {
  int Left = 0;
  int Top = 0;
  int Right = 0;
  int Bottom = 0;
  bool operator==(const TRect&) const = default;
};
// The smaller of each pair of edges first.
TRect NormalizeRect(const TRect& r);
// Whether the two (normalised) rectangles share an area; touching edges do not.
bool RectsOverlap(const TRect& a, const TRect& b);

// Rescales the picture in place to fit width x height with its aspect ratio
// kept (the longer side takes the box's size); the free area is transparent.
// Nothing for a picture without width or height.
void scaleGraphicToBitmap(QPixmap& picture, int width, int height);

// The text of the control's inner line edit (a spin box's or an editable
// combo box's, or the control itself when it is one); empty when it has none.
QString getEditText(const QWidget* control);

}  // namespace vantrel
