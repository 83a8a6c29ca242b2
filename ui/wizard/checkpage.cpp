/*
 * Lays out a summary page whose labels are tied together by object name alone: the constructor
 * creates them, and later calls look them up with findChild. initContents fills in the captions
 * and pictures and, on its first call, adds the labels that hold the values. show then writes a
 * summary into those labels, so initContents must have run before it.
 */
#include "ui/wizard/checkpage.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include <tuple>
#include <vector>

#include "foundation/language.h"
#include "ui/common/pictures.h"

namespace vantrel {

namespace {

// Each row: its check picture, its panel picture and its caption.
const std::vector<std::tuple<const char*, const char*, const char*>>& rows() {
  // Built on the first call and shared by the constructor, which creates labels under these names,
  // and initContents, which finds them again. A changed name therefore reaches both.
  static const std::vector<std::tuple<const char*, const char*, const char*>> list = {
      {"ImageWizardCheckMediaTypeCheck", "ImageWizardCheckMediaTypePanel", "LabelWizardCheckMediaTypeText"},
      {"ImageWizardCheckVolumeCheck", "ImageWizardCheckVolumePanel", "LabelWizardCheckVolumeText"},
      {"ImageWizardCheckScenarioCheck", "ImageWizardCheckScenarioPanel", "LabelWizardCheckScenarioText"}};
  return list;
}

}  // namespace

TCheckPage::TCheckPage(QStackedWidget* stack) : TWizardSheet(stack, "TabSheetWizardCheck") {
  QFrame* panel = AddSheetPanel(this, "PanelWizardCheck");
  auto* column = new QVBoxLayout(panel);
  for (const auto& [image, picture, text] : rows()) {
    auto* row = new QWidget(panel);
    // The row needs a QHBoxLayout, because initContents casts the row's layout to that type
    // unchecked when it adds the value.
    new QHBoxLayout(row);
    AddSheetLabel(row, image);
    AddSheetLabel(row, picture);
    AddSheetLabel(row, text);
    column->addWidget(row);
  }
  AddSheetLabel(panel, "LabelWizardCheckScenarioFileSystems");
  AddSheetLabel(panel, "LabelWizardCheckScenarioSavePath");
  column->addStretch();
}

void TCheckPage::initContents() {
  // The result of findChild is used without a null check, so every name passed here must be that
  // of a label the constructor made.
  auto setText = [this](const char* name, const char* id) { findChild<QLabel*>(name)->setText(qs(translate(id))); };
  setText("LabelWizardCheckMediaTypeText", "wiz_check_mediatype");
  setText("LabelWizardCheckVolumeText", "wiz_check_volume");
  setText("LabelWizardCheckScenarioText", "wiz_check_scenario");
  setText("LabelWizardCheckScenarioFileSystems", "wiz_check_filesystems");
  setText("LabelWizardCheckScenarioSavePath", "wiz_check_savepath");
  for (const auto& [check, picture, text] : rows()) {
    LoadPNG4(findChild<QLabel*>(check), "wiz_check");
    LoadPNG4(findChild<QLabel*>(picture), "wiz_checkpanel");
  }
  // Captions and pictures are set on each call, but the widgets below are made once. A second set
  // would carry the same object names, and findChild could return only one of each pair.
  if (fValuesMade) return;
  fValuesMade = true;
  // A picture and a value beside each caption.
  for (const auto& [caption, image, value] : std::vector<std::tuple<const char*, const char*, const char*>>{
           {"LabelWizardCheckMediaTypeText", "ImageWizardCheckMediaType", "LabelWizardCheckMediaType"},
           {"LabelWizardCheckVolumeText", "ImageWizardCheckVolume", "LabelWizardCheckVolume"},
           {"LabelWizardCheckScenarioText", "ImageWizardCheckScenario", "LabelWizardCheckScenario"}}) {
    QLabel* captionLabel = findChild<QLabel*>(caption);
    captionLabel->setMinimumWidth(120);
    captionLabel->setWordWrap(false);
    // The caption's parent is its row, so the new picture and value land at the end of the same
    // line.
    QWidget* row = captionLabel->parentWidget();
    auto* img = new QLabel(row);
    img->setMinimumWidth(68);
    img->setAlignment(Qt::AlignCenter);
    img->setObjectName(image);
    auto* val = new QLabel(row);
    val->setObjectName(value);
    val->setWordWrap(true);
    QFont bold = val->font();
    bold.setBold(true);
    val->setFont(bold);
    row->layout()->addWidget(img);
    // The cast is needed because QLayout::addWidget takes no stretch. The factor of 1 gives the
    // value the row's spare width, where long text can wrap.
    static_cast<QHBoxLayout*>(row->layout())->addWidget(val, 1);
  }
  auto* panel = findChild<QFrame*>("PanelWizardCheck");
  auto* column = static_cast<QVBoxLayout*>(panel->layout());
  for (const auto& [after, name] : std::vector<std::pair<const char*, const char*>>{
           {"LabelWizardCheckScenarioFileSystems", "LabelSearchedFileSystems"},
           {"LabelWizardCheckScenarioSavePath", "LabelSavePath"}}) {
    auto* l = new QLabel(panel);
    l->setObjectName(name);
    l->setWordWrap(true);
    l->setContentsMargins(24, 0, 0, 8);
    // Puts the value right under its caption. The index is looked up on each pass because the
    // first insertion shifts what follows: with captions at 3 and 4, the first value goes to 4,
    // the second caption moves to 5 and its value goes to 6.
    column->insertWidget(column->indexOf(findChild<QLabel*>(after)) + 1, l);
  }
}

void TCheckPage::show(const TCheckSummary& summary) {
  auto label = [this](const char* name) { return findChild<QLabel*>(name); };
  label("LabelSearchedFileSystems")->setText(qs(summary.fileSystems));
  // An empty list hides the caption along with the value, so no heading stands alone.
  label("LabelSearchedFileSystems")->setVisible(!summary.fileSystems.empty());
  label("LabelWizardCheckScenarioFileSystems")->setVisible(!summary.fileSystems.empty());
  // The save line: the layout makes room for it, no panel is resized by hand.
  label("LabelWizardCheckScenarioSavePath")->setVisible(summary.showSavePath);
  label("LabelSavePath")->setVisible(summary.showSavePath);
  // The text is set independently of the visibility. When the line is shown with no path given, it
  // keeps the text of the previous call.
  if (summary.savePath) label("LabelSavePath")->setText(qs(*summary.savePath));
  if (summary.mediumPicture) label("ImageWizardCheckMediaType")->setPixmap(*summary.mediumPicture);
  // The medium and the scenario are plain strings and are written on every call, so an empty one
  // clears its label. The volume is optional and keeps its old text when unset.
  label("LabelWizardCheckMediaType")->setText(qs(summary.medium));
  if (summary.volumePicture) label("ImageWizardCheckVolume")->setPixmap(*summary.volumePicture);
  if (summary.scenarioPicture) label("ImageWizardCheckScenario")->setPixmap(*summary.scenarioPicture);
  if (summary.volume) label("LabelWizardCheckVolume")->setText(qs(*summary.volume));
  label("LabelWizardCheckScenario")->setText(qs(summary.scenario));
}

}  // namespace vantrel
