// Placeholders of the viewers and view controls that are not built yet: the
// shell-icon lists, the file grid and the thumbnail browser.
// Each says so when it is used and does nothing else; none pretends to do
// the work of the real one.
#pragma once

#include <QWidget>

#include <string>

#include "engine/models.h"
#include "foundation/baseobject.h"
#include "ui/common/pictures.h"
#include "ui/results/systemimagelist.h"
#include "ui/viewers/graphmap.h"

namespace vantrel {

class TDisk;

// Logs WARNING "<what>: not there yet (<operation>)".
void LogNotThereYet(const char* what, const char* operation);

// A panel that says in its middle that its control is not built yet.
class TPendingControl : public QWidget {
  Q_OBJECT

 public:
  TPendingControl(const char* className, QWidget* parent);
  const char* pendingClassName() const { return className_; }

 protected:
  void paintEvent(QPaintEvent* e) override;

 private:
  const char* className_;
};

}  // namespace vantrel
