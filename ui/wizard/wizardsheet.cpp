/*
 * Provides the base sheet and the builders that give widgets their object names, by which pages
 * can find them again later. Labels and panels join the parent's layout if it already exists, so a
 * page sets the layout first and then creates the children in display order.
 */
#include "ui/wizard/wizardsheet.h"

#include "ui/main/chooser.h"

#include <QFrame>
#include <QLabel>
#include <QLayout>
#include <QStackedWidget>
#include <QVBoxLayout>

namespace vantrel {

TWizardSheet::TWizardSheet(QStackedWidget* stack, const char* name) : QWidget(stack) {
  setObjectName(name);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  stack->addWidget(this);
}

QLabel* AddSheetLabel(QWidget* parent, const char* name) {
  auto* l = new QLabel(parent);
  l->setObjectName(name);
  l->setWordWrap(true);
  if (parent->layout()) parent->layout()->addWidget(l);
  return l;
}

QFrame* AddSheetPanel(QWidget* parent, const char* name) {
  auto* f = new QFrame(parent);
  f->setObjectName(name);
  f->setAutoFillBackground(true);
  if (parent->layout()) parent->layout()->addWidget(f);
  return f;
}

void SetPanelColor(QWidget* panel, const QColor& color) {
  if (!panel) return;
  QPalette p = panel->palette();
  p.setColor(QPalette::Window, color);
  panel->setPalette(p);
  // Without this a plain widget would not paint the Window colour set above.
  panel->setAutoFillBackground(true);
}

TChooser* AddSheetChooser(QWidget* panel, const char* name) {
  auto* c = new TChooser(panel);
  c->setObjectName(name);
  // Unlike the other builders, this one requires the panel to have a layout already.
  panel->layout()->addWidget(c);
  QPalette p = c->palette();
  p.setColor(QPalette::Window, panel->palette().color(QPalette::Window));
  c->setPalette(p);
  c->setButtonsMode(false);
  return c;
}

}  // namespace vantrel
