// The scan log window: the program's recent log lines (the same list the
// progress window keeps, so that they can be read after the job), with a
// button that copies them and a pop-up menu that jumps to the next error,
// stops and restarts scrolling and shows the log file's folder.
#pragma once

#include <QWidget>

#include <cstdint>
#include <string>

class QAction;
class QListWidget;
class QMenu;
class QPushButton;

namespace vantrel {

class TFormScanLog : public QWidget {
  Q_OBJECT

 public:
  explicit TFormScanLog(QWidget* parent = nullptr);
  ~TFormScanLog() override;

  // Appends one log line (level 0..6), as the progress window does: the list
  // follows the newest line unless scrolling is stopped.
  void addLogLine(int32_t level, const std::string& text);

  void ButtonCloseClick();
  void ButtonCopyClick();
  void MenuItemNextErrorClick();
  void MenuItemScrollingClick();
  void MenuItemOpenLogPathClick();

  bool scrollingStopped = false;
  int32_t rememberedIndex = -1;

  QListWidget* list() const { return ListBoxLog; }

 protected:
  void showEvent(QShowEvent* e) override;
  bool eventFilter(QObject* watched, QEvent* e) override;
  void resizeEvent(QResizeEvent* e) override;

 private:
  void FormCreate();

  QListWidget* ListBoxLog;
  QPushButton* ButtonCopy;
  QPushButton* ButtonClose;
  QMenu* PopupMenu1;
  QAction* MenuItemNextError;
  QAction* MenuItemCopyToClipboard;
  QAction* MenuItemScrolling;
  QAction* MenuItemOpenLogPath;
  // Set while the window itself moves the selection.
  bool selecting_ = false;
};

}  // namespace vantrel
