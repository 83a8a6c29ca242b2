// The hex disk viewer's offset list: every search hit and the offsets added
// by hand, each with the length it selects; choosing an entry selects those
// bytes in the viewer, and the list can be dumped with the search string to
// the clipboard or the log.
#pragma once

#include <QWidget>

#include <cstdint>
#include <string>
#include <vector>

class QLabel;
class QListWidget;
class QPushButton;

namespace vantrel {

class THexEditor;
class TFormSearch;
class TSpinEdit64;

class TFormOfs : public QWidget {
  Q_OBJECT

 public:
  explicit TFormOfs(QWidget* parent = nullptr);
  ~TFormOfs() override;

  void setHexEditor(THexEditor* editor) { editor_ = editor; }
  THexEditor* hexEditor() const { return editor_; }
  void setViewer(QWidget* viewer) { viewer_ = viewer; }
  void setSearchForm(TFormSearch* search) { search_ = search; }

  // Appends the offset with the length its selection takes.
  void addEntry(int64_t offset, int32_t length);
  // The count label: the list's label and the number of entries.
  void updateCountLabel();

  void ButtonAddToListClick();
  void ButtonDeleteEntryClick();
  void ButtonDeleteListClick();
  void ButtonDumpToLogClick();
  void ButtonDumpToClipBrdClick();
  void ListBoxOffsetsSelectionChange();
  void SpinEditOfsChange();
  // The dump's pieces: title, search string, its hex, count, one per entry.
  std::vector<std::string> dumpLines();

  std::string diskDescription = "unknown disk";
  QLabel* LabelOffsets = nullptr;
  QListWidget* ListBoxOffsets = nullptr;
  TSpinEdit64* SpinEditOfs = nullptr;
  QLabel* LabelHexOfs = nullptr;
  QPushButton* ButtonAddToList = nullptr;
  QPushButton* ButtonDeleteEntry = nullptr;
  QPushButton* ButtonDeleteList = nullptr;
  QPushButton* ButtonDumpToLog = nullptr;
  QPushButton* ButtonDumpToClipBrd = nullptr;

 protected:
  void showEvent(QShowEvent* e) override;

 private:
  THexEditor* editor_ = nullptr;
  QWidget* viewer_ = nullptr;
  TFormSearch* search_ = nullptr;
  std::string listLabel_;
};

}  // namespace vantrel
