// The file-type page over the raw scan's real MIME registry: presets tick the
// rows their expression passes, clicks turn the ticks into a custom filter,
// and OK refuses a custom filter that does not parse, with the parser's message.
#include <QTest>

#include "optionstestsupport.h"

using namespace vantrel;
using namespace vantrel::uitest;

namespace {

class FileTypesPage : public OptionsTest {
 protected:
  void SetUp() override {
    OptionsTest::SetUp();
    ASSERT_GT(raw().mimeTypes().getCount(), 10u);
  }
  QTreeWidget* list() { return form->ListViewFileTypes; }
  std::vector<std::string> ticked() {
    std::vector<std::string> names;
    for (int i = 0; i < list()->topLevelItemCount(); ++i)
      if (list()->topLevelItem(i)->checkState(0) == Qt::Checked) names.push_back(ss(list()->topLevelItem(i)->text(0)));
    return names;
  }
  // The registry's names that pass the test, in list (name) order.
  std::vector<std::string> names(const std::function<bool(const std::string&)>& keep) {
    std::vector<std::string> all;
    for (int i = 0; i < list()->topLevelItemCount(); ++i) {
      const std::string n = ss(list()->topLevelItem(i)->text(0));
      if (keep(n)) all.push_back(n);
    }
    return all;
  }
  void choosePreset(int index) {
    form->ComboBoxMimeFilter->setCurrentIndex(index);
    form->ComboBoxMimeFilterSelect();
  }
  void clickRow(QTreeWidgetItem* item) {
    QTest::mouseClick(list()->viewport(), Qt::LeftButton, {}, list()->visualItemRect(item).center());
  }
  static bool startsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }
};

TEST_F(FileTypesPage, PresetsTickTheRowsTheirExpressionPasses) {
  config->writeValue("optionsform", "customMimeTypesFilter", "image/png");
  form->show();
  ASSERT_EQ(static_cast<size_t>(list()->topLevelItemCount()), raw().mimeTypes().getCount());
  EXPECT_EQ(ticked().size(), raw().mimeTypes().getCount());  // preset 0: all
  const struct {
    int preset;
    const char* prefix;
  } presets[] = {{1, "image/"}, {2, "video/"}, {3, "audio/"}, {4, "application/"}, {6, "text/"}};
  for (const auto& p : presets) {
    SCOPED_TRACE(p.prefix);
    choosePreset(p.preset);
    const auto expected = names([&](const std::string& n) { return startsWith(n, p.prefix); });
    EXPECT_FALSE(expected.empty());
    EXPECT_EQ(ticked(), expected);
    EXPECT_EQ(form->LabelEnabledFileTypesCount->text(), QString::number(expected.size()));
    EXPECT_EQ(form->customFilter, "image/png");
  }
  choosePreset(5);
  EXPECT_EQ(ticked(), names([](const std::string& n) {
              return n == "application/msword" || n == "application/msexcel" || n == "application/mspowerpoint";
            }));
  // The second column is the extension.
  QTreeWidgetItem* jpeg = list()->findItems("image/jpeg", Qt::MatchExactly, 0).value(0);
  ASSERT_NE(jpeg, nullptr);
  EXPECT_EQ(ss(jpeg->text(1)), raw().mimeTypes().getExt("image/jpeg"));
}

TEST_F(FileTypesPage, CustomWithAnEmptyFilterTicksAllAndNamesThem) {
  config->writeValue("optionsform", "defaultMimeTypesFilter", "7");
  form->show();
  const auto all = names([](const std::string&) { return true; });
  EXPECT_EQ(ticked(), all);
  std::string joined;
  for (const std::string& n : all) joined += (joined.empty() ? "" : "|") + n;
  EXPECT_EQ(form->customFilter, joined);
}

