// The wipe report window: shows, modally, the report a wipe of chosen items
// wrote into a stream, and saves that stream to a file the user names.
#pragma once

#include <QDialog>

#include <cstdint>
#include <functional>
#include <string>

class QPlainTextEdit;
class QPushButton;

namespace vantrel {

class TStream;

class TFormWipeReport : public QDialog {
  Q_OBJECT

 public:
  explicit TFormWipeReport(QWidget* parent = nullptr);
  ~TFormWipeReport() override;

  // Shows the report text of the stream (not owned: the caller made it for
  // the wipe and frees it after this call) and answers the modal result.
  int ShowModalReport(TStream* stream, const std::string& wipeDate);

  void ButtonCloseClick();
  // Saves the stream (not the memo, whose text the user may have edited).
  void ButtonSaveReportClick();

  TStream* reportStream = nullptr;
  std::string wipeDate;

  QPlainTextEdit* memo() const { return Memo1; }

  // Replaced by tests: the save dialog (the chosen file, "" when cancelled)
  // and the file manager shown on the saved file.
  std::function<std::string(const std::string& title, const std::string& folder, const std::string& name)>
      saveFileDialog;
  std::function<void(const std::string& path)> showSavedFile;

 protected:
  void showEvent(QShowEvent* e) override;
  void resizeEvent(QResizeEvent* e) override;

 private:
  void FormCreate();
  // Fills the memo from the stream; a read error keeps what was read.
  void loadMemo();

  QWidget* Panel1;
  QPlainTextEdit* Memo1;
  QPushButton* ButtonSaveReport;
  QPushButton* ButtonClose;
};

}  // namespace vantrel
