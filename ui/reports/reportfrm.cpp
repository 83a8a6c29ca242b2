#include "ui/reports/reportfrm.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QFileDialog>
#include <QFontDialog>
#include <QFontMetrics>
#include <QMenu>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPrintDialog>
#include <QPrinter>
#include <QPushButton>
#include <QTextBlock>

#include <cstring>
#include <memory>
#include <vector>

#include "foundation/datetime.h"
#include "foundation/language.h"
#include "foundation/logger.h"
#include "foundation/textreader.h"
#include "foundation/unicodestream.h"
#include "ui/common/pictures.h"
#include "ui/reports/placement.h"

namespace vantrel {

namespace {

constexpr char kReportTag[] = "REPORT  :";

std::string nowText() { return UnixTimeToLocalStr(static_cast<uint32_t>(DateTimeToUnix(NowUTC()))); }

// A line the text-file log sink wrote at a level other than REPORT: the
// level name padded to eight characters, then ": ".
bool isOtherLevelLogLine(const std::string& line) {
  if (line.size() < 10 || line.compare(8, 2, ": ") != 0) return false;
  for (int l = static_cast<int>(TLogLevel::NONE); l <= static_cast<int>(TLogLevel::DEBUG2); ++l) {
    const auto level = static_cast<TLogLevel>(l);
    if (level == TLogLevel::REPORT) continue;
    std::string padded = LogLevelName(level);
    padded.resize(8, ' ');
    if (line.compare(0, 8, padded) == 0) return true;
  }
  return false;
}

}  // namespace

TFormReport::TFormReport(QWidget* parent) : QWidget(parent, Qt::Window) {
  setObjectName("FormReport");
  resize(817, 441);
  RichMemo = new QPlainTextEdit(this);
  RichMemo->setObjectName("RichMemo");
  RichMemo->setGeometry(0, 0, 817, 396);
  RichMemo->setReadOnly(true);
  RichMemo->setLineWrapMode(QPlainTextEdit::NoWrap);
  RichMemo->setContextMenuPolicy(Qt::CustomContextMenu);
  QFont mono("Courier New");
  mono.setStyleHint(QFont::Monospace);
  mono.setFixedPitch(true);
  RichMemo->setFont(mono);

  auto button = [this](const char* name, int left) {
    auto* b = new QPushButton(this);
    b->setObjectName(name);
    b->setGeometry(left, 402, 203, 33);
    return b;
  };
  ButtonSave = button("ButtonSave", 16);
  ButtonOpen = button("ButtonOpen", 232);
  ButtonPrint = button("ButtonPrint", 448);

  PopupMenu1 = new QMenu(this);
  PopupMenu1->setObjectName("PopupMenu1");
  auto item = [this](const char* name, QKeySequence keys) {
    QAction* a = PopupMenu1->addAction(QString());
    a->setObjectName(name);
    if (!keys.isEmpty()) {
      a->setShortcut(keys);
      a->setShortcutContext(Qt::WindowShortcut);
      addAction(a);
    }
    return a;
  };
  MenuItemCopy = item("MenuItemCopy", QKeySequence(Qt::CTRL | Qt::Key_C));
  MenuItemSave = item("MenuItemSave", QKeySequence(Qt::CTRL | Qt::Key_S));
  MenuItemOpen = item("MenuItemOpen", QKeySequence(Qt::CTRL | Qt::Key_O));
  PopupMenu1->addSeparator();
  MenuItemAutoUpdate = item("MenuItemAutoUpdate", QKeySequence());
  MenuItemAutoUpdate->setCheckable(true);
  MenuItemAutoUpdate->setChecked(true);
  MenuItemChangeFont = item("MenuItemChangeFont", QKeySequence(Qt::CTRL | Qt::Key_T));

  connect(ButtonSave, &QPushButton::clicked, this, [this] {
    LogFmt(TLogLevel::INFO, "TFormReport.ButtonSaveClick");
    SaveReport();
  });
  connect(ButtonOpen, &QPushButton::clicked, this, [this] {
    LogFmt(TLogLevel::INFO, "TFormReport.ButtonOpenClick");
    Openreport();
  });
  connect(ButtonPrint, &QPushButton::clicked, this, [this] {
    LogFmt(TLogLevel::INFO, "TFormReport.ButtonPrintClick");
    PrintReport();
  });
  connect(MenuItemCopy, &QAction::triggered, this, [this] { MenuItemCopyClick(); });
  connect(MenuItemSave, &QAction::triggered, this, [this] {
    LogFmt(TLogLevel::INFO, "TFormReport.MenuItemSaveClick:");
    SaveReport();
  });
  connect(MenuItemOpen, &QAction::triggered, this, [this] {
    LogFmt(TLogLevel::INFO, "TFormReport.MenuItemImportClick:");
    Openreport();
  });
  connect(MenuItemChangeFont, &QAction::triggered, this, [this] { MenuItemChangeFontClick(); });
  connect(RichMemo, &QPlainTextEdit::customContextMenuRequested, this,
          [this](const QPoint& p) { PopupMenu1->popup(RichMemo->viewport()->mapToGlobal(p)); });

  saveFileDialog = [this](const std::string& title, const std::string& proposed) {
    QFileDialog dialog(this, qs(title));
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setNameFilter("Text files (*.txt)");
    dialog.setDefaultSuffix("txt");
    dialog.selectFile(qs(proposed));
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return std::string();
    return ss(dialog.selectedFiles().first());
  };
  openFileDialog = [this](const std::string& title) {
    return ss(QFileDialog::getOpenFileName(this, qs(title), QString(), "Text files (*.txt)"));
  };
  printDialog = [this](QPrinter& printer) {
    QPrintDialog dialog(&printer, this);
    return dialog.exec() == QDialog::Accepted;
  };
  fontDialog = [this](const QFont& current, bool& ok) { return QFontDialog::getFont(&ok, current, this); };

  FormCreate();
}

TFormReport::~TFormReport() = default;

void TFormReport::FormCreate() {
  reportFile.clear();
  setWindowTitle(qs(translate("frmreport_caption")));
  ButtonSave->setText(qs(translate("frmreport_btnsave")));
  ButtonOpen->setText(qs(translate("frmreport_btnopen")));
  ButtonPrint->setText(qs(translate("frmreport_btnprint")));
  MenuItemCopy->setText(qs(translate("frmreport_popup_copy")));
  MenuItemSave->setText(qs(translate("frmreport_popup_save")));
  MenuItemOpen->setText(qs(translate("frmreport_popup_open")));
  MenuItemChangeFont->setText(qs(translate("frmreport_popup_changefont")));
  MenuItemAutoUpdate->setText(qs(translate("frmreport_popup_autoupdate")));
  MenuItemAutoUpdate->setVisible(false);
  lines_.clear();
  showLines();
  QFont f = RichMemo->font();
  f.setPointSize(10);
  RichMemo->setFont(f);
}

void TFormReport::resizeEvent(QResizeEvent* e) {
  QWidget::resizeEvent(e);
  // The memo is anchored on all sides, the buttons to the bottom left.
  RichMemo->setGeometry(0, 0, width(), std::max(0, height() - 45));
  for (QPushButton* b : {ButtonSave, ButtonOpen, ButtonPrint}) b->move(b->x(), height() - 39);
}

void TFormReport::showLines() {
  // The lines name disks, volumes and files as their media call them: what
  // would turn the rest of a line around or break it (an override, a line
  // separator, a lone carriage return) shows as "?", as in the views. A saved
  // report keeps the lines as the log holds them.
  QString text;
  for (size_t i = 0; i < lines_.size(); ++i) {
    if (i) text += '\n';
    text += ShownName(lines_[i]);
  }
  RichMemo->setPlainText(text);
}

bool TFormReport::isReportLine(const std::string& line) {
  if (line.find(kReportTag) != std::string::npos) return true;
  if (line.size() < 11) return true;
  // A log line of another level, in the sink's layout or led by the time of day.
  if (isOtherLevelLogLine(line)) return false;
  if (line[2] == ':' && line[5] == ':') return false;
  return true;
}

void TFormReport::ShowReport(const std::string& fileName) {
  reportFile = fileName;
  LogFmt(TLogLevel::INFO, "TFormReport.ShowReport: showing %s", reportFile);
  if (!FileExistsUNC(reportFile)) {
    LogFmt(TLogLevel::ERROR, "TFormReport.ShowReport: %s does not exist!", reportFile);
    return;
  }
  if (!isVisible()) centreOnActiveWindow(this);
  show();
  raise();
  ExtractReport();
}

void TFormReport::ExtractReport() {
  LogFmt(TLogLevel::INFO, "TFormReport.ExtractReport: LogFileName=%s", reportFile);
  if (!FileExistsUNC(reportFile)) {
    LogFmt(TLogLevel::ERROR, "file does not exist!");
    return;
  }
  lines_.clear();
  const bool wasVisible = RichMemo->isVisible();
  RichMemo->setVisible(false);
  try {
    lines_.push_back(translate("frmreport_header1"));
    lines_.push_back(translateFmt("frmreport_header2", nowText()));
    lines_.emplace_back();
    lines_.push_back(translateFmt("frmreport_header3", reportFile));
  } catch (const std::exception&) {
  }

  bool error = false;
  {
    // Shared with the logger, which keeps the file open for appending.
    std::unique_ptr<TTextReaderWriter> reader;
    try {
      reader = std::make_unique<TTextReaderWriter>(reportFile, fmShareDenyNone);
      if (reader->CreationError) {
        error = true;
      } else {
        // The log of a long scan holds millions of lines: read in large
        // pieces, not a few bytes and a seek per line, which kept the window
        // frozen for minutes. The lines are the reader's: they end at LF or
        // CR LF, a lone CR stays in its line, the last needs no line end.
        TStream& in = *reader->stream();
        std::vector<char> chunk(1 << 20);
        std::string pending;
        const auto take = [this](std::string line) {
          if (isReportLine(line)) lines_.push_back(std::move(line));
        };
        for (;;) {
          const int64_t got = in.read(chunk.data(), static_cast<int64_t>(chunk.size()));
          if (got <= 0) break;
          pending.append(chunk.data(), static_cast<size_t>(got));
          size_t start = 0;
          for (size_t lf = pending.find('\n'); lf != std::string::npos; lf = pending.find('\n', start)) {
            const size_t end = lf > start && pending[lf - 1] == '\r' ? lf - 1 : lf;
            take(pending.substr(start, end - start));
            start = lf + 1;
          }
          pending.erase(0, start);
        }
        if (!pending.empty()) take(std::move(pending));
      }
    } catch (const std::exception&) {
      error = true;
    }
  }

  try {
    if (error) {
      lines_.push_back(translate("frmreport_error"));
      setWindowTitle(qs(translate("frmreport_caption")));
    } else {
      lines_.push_back(translate("frmreport_footer1"));
      setWindowTitle(qs(translate("frmreport_caption") + " - " + ShortenPath(reportFile, 40)));
    }
  } catch (const std::exception&) {
  }
  showLines();
  RichMemo->setVisible(wasVisible);
  if (wasVisible) RichMemo->viewport()->update();
  LogFmt(TLogLevel::INFO, "TFormReport.ExtractReport: done. Error=%d", error ? 1 : 0);
}

void TFormReport::SaveReport() {
  if (lines_.empty()) return;
  LogFmt(TLogLevel::INFO, "TFormReport.Savereport");
  std::string path;
  try {
    const std::string proposed =
        translateFmt("frmreport_savedlg_filename", MakeSafeFileName(nowText(), false)) + ".txt";
    path = saveFileDialog ? saveFileDialog(translate("frmreport_savedlg_title"), proposed) : "";
    if (path.empty()) return;
    LogFmt(TLogLevel::INFO, "TFormReport.SaveReport: saving to %s", path);
    TFileStreamUNC file(path, fmCreate);
    TTextReaderWriter writer(&file, false);
    for (const std::string& line : lines_) writer.writeLine(line);
  } catch (const std::exception& e) {
    // A report that was not saved (no such folder, no right to write, a full
    // disk) must not pass for saved: the user is told, and can choose again.
    LogFmt(TLogLevel::ERROR, "TFormReport.SaveReport: %s", std::string(e.what()));
    MessageDlg(translate("gui_Error"), translateFmt("frmreport_saveerror", path, std::string(e.what())),
               TMsgDlgType::mtError, {{mrOk, translate("gui_OK")}});
  }
}

void TFormReport::Openreport() {
  LogFmt(TLogLevel::INFO, "TFormReport.Openreport");
  try {
    const std::string path = openFileDialog ? openFileDialog(translate("frmreport_opendlg_title")) : "";
    if (path.empty() || !FileExistsUNC(path)) return;
    reportFile = path;
  } catch (const std::exception&) {
    return;
  }
  ExtractReport();
}

void TFormReport::MenuItemCopyClick() {
  LogFmt(TLogLevel::INFO, "TFormReport.MenuItemCopyClick: copying to clipboard");
  QString text = RichMemo->textCursor().selectedText();
  // The editor's own paragraph separator becomes a line end.
  text.replace(QChar::ParagraphSeparator, '\n');
  if (text.isEmpty()) text = RichMemo->toPlainText();
  QApplication::clipboard()->setText(text);
}

void TFormReport::MenuItemChangeFontClick() {
  LogFmt(TLogLevel::INFO, "TFormReport.MenuItemChangeFontClick");
  if (!fontDialog) return;
  bool ok = false;
  const QFont chosen = fontDialog(RichMemo->font(), ok);
  if (ok) RichMemo->setFont(chosen);
}

void TFormReport::PrintReport() {
  if (lines_.empty()) return;
  LogFmt(TLogLevel::INFO, "TFormReport.PrintReport: printing %d lines", static_cast<int64_t>(lines_.size()));
  QPrinter printer(QPrinter::HighResolution);
  printer.setCopyCount(1);
  if (!printDialog || !printDialog(printer)) return;
  if (printLines(printer, lines_, RichMemo->font()) < 0) {
    // A printer that cannot start the job, or a file ("print to file") that
    // cannot be made: nothing was printed, and the user is told so.
    const QString target = printer.outputFileName().isEmpty() ? printer.printerName() : printer.outputFileName();
    MessageDlg(translate("gui_Error"), translateFmt("frmreport_printerror", ss(target)), TMsgDlgType::mtError,
               {{mrOk, translate("gui_OK")}});
    return;
  }
  LogFmt(TLogLevel::INFO, "TFormReport.PrintReport: done");
}

int TFormReport::printLines(QPagedPaintDevice& device, const std::vector<std::string>& lines, const QFont& font) {
  QPainter painter;
  if (!painter.begin(&device)) {
    LogFmt(TLogLevel::ERROR, "TFormReport.PrintReport: the printer cannot be opened");
    return -1;
  }
  QFont body = font;
  if (body.pointSizeF() > 3) body.setPointSizeF(body.pointSizeF() - 3);
  const QFontMetrics bodyMetrics(body, &device);
  const int lineHeight = std::max(1, bodyMetrics.height());
  const int pageWidth = device.width();
  const int pageHeight = device.height();
  const int left = pageWidth * 14 / 100;
  const int right = pageWidth * 10 / 100;
  const int top = pageHeight * 5 / 100;
  const int bottom = pageHeight * 8 / 100;
  int pagesDrawn = 0;
  if (10 * lineHeight + top + bottom < pageHeight && !lines.empty()) {
    // The title prints larger and bold, underlined to set it off from the body.
    QFont title = body;
    title.setPointSize(16);
    title.setBold(true);
    title.setUnderline(true);
    const QFontMetrics titleMetrics(title, &device);
    const int titleAdvance = 2 * titleMetrics.height();

    // The body starts at the third line: the second (the date of the view)
    // stays on screen. The page count comes from the same layout as the
    // drawing, so the footer never reads "3/2" when the title takes room.
    const size_t firstBody = 2;
    auto bodyPages = [&] {
      int pages = 1;
      int y = titleAdvance;
      for (size_t i = firstBody; i < lines.size(); ++i) {
        y += lineHeight;
        if (top + y + bottom >= pageHeight && i + 1 < lines.size()) {
          ++pages;
          y = 0;
        }
      }
      return pages;
    };
    const int pages = bodyPages();
    auto footer = [&](int page) {
      painter.setFont(body);
      painter.drawText(pageWidth - right, pageHeight - bottom + lineHeight + bodyMetrics.ascent(),
                       QString::asprintf("%d/%d", page, pages));
    };
    auto textAt = [&](int x, int y, const QFontMetrics& metrics, const std::string& text) {
      painter.drawText(x, y + metrics.ascent(), ShownName(text));
    };

    int page = 1;
    footer(page);
    painter.setFont(title);
    textAt(left, top, titleMetrics, lines[0]);
    painter.setFont(body);
    int y = titleAdvance;
    for (size_t i = firstBody; i < lines.size(); ++i) {
      textAt(left, top + y, bodyMetrics, lines[i]);
      y += lineHeight;
      if (top + y + bottom >= pageHeight && i + 1 < lines.size()) {
        y = 0;
        device.newPage();
        footer(++page);
        painter.setFont(body);
      }
    }
    pagesDrawn = page;
  }
  painter.end();
  return pagesDrawn;
}

}  // namespace vantrel
