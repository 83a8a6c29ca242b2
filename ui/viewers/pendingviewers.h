// Placeholders of the viewers and view controls that are not built yet: the
// file viewer, the hex disk viewer with its search and offset dialogs, the
// shell-icon lists, the file grid, the thumbnail browser and the disk map.
// Each says so when it is used and does nothing else; none pretends to do
// the work of the real one.
#pragma once

#include <QWidget>

#include <string>

#include "engine/models.h"
#include "foundation/baseobject.h"
#include "ui/main/pictures.h"
#include "ui/results/systemimagelist.h"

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

// The block map of the diagnostics page and its legend: not built yet.
class Tgraphmap : public TPendingControl {
  Q_OBJECT

 public:
  explicit Tgraphmap(QWidget* parent) : TPendingControl("Tgraphmap", parent) {}
  void setDisk(TDisk*) { LogNotThereYet("Tgraphmap", "setDisk"); }
  void clearItems() {}
  void markBlock(int64_t, int32_t) {}
};

class TgraphmapLegend : public TPendingControl {
  Q_OBJECT

 public:
  explicit TgraphmapLegend(QWidget* parent) : TPendingControl("TgraphmapLegend", parent) {}
};

// The file viewer, the hex disk viewer and its two dialogs: not built yet.
class TViewerForm : public TBaseObject {
 public:
  TViewerForm() : TBaseObject("TViewerForm") {}
};
class TFormSearch : public TBaseObject {
 public:
  TFormSearch() : TBaseObject("TFormSearch") {}
};
class TFormOfs : public TBaseObject {
 public:
  TFormOfs() : TBaseObject("TFormOfs") {}
};
class TFormDiskViewer : public TBaseObject {
 public:
  TFormDiskViewer() : TBaseObject("TFormDiskViewer") {}
  void ShowDisk(TDisk*) { LogNotThereYet("TFormDiskViewer", "ShowDisk"); }
};

}  // namespace vantrel
