// The options dialog's file-type page: every MIME type the raw scan knows,
// ticked when the active filter expression passes it; the user's ticks
// become the custom filter expression. The page changes nothing in the
// engine itself: OK hands the expression over.
#include <QComboBox>
#include <QLabel>
#include <QTreeWidget>

#include <vector>

#include "foundation/language.h"
#include "foundation/logger.h"
#include "rawscan/mimematcher.h"
#include "rawscan/mimetypes.h"
#include "ui/common/pictures.h"
#include "ui/dialogs/optionsform.h"

namespace vantrel {

void TOptionsForm::UpdateTabSheetMimeTypes() {
  logFmt(TLogLevel::INFO, "TOptionsForm.UpdateTabSheetMimeTypes");
  if (!mimeTypes) return;
  ListViewFileTypes->setSortingEnabled(false);
  ListViewFileTypes->setUpdatesEnabled(false);
  ListViewFileTypes->clear();
  const std::string expression = GetMimeFilterExpression(ComboBoxMimeFilter->currentIndex(), customFilter);
  std::vector<uint16_t> enabled;
  try {
    mimeTypes->getFilteredIndexes(expression, enabled);
  } catch (const WildcardException& e) {
    // A stored custom filter that does not parse ticks nothing; OK then says why.
    logFmt(TLogLevel::WARNING, "TOptionsForm.UpdateTabSheetMimeTypes: %s", std::string(e.what()));
    enabled.clear();
  }
  std::vector<bool> ticked(mimeTypes->getCount(), false);
  for (uint16_t i : enabled)
    if (i < ticked.size()) ticked[i] = true;
  for (size_t i = 0; i < mimeTypes->getCount(); ++i) {
    const TMimeType* t = mimeTypes->getMimeType(static_cast<uint16_t>(i));
    if (!t) continue;
    auto* item = new QTreeWidgetItem(ListViewFileTypes, {qs(t->mime), qs(t->ext)});
    // Ticks change by a click anywhere on the row (ListViewFileTypesClick), not by the box alone.
    item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
    item->setCheckState(0, ticked[i] ? Qt::Checked : Qt::Unchecked);
  }
  ListViewFileTypes->setUpdatesEnabled(true);
  ListViewFileTypes->setSortingEnabled(true);
  EvalTabSheetMimeTypes();
}

void TOptionsForm::EvalTabSheetMimeTypes() {
  logFmt(TLogLevel::INFO, "TOptionsForm.EvalTabSheetMimeTypes");
  const bool custom = ComboBoxMimeFilter->currentIndex() == kPresetCustom;
  if (custom) customFilter.clear();
  int count = 0;
  for (int i = 0; i < ListViewFileTypes->topLevelItemCount(); ++i) {
    const QTreeWidgetItem* item = ListViewFileTypes->topLevelItem(i);
    if (item->checkState(0) != Qt::Checked) continue;
    ++count;
    if (custom) {
      if (!customFilter.empty()) customFilter += "|";
      customFilter += ss(item->text(0));
    }
  }
  LabelEnabledFileTypesCount->setText(QString::number(count));
}

void TOptionsForm::ComboBoxMimeFilterSelect() { UpdateTabSheetMimeTypes(); }

void TOptionsForm::ListViewFileTypesClick(const QPoint& pos) {
  if (ComboBoxMimeFilter->currentIndex() != kPresetCustom) ComboBoxMimeFilter->setCurrentIndex(kPresetCustom);
  QTreeWidgetItem* item = ListViewFileTypes->itemAt(pos);
  if (!item) return;
  ListViewFileTypes->setCurrentItem(item);
  item->setCheckState(0, item->checkState(0) == Qt::Checked ? Qt::Unchecked : Qt::Checked);
  EvalTabSheetMimeTypes();
}

bool TOptionsForm::validateCustomFilter() {
  if (ComboBoxMimeFilter->currentIndex() != kPresetCustom) return true;
  // An empty expression passes every type: with every row unticked it would
  // scan for all of them, the opposite of what the user asked for.
  if (customFilter.empty() && mimeTypes && ListViewFileTypes->topLevelItemCount() > 0) {
    MessageDlg(translate("gui_Error"), translate("opt_filetypesfilter_none"), TMsgDlgType::mtError,
               {{mrOk, translate("gui_OK")}});
    return false;
  }
  try {
    const TExprWildcardMimeMatcher check(customFilter);
    return true;
  } catch (const WildcardException& e) {
    logFmt(TLogLevel::INFO, "TOptionsForm.validateCustomFilter: %s", std::string(e.what()));
    MessageDlg(translate("gui_Error"), translateFmt("opt_filetypesfilter_invalid", std::string(e.what())),
               TMsgDlgType::mtError, {{mrOk, translate("gui_OK")}});
    return false;
  }
}

}  // namespace vantrel
