// The scan report window: the report lines of the program's log file between
// a translated header and footer, read-only, to save as a text file, open
// again, copy, print and show in another font. Closing it only hides it.
#pragma once

#include <QFont>
#include <QWidget>

#include <functional>
#include <string>
#include <vector>

class QAction;
class QMenu;
class QPagedPaintDevice;
class QPlainTextEdit;
class QPrinter;
class QPushButton;

namespace vantrel {

class TFormReport : public QWidget {
  Q_OBJECT

 public:
  explicit TFormReport(QWidget* parent = nullptr);
  ~TFormReport() override;

  // Shows the window with the report of the file; a missing file logs an
  // ERROR and leaves the window as it was.
  void ShowReport(const std::string& fileName);
  // Rebuilds the memo from reportFile.
  void ExtractReport();
  // Each asks through its dialog (the hooks below); nothing with an empty memo.
  void SaveReport();
  void Openreport();
  void PrintReport();
  void MenuItemCopyClick();
  void MenuItemChangeFontClick();

  // True for a line of the log file that belongs in the report: a REPORT
  // line, a line of fewer than 11 characters, and text that is no log line of
  // another level (a folder report added to the log, an opened report).
  static bool isReportLine(const std::string& line);
  // Prints the lines as the report prints them: the first line as the title,
  // the second left out, the rest as the body with "page/pages" below each
  // page. Answers the number of pages drawn (0 when the page is too small for
  // ten lines and its margins, which leaves the job empty; -1 when the device
  // cannot be opened, as a file that cannot be made).
  static int printLines(QPagedPaintDevice& device, const std::vector<std::string>& lines, const QFont& font);

  const std::vector<std::string>& lines() const { return lines_; }
  QPlainTextEdit* memo() const { return RichMemo; }

  std::string reportFile;

  // The dialogs, replaced by tests. Each answers the chosen file ("" when
  // cancelled), whether to print (the printer set up by the dialog), or the
  // chosen font (ok false when cancelled).
  std::function<std::string(const std::string& title, const std::string& proposedName)> saveFileDialog;
  std::function<std::string(const std::string& title)> openFileDialog;
  std::function<bool(QPrinter& printer)> printDialog;
  std::function<QFont(const QFont& current, bool& ok)> fontDialog;

 protected:
  void resizeEvent(QResizeEvent* e) override;

 private:
  void FormCreate();
  void showLines();

  QPlainTextEdit* RichMemo;
  QPushButton* ButtonSave;
  QPushButton* ButtonOpen;
  QPushButton* ButtonPrint;
  QMenu* PopupMenu1;
  QAction* MenuItemCopy;
  QAction* MenuItemSave;
  QAction* MenuItemOpen;
  QAction* MenuItemAutoUpdate;
  QAction* MenuItemChangeFont;

  std::vector<std::string> lines_;
};

}  // namespace vantrel
