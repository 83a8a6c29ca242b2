// The hex disk viewer's search window: reads a search text as hex bytes or as
// characters and runs the grid's search from a chosen position, optionally
// only at one offset inside each disk block and optionally ignoring case. One
// click collects every hit up to the disk's end into the offset list; a click
// while it runs stops it, and the next one goes on from there.
#pragma once

#include <QWidget>

#include <cstdint>
#include <functional>
#include <string>

class QCheckBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QRadioButton;
class QSpinBox;

namespace vantrel {

class THexEditor;
class TFormOfs;
class TSpinEdit64;

class TFormSearch : public QWidget {
  Q_OBJECT

 public:
  explicit TFormSearch(QWidget* parent = nullptr);
  ~TFormSearch() override;

  // The viewer's grid (not owned): its search events come here.
  void setHexEditor(THexEditor* editor);
  THexEditor* hexEditor() const { return editor_; }
  // The window it places itself beside, and the list that collects the hits.
  void setViewer(QWidget* viewer) { viewer_ = viewer; }
  void setOfsForm(TFormOfs* ofs) { ofs_ = ofs; }

  // The grid's search position (0 without a grid); setting it moves the grid's and the edit's.
  int64_t SearchOfs() const;
  void setSearchOfs(int64_t offset);

  // 0 idle, 1 searching, 2 the data ended. Any value but 1 stops a running search.
  int32_t searchState() const { return searchState_; }
  void setSearchState(int32_t state);
  // The search string as read from the text (bytes).
  const std::string& searchBytes() const { return searchBytes_; }

  void ButtonSearchClick();
  // Run after a search has returned (the viewer closes itself then when it was asked to meanwhile).
  std::function<void()> onSearchEnded;
  void EditSearchChange();
  void SpinEditBlkOfsChange();
  void SpinEditSearchPosChange();

  QLineEdit* EditSearch = nullptr;
  QRadioButton* RadioButtonHex = nullptr;
  QRadioButton* RadioButtonString = nullptr;
  QCheckBox* CheckBoxIgnoreCase = nullptr;
  QLabel* LabelSearchStr = nullptr;
  TSpinEdit64* SpinEditSearchPos = nullptr;
  QCheckBox* CheckBoxSearchAtBlkOfs = nullptr;
  QSpinBox* SpinEditBlkOfs = nullptr;
  QPushButton* ButtonSearch = nullptr;
  QProgressBar* ProgressBarSearch = nullptr;

 protected:
  void showEvent(QShowEvent* e) override;

 private:
  void RadioButtonHexChange();
  void onFound(int32_t length, int64_t offset);
  void onProgress(int64_t position);

  THexEditor* editor_ = nullptr;
  QWidget* viewer_ = nullptr;
  TFormOfs* ofs_ = nullptr;
  int32_t searchState_ = 0;
  std::string searchBytes_;
  bool interpreting_ = false;
};

}  // namespace vantrel
