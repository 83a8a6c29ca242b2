// The column header of the main window's tree lists: each column title in a
// box of two stacked vertical gradients of one light grey, framed in mid grey,
// the same look as the header row of the file grid.
#pragma once

#include <QHeaderView>

namespace vantrel {

class TGradientHeaderControl : public QHeaderView {
  Q_OBJECT

 public:
  explicit TGradientHeaderControl(QWidget* parent = nullptr);

  // The base grey of the boxes (red 201, green 201, blue 192).
  static QColor baseColor();

 protected:
  // Draws every section itself; the library's own header look never shows.
  void paintEvent(QPaintEvent* e) override;
};

}  // namespace vantrel
