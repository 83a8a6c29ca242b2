// The common ground of the wizard's pages: each page is a sheet of the
// window's page stack, named as the page graph knows it, with a plain column
// layout; and the small builders the pages make their labels and panels with.
#pragma once

#include <QWidget>

class QColor;
class QFrame;
class QLabel;
class QStackedWidget;

namespace vantrel {

class TChooser;

class TWizardSheet : public QWidget {
 public:
  // Made as the last sheet of the stack, under its object name.
  TWizardSheet(QStackedWidget* stack, const char* name);
};

// A word-wrapped label of that object name, added to the parent's layout when it has one.
QLabel* AddSheetLabel(QWidget* parent, const char* name);
// A panel that paints its background, added to the parent's layout when it has one.
QFrame* AddSheetPanel(QWidget* parent, const char* name);
void SetPanelColor(QWidget* panel, const QColor& color);
// A tile chooser of that object name filling the panel, in the panel's colour, without buttons.
TChooser* AddSheetChooser(QWidget* panel, const char* name);

}  // namespace vantrel
