// The welcome page: the product's picture on the left, its words on the
// right, and the product's web address, which opens in the browser.
#pragma once

#include "ui/wizard/wizardsheet.h"

namespace vantrel {

class TWelcomePage : public TWizardSheet {
 public:
  explicit TWelcomePage(QStackedWidget* stack);

  // The texts and pictures (the configuration may put a picture of its own on the right).
  void initContents();

 protected:
  bool eventFilter(QObject* watched, QEvent* e) override;
};

}  // namespace vantrel