TEST_F(FileTypesPage, ClickingARowTurnsThePresetIntoACustomFilter) {
  form->show();
  choosePreset(2);
  auto videos = names([](const std::string& n) { return startsWith(n, "video/"); });
  ASSERT_GE(videos.size(), 2u);
  QTreeWidgetItem* first = list()->findItems(qs(videos.front()), Qt::MatchExactly, 0).value(0);
  clickRow(first);
  EXPECT_EQ(form->ComboBoxMimeFilter->currentIndex(), TOptionsForm::kPresetCustom);
  std::string expected;
  for (size_t i = 1; i < videos.size(); ++i) expected += (expected.empty() ? "" : "|") + videos[i];
  EXPECT_EQ(form->customFilter, expected);
  // A click below the last row changes no tick.
  choosePreset(1);
  const auto images = ticked();
  const std::string before = form->customFilter;
  // The list is taller than its window: a point past its last row stands for the empty space below.
  const QPoint below(10, list()->visualItemRect(list()->topLevelItem(list()->topLevelItemCount() - 1)).bottom() + 5);
  ASSERT_EQ(list()->itemAt(below), nullptr);
  form->ListViewFileTypesClick(below);
  EXPECT_EQ(form->ComboBoxMimeFilter->currentIndex(), TOptionsForm::kPresetCustom);
  EXPECT_EQ(ticked(), images);
  EXPECT_EQ(form->customFilter, before);
  // OK hands the custom filter to the engine and stores it.
  form->BitBtnOkClick();
  EXPECT_EQ(engine->FMimeFilter, before);
  EXPECT_EQ(config->readValue("optionsform", "customMimeTypesFilter", ""), before);
  EXPECT_EQ(config->readInt64("optionsform", "defaultMimeTypesFilter", -9), 7);
}

TEST_F(FileTypesPage, SortedByExtensionTheCustomFilterFollowsThatOrder) {
  form->show();
  choosePreset(1);
  list()->sortByColumn(1, Qt::AscendingOrder);
  clickRow(list()->topLevelItem(list()->topLevelItemCount() - 1));
  std::vector<std::pair<std::string, std::string>> rows;  // extension, name of the ticked rows
  for (int i = 0; i < list()->topLevelItemCount(); ++i)
    if (list()->topLevelItem(i)->checkState(0) == Qt::Checked)
      rows.emplace_back(ss(list()->topLevelItem(i)->text(1)), ss(list()->topLevelItem(i)->text(0)));
  ASSERT_FALSE(rows.empty());
  EXPECT_TRUE(std::is_sorted(rows.begin(), rows.end(), [](auto& a, auto& b) { return a.first < b.first; }));
  std::string expected;
  for (const auto& r : rows) expected += (expected.empty() ? "" : "|") + r.second;
  EXPECT_EQ(form->customFilter, expected);
}

// A stored custom filter that does not parse is refused on OK with the
// parser's message; nothing is stored or applied until it is mended.
TEST_F(FileTypesPage, OkRefusesACustomFilterThatDoesNotParse) {
  config->writeValue("optionsform", "defaultMimeTypesFilter", "7");
  config->writeValue("optionsform", "customMimeTypesFilter", "(image/*|video/*");
  form->setMimeTypes(nullptr);  // the list does not rebuild the filter
  form->show();
  engine->FMimeFilter = "before";
  form->BitBtnOkClick();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].type, TMsgDlgType::mtError);
  std::string parserMessage;
  try {
    TExprWildcardMimeMatcher m("(image/*|video/*");
  } catch (const WildcardException& e) {
    parserMessage = e.what();
  }
  ASSERT_FALSE(parserMessage.empty());
  EXPECT_NE(boxes[0].text.find(parserMessage), std::string::npos) << boxes[0].text;
  EXPECT_TRUE(form->isVisible());
  EXPECT_EQ(engine->FMimeFilter, "before");
  EXPECT_EQ(config->readValue("optionsform", "autoRename", "<missing>"), "<missing>");
  form->customFilter = "(image/*|video/*)";
  form->BitBtnOkClick();
  EXPECT_FALSE(form->isVisible());
  EXPECT_EQ(engine->FMimeFilter, "(image/*|video/*)");
}

TEST_F(FileTypesPage, OkRefusesACustomFilterWithNothingTicked) {
  form->show();
  choosePreset(TOptionsForm::kPresetCustom);
  for (int i = 0; i < list()->topLevelItemCount(); ++i) list()->topLevelItem(i)->setCheckState(0, Qt::Unchecked);
  form->EvalTabSheetMimeTypes();
  EXPECT_EQ(form->customFilter, "");
  form->BitBtnOkClick();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_TRUE(form->isVisible());
}

}  // namespace
