// Where the report windows appear: centred on the window the user works in.
#pragma once

#include <QApplication>
#include <QWidget>

namespace vantrel {

// Centres the window on the active window (the main window when the user
// opened it from there); without one it stays where it is.
inline void centreOnActiveWindow(QWidget* window) {
  QWidget* active = QApplication::activeWindow();
  if (!active || active == window) return;
  window->move(active->frameGeometry().center() - window->rect().center());
}

}  // namespace vantrel
