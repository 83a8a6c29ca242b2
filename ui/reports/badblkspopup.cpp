/*
 * Builds a small window with a picture, a text and an underlined line that acts as a link. The
 * constructor creates the widgets, then FormCreate fills in the translated texts and reads the
 * address from the configuration. A left click on the line arrives through eventFilter and goes to
 * lblclickhereClick, which hands the address to openWebPage once isWebAddress accepts it.
 */
#include "ui/reports/badblkspopup.h"

#include <QShowEvent>
#include <QEvent>
#include <QFrame>
#include <QLabel>
#include <QMouseEvent>
#include <QVBoxLayout>

#include <cctype>
#include <string_view>

#include "foundation/config.h"
#include "foundation/language.h"
#include "foundation/logger.h"
#include "foundation/utils.h"
#include "platform/processes.h"
#include "ui/common/pictures.h"
#include "ui/reports/placement.h"

namespace vantrel {

namespace {

QFrame* bevel(QWidget* parent, const char* name) {
  auto* b = new QFrame(parent);
  b->setObjectName(name);
  b->setFrameShape(QFrame::HLine);
  b->setFrameShadow(QFrame::Sunken);
  b->setFixedHeight(2);
  return b;
}

}  // namespace

TBadBlksFrm::TBadBlksFrm(QWidget* parent)
    : QWidget(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                          Qt::WindowCloseButtonHint | Qt::WindowStaysOnTopHint) {
  setObjectName("BadBlksFrm");
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 8);
  layout->setSpacing(0);
  ImageTop = new QLabel(this);
  ImageTop->setObjectName("ImageTop");
  ImageTop->setAlignment(Qt::AlignCenter);
  lblinfotext = new QLabel(this);
  lblinfotext->setObjectName("lblinfotext");
  lblinfotext->setAlignment(Qt::AlignCenter);
  lblinfotext->setWordWrap(true);
  lblinfotext->setMargin(4);
  lblclickhere = new QLabel(this);
  lblclickhere->setObjectName("lblclickhere");
  lblclickhere->setAlignment(Qt::AlignCenter);
  lblclickhere->setWordWrap(true);
  lblclickhere->setFixedHeight(32);
  QFont f = lblclickhere->font();
  f.setPixelSize(19);
  f.setUnderline(true);
  lblclickhere->setFont(f);
  // A QLabel has no clicked signal, so hover and click are picked up in eventFilter.
  lblclickhere->installEventFilter(this);
  layout->addWidget(ImageTop);
  layout->addWidget(bevel(this, "Bevel1"));
  layout->addWidget(lblinfotext);
  layout->addWidget(bevel(this, "Bevel2"));
  layout->addWidget(lblclickhere);
  setMinimumWidth(420);

  openWebPage = [](const std::string& url) { Launchwebbrowser(url, true); };
  // Needs the labels above to exist; adjustSize follows because the size depends on the texts set
  // here.
  FormCreate();
  adjustSize();
}

TBadBlksFrm::~TBadBlksFrm() = default;

void TBadBlksFrm::FormCreate() {
  fPopupArmed = true;
  setWindowTitle(qs(translate("gui_Information")));
  lblinfotext->setText(qs(translate("badblocks_popup")));
  lblclickhere->setText(qs(translate("badblocks_clickhere")));
  // Without a configured address ClickURL holds the kNoUrl text, which shows as the tooltip and
  // fails isWebAddress, so a click only logs a warning.
  ClickURL = ConfigReadValue("badblkspopup", "clickHereURL", kNoUrl);
  LogFmt(TLogLevel::INFO, "TBadBlksFrm.FormCreate: ClickURL = %s", ClickURL);
  lblclickhere->setToolTip(qs(ClickURL));
  LoadPNG4(ImageTop, "badblk_popup");
}

void TBadBlksFrm::showEvent(QShowEvent* e) {
  fPopupArmed = false;
  // A spontaneous show comes from the window system, such as a restore after minimizing; the
  // window then keeps the place the user gave it.
  if (!e->spontaneous()) centreOnActiveWindow(this);
  QWidget::showEvent(e);
}

bool TBadBlksFrm::isWebAddress(const std::string& url) {
  auto startsWith = [&url](std::string_view scheme) {
    if (url.size() <= scheme.size()) return false;
    for (size_t i = 0; i < scheme.size(); ++i)
      if (std::tolower(static_cast<unsigned char>(url[i])) != scheme[i]) return false;
    return true;
  };
  // Anything else (a file, a program, another scheme) would be handed to the
  // desktop's opener as it stands; the configuration is no trusted input.
  if (!startsWith("http://") && !startsWith("https://")) return false;
  // Blanks and control characters are refused anywhere in the address. The unsigned type matters:
  // as signed values, UTF-8 bytes from 0x80 up would be negative and fail the first test.
  for (unsigned char c : url)
    if (c <= 0x20 || c == 0x7F) return false;
  return true;
}

void TBadBlksFrm::lblclickhereClick() {
  if (ClickURL.empty()) return;
  if (!isWebAddress(ClickURL)) {
    LogFmt(TLogLevel::WARNING, "TBadBlksFrm.lblclickhereClick: \"%s\" is no web address; not opened", ClickURL);
    return;
  }
  // A failing opener ends as a log entry, since an exception must not pass through Qt's event
  // handling.
  try {
    if (openWebPage) openWebPage(ClickURL);
  } catch (const std::exception& e) {
    LogFmt(TLogLevel::ERROR, "TBadBlksFrm.lblclickhereClick: %s", std::string(e.what()));
  }
}

bool TBadBlksFrm::eventFilter(QObject* watched, QEvent* e) {
  if (watched == lblclickhere) {
    switch (e->type()) {
      case QEvent::Enter: {
        QPalette p = lblclickhere->palette();
        p.setColor(QPalette::WindowText, palette().color(QPalette::Highlight));
        lblclickhere->setPalette(p);
        lblclickhere->setCursor(Qt::PointingHandCursor);
        break;
      }
      case QEvent::Leave:
        lblclickhere->setPalette(palette());
        lblclickhere->unsetCursor();
        break;
      case QEvent::MouseButtonRelease:
        if (static_cast<QMouseEvent*>(e)->button() == Qt::LeftButton) lblclickhereClick();
        break;
      default:
        break;
    }
  }
  // The base class answers false, so the label still gets the event itself.
  return QWidget::eventFilter(watched, e);
}

}  // namespace vantrel
