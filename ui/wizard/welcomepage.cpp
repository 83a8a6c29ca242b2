/*
 * Lays out the welcome page once and fills it from the configuration and the language texts in a
 * second step. The constructor creates the labels empty under fixed object names, and initContents
 * finds them again by those names, so no label pointers are kept. The web address is a plain
 * label: the page installs itself as its event filter and opens the label's text in the browser
 * when the mouse is released on it.
 */
#include "ui/wizard/welcomepage.h"

#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "foundation/config.h"
#include "foundation/language.h"
#include "foundation/logger.h"
#include "foundation/utils.h"
#include "platform/processes.h"
#include "ui/common/pictures.h"

namespace vantrel {

namespace {

// The colour of the form design.
const QColor kWizardColor(0xF3, 0xF5, 0xF7);

// A factor of 1.0 leaves the size alone, and false for bold or italic keeps what the label's font
// already has rather than clearing it.
void scaleFont(QLabel* label, double factor, bool bold, bool italic) {
  QFont f = label->font();
  if (factor != 1.0) f.setPointSizeF(f.pointSizeF() * factor);
  if (bold) f.setBold(true);
  if (italic) f.setItalic(true);
  label->setFont(f);
}

}  // namespace

TWelcomePage::TWelcomePage(QStackedWidget* stack) : TWizardSheet(stack, "TabSheetWizardWelcome") {
  QFrame* welcome = AddSheetPanel(this, "PanelWizardWelcome");
  SetPanelColor(welcome, kWizardColor);
  auto* row = new QHBoxLayout(welcome);
  row->setContentsMargins(0, 0, 0, 0);
  QFrame* imagePanel = AddSheetPanel(welcome, "PanelWizardWelcomeImagePanel");
  row->addWidget(imagePanel);
  auto* imageColumn = new QVBoxLayout(imagePanel);
  imageColumn->setContentsMargins(24, 24, 24, 24);
  QLabel* logo = AddSheetLabel(imagePanel, "ImageWizardWelcome");
  logo->setAlignment(Qt::AlignTop | Qt::AlignHCenter);
  imageColumn->addStretch();
  auto* texts = new QWidget(welcome);
  row->addWidget(texts, 1);
  // This layout must exist before the labels are made: AddSheetLabel appends to the parent's
  // layout, so the order of the calls below is the order on the page, and the stretch pushes the
  // last two labels to the bottom.
  auto* textColumn = new QVBoxLayout(texts);
  textColumn->setContentsMargins(24, 32, 32, 24);
  textColumn->setSpacing(14);
  scaleFont(AddSheetLabel(texts, "LabelWizardWelcome1"), 2.0, true, false);
  scaleFont(AddSheetLabel(texts, "LabelWizardWelcome2"), 1.0, false, true);
  scaleFont(AddSheetLabel(texts, "LabelWizardWelcome3"), 1.15, false, false);
  AddSheetLabel(texts, "LabelWizardWelcome4");
  QLabel* right = AddSheetLabel(texts, "ImageWizardWelcomeRight");
  // Stays hidden until initContents finds the picture switched on.
  right->hide();
  textColumn->addStretch();
  scaleFont(AddSheetLabel(texts, "LabelWizardPressContinue"), 1.0, true, false);
  QLabel* url = AddSheetLabel(texts, "LabelWizardWelcomeURL");
  url->setCursor(Qt::PointingHandCursor);
  QPalette link = url->palette();
  link.setColor(QPalette::WindowText, QColor(0x1A, 0x5F, 0xB4));
  url->setPalette(link);
  url->installEventFilter(this);
}

void TWelcomePage::initContents() {
  // The result is used without a null check, so each name here must match an object name given in
  // the constructor.
  auto label = [this](const char* name) { return findChild<QLabel*>(name); };
  auto setText = [&](const char* name, const std::string& text) { label(name)->setText(qs(text)); };
  TConfig* cfg = GetConfig();
  auto cfgText = [cfg](const char* section, const char* key) {
    // Without a configuration the texts that depend on it are built from empty strings.
    return cfg ? cfg->readValue(section, key, std::string()) : std::string();
  };
  LoadPNG4(label("ImageWizardWelcome"), "wiz_logo");
  setText("LabelWizardWelcome1", translateFmt("wiz_welcome_top1", cfgText("appname", "long")));
  setText("LabelWizardWelcome2", translateFmt("wiz_welcome_top2", cfgText("about", "company")));
  setText("LabelWizardWelcome3", translateFmt("wiz_welcome_descr1", cfgText("appname", "long")));
  setText("LabelWizardWelcome4", translate("wiz_welcome_bottom"));
  setText("LabelWizardPressContinue", translate("wiz_welcome_clickcontinue"));
  setText("LabelWizardWelcomeURL", cfgText("web", "producturl"));
  QLabel* right = label("ImageWizardWelcomeRight");
  right->hide();
  // The configured picture takes the place of the two headline labels; the description and the
  // texts below it stay visible.
  if (ConfigReadBool("main", "wiz_welcome_right_enabled", false)) {
    label("LabelWizardWelcome1")->hide();
    label("LabelWizardWelcome2")->hide();
    right->setScaledContents(ConfigReadBool("main", "wiz_welcome_right_stretch", false));
    LoadPNG4(right, "wiz_welcome_right");
    // Has to follow the loading, because adjustSize fits the label to the content it has at that
    // moment.
    if (ConfigReadBool("main", "wiz_welcome_right_autosize", false)) right->adjustSize();
    right->show();
  }
}

bool TWelcomePage::eventFilter(QObject* watched, QEvent* e) {
  if (e->type() == QEvent::MouseButtonRelease && watched->objectName() == "LabelWizardWelcomeURL") {
    // The cast relies on the name test above: the filter is installed on the address label only,
    // which is a QLabel.
    LogFmt(TLogLevel::INFO, "TMainForm.LabelWelcomeURLClick");
    Launchwebbrowser(ss(static_cast<QLabel*>(watched)->text()), true);
  }
  // The base class does not consume the event, so the label still receives the release after the
  // browser was asked to open.
  return TWizardSheet::eventFilter(watched, e);
}

}  // namespace vantrel
