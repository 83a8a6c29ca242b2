/*
 * Shows a wipe's report in a modal window and lets the user save it. ShowModalReport stores the
 * caller's stream and date, fills the memo from the stream and runs the dialog. The save button
 * later reads that same stream again from its start, so the stream has to stay alive until the
 * modal loop ends. The save dialog and the step that shows the saved file are function members set
 * in the constructor, which ButtonSaveReportClick calls if they are set.
 */
#include "ui/reports/wipereport.h"

#include <QShowEvent>
#include <QFileDialog>
#include <QFrame>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <vector>

#include "foundation/language.h"
#include "foundation/logger.h"
#include "foundation/paths.h"
#include "foundation/stream.h"
#include "foundation/unicodestream.h"
#include "platform/processes.h"
#include "ui/common/pictures.h"
#include "ui/reports/placement.h"

namespace vantrel {

TFormWipeReport::TFormWipeReport(QWidget* parent) : QDialog(parent) {
  setObjectName("FormWipeReport");
  resize(831, 508);
  auto* panel = new QFrame(this);
  panel->setObjectName("Panel1");
  panel->setFrameShape(QFrame::Box);
  Panel1 = panel;
  auto* layout = new QVBoxLayout(Panel1);
  layout->setContentsMargins(1, 1, 1, 1);
  Memo1 = new QPlainTextEdit(Panel1);
  Memo1->setObjectName("Memo1");
  Memo1->setLineWrapMode(QPlainTextEdit::NoWrap);
  layout->addWidget(Memo1);
  ButtonSaveReport = new QPushButton(this);
  ButtonSaveReport->setObjectName("ButtonSaveReport");
  // Push buttons in a dialog are auto-default, and this one would become the default on gaining
  // focus; with it off, Close stays the default.
  ButtonSaveReport->setAutoDefault(false);
  ButtonClose = new QPushButton(this);
  ButtonClose->setObjectName("ButtonClose");
  ButtonClose->setDefault(true);
  connect(ButtonSaveReport, &QPushButton::clicked, this, [this] { ButtonSaveReportClick(); });
  connect(ButtonClose, &QPushButton::clicked, this, [this] { ButtonCloseClick(); });

  // A dialog that was accepted without naming a file counts as cancelled too.
  saveFileDialog = [this](const std::string& title, const std::string& folder, const std::string& name) {
    QFileDialog dialog(this, qs(title), qs(folder));
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.selectFile(qs(name));
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return std::string();
    return ss(dialog.selectedFiles().first());
  };
  showSavedFile = [](const std::string& path) { ShowFileInExplorer(path); };
  FormCreate();
}

TFormWipeReport::~TFormWipeReport() = default;

void TFormWipeReport::FormCreate() {
  ButtonSaveReport->setText(qs(translate("wipe_savereport")));
  ButtonClose->setText(qs(translate("wipe_close")));
  setWindowTitle(qs(translate("wipe_reportformcaption")));
}

void TFormWipeReport::resizeEvent(QResizeEvent* e) {
  QDialog::resizeEvent(e);
  const int w = width(), h = height();
  // The bottom 56 pixels belong to the buttons: at height 508 the panel is 452 high and the
  // buttons run from 462 to 496. The max keeps the panel's height from going negative in a very
  // low window.
  Panel1->setGeometry(0, 0, w, std::max(0, h - 56));
  ButtonSaveReport->setGeometry(216, h - 46, 189, 34);
  ButtonClose->setGeometry(424, h - 46, 189, 34);
}

void TFormWipeReport::loadMemo() {
  // Cleared before the null test, so a call without a stream leaves an empty memo and not an
  // earlier report.
  Memo1->clear();
  if (!reportStream) return;
  std::string text;
  try {
    // Whoever wrote the stream may have left its position at the end.
    reportStream->setPosition(0);
    std::vector<char> chunk(65536);
    for (;;) {
      const int64_t n = reportStream->read(chunk.data(), static_cast<int64_t>(chunk.size()));
      if (n <= 0) break;
      text.append(chunk.data(), static_cast<size_t>(n));
    }
  } catch (const std::exception&) {
    // What was read so far is shown.
  }
  // Decoded only once all chunks are joined: a UTF-8 character of several bytes can lie across a
  // 65536-byte boundary and would be broken if each chunk were decoded alone.
  QString all = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
  // Without this each line of a CRLF report would carry its "\r" into ShownName.
  all.replace("\r\n", "\n");
  // Each line names a wiped file as its disk calls it: what would turn the
  // rest of a line around or break it shows as "?", as in the views. The
  // saved report is the stream's text.
  const QStringList lines = all.split('\n');
  QString shown;
  for (qsizetype i = 0; i < lines.size(); ++i) {
    // The break goes before every line but the first, so "a\nb\n", split into "a", "b" and "",
    // joins back with the same line breaks.
    if (i) shown += '\n';
    shown += ShownName(lines[i]);
  }
  Memo1->setPlainText(shown);
}

int TFormWipeReport::ShowModalReport(TStream* stream, const std::string& date) {
  // Both members are set before the memo is filled and the dialog runs, because loadMemo and the
  // save button take them from here.
  reportStream = stream;
  wipeDate = date;
  LogFmt(TLogLevel::INFO, "TFormWipeReport.ShowModalReport: Stream.size=%d; wipeDate=%s",
         stream ? stream->size() : int64_t{0}, wipeDate);
  loadMemo();
  return exec();
}

// 1 is the value of QDialog::Accepted; ShowModalReport returns it through exec.
void TFormWipeReport::ButtonCloseClick() { done(1); }

void TFormWipeReport::ButtonSaveReportClick() {
  const std::string proposed = MakeSafeFileName(translateFmt("wipe_report_filename", wipeDate), false);
  std::string path = saveFileDialog ? saveFileDialog(translate("other_choosedestfolder"), GetHomeDir(), proposed) : "";
  if (path.empty()) return;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  LogFmt(TLogLevel::INFO, "TFormWipeReport.ButtonSaveReportClick: saving wipe report to %s", path);
  int64_t bytesCopied = 0;
  try {
    TFileStreamUNC file(path, fmCreate);
    if (reportStream) {
      // loadMemo has read the stream to its end, so without this rewind the copy would start
      // there.
      reportStream->setPosition(0);
      const int64_t size = reportStream->size();
      if (size > 0) bytesCopied = file.copyFrom(*reportStream, size);
    }
  } catch (const std::exception& e) {
    // A file that cannot be made or written: the user is told, and the window
    // stays open for another choice.
    LogFmt(TLogLevel::ERROR, "TFormWipeReport.ButtonSaveReportClick: Error saving files to %s: %s", path,
           std::string(e.what()));
    MessageDlg(translate("gui_Error"), translateFmt("wipe_report_saveerror", path, std::string(e.what())),
               TMsgDlgType::mtError, {{mrOk, translate("gui_OK")}});
    return;
  }
  if (bytesCopied > 0) {
    // The report is already saved at this point, so a failure to show it is only logged.
    try {
      if (showSavedFile) showSavedFile(path);
    } catch (const std::exception& e) {
      LogFmt(TLogLevel::ERROR, "TFormWipeReport.ButtonSaveReportClick: %s", std::string(e.what()));
    }
  } else {
    LogFmt(TLogLevel::ERROR, "TFormWipeReport.ButtonSaveReportClick: Error saving files to %s, bytesCopied=%d", path,
           bytesCopied);
  }
}

void TFormWipeReport::showEvent(QShowEvent* e) {
  // Spontaneous show events come from the window system, for example on restoring a minimised
  // window; centring then would move a window the user has placed.
  if (!e->spontaneous()) centreOnActiveWindow(this);
  QDialog::showEvent(e);
}

}  // namespace vantrel
