// The splash window and the language window.
#include <QComboBox>
#include <QLabel>
#include <QTimer>

#include "foundation/logger.h"
#include "ui/dialogs/langfrm.h"
#include "ui/dialogs/splashfrm.h"
#include "uitestsupport.h"

using namespace vantrel;
using namespace vantrel::uitest;

namespace {

// Drives the splash window with a fake clock and a fake Alt key, and the language window over a
// small folder of language files. The splash tests set seconds or alt and then call TimerTick
// themselves, so the outcome does not depend on real waiting. The language tests pick combo box
// entries by their position in entryLocales and check the answer through the shared language
// object.
class Splash : public UiTest {
 protected:
  double seconds = 0;
  bool alt = false;
  std::unique_ptr<TSplashForm> make() {
    auto s = std::make_unique<TSplashForm>();
    // The clock counts in days, so 2 seconds are handed over as 2 / 86400. Both lambdas read the
    // fixture's fields at each call, so a test moves time by assigning seconds.
    s->setClock([this] { return seconds / 86400.0; });
    s->setAltKeyQuery([this] { return alt; });
    return s;
  }
};

TEST_F(Splash, SizedToItsPictureAndHiddenAfterMoreThanItsTime) {
  auto s = make();
  LoadPNG4(s->image, "splashscreen");
  s->showTimeSeconds = 2;
  s->showSplash();
  EXPECT_TRUE(s->isVisible());
  EXPECT_EQ(s->size(), QSize(480, 280));
  EXPECT_FALSE(s->finished);
  EXPECT_TRUE(s->timer->isActive());
  EXPECT_EQ(s->timer->interval(), 100);
  seconds = 2;
  s->TimerTick();
  EXPECT_TRUE(s->isVisible()) << "2 seconds do not exceed 2";
  seconds = 3;
  s->TimerTick();
  EXPECT_FALSE(s->isVisible());
  EXPECT_TRUE(s->finished);
  EXPECT_FALSE(s->timer->isActive());
}

TEST_F(Splash, ZeroSecondsHideAfterOneWholeSecondAndAltHidesAtOnce) {
  auto s = make();
  LoadPNG4(s->image, "splashscreen");
  s->showTimeSeconds = 0;
  s->showSplash();
  // With a limit of 0, 0.9 seconds must not end the splash but 1.0 must: only whole seconds count,
  // and they have to exceed the limit.
  seconds = 0.9;
  s->TimerTick();
  EXPECT_FALSE(s->finished);
  seconds = 1.0;
  s->TimerTick();
  EXPECT_TRUE(s->finished);

  s->showSplash();
  // The clock still stands at 1.0, so 100 seconds cannot have passed and only the Alt key can end
  // this showing.
  s->showTimeSeconds = 100;
  alt = true;
  s->TimerTick();
  EXPECT_TRUE(s->finished);
}

TEST_F(Splash, WithoutAPictureTheTimeOutStillRuns) {
  auto s = make();
  LoadPNG4(s->image, "no_splash");
  s->showSplash();
  EXPECT_FALSE(s->isVisible());
  EXPECT_TRUE(s->timer->isActive());
  seconds = 10;
  s->TimerTick();
  EXPECT_TRUE(s->finished);
}

class LanguageForm : public UiTest {
 protected:
  // A language folder of the test's own, found first through VANTREL_DEV_PATH.
  void SetUp() override {
    UiTest::SetUp();
    dev = root + "/dev";
    ::mkdir(dev.c_str(), 0700);
    ::mkdir((dev + "/lang").c_str(), 0700);
    // The real English file supplies the window's texts; the other languages carry a single key,
    // enough to tell which one answers.
    const std::string en = vantrel::testing::readFile(sourceDir() + "/resources/lang/en.lif");
    vantrel::testing::writeFile(dev + "/lang/en.lif", en);
    vantrel::testing::writeFile(dev + "/lang/de.lif", "[main]\ngui_OK=Gut\n");
    // A code without a name of its own is shown as it is: "German" is German too.
    vantrel::testing::writeFile(dev + "/lang/German.lif", "[main]\ngui_OK=Passt\n");
    vantrel::testing::writeFile(dev + "/lang/fr.lif", "[main]\ngui_OK=D'accord\n");
    // Must be set before setliffoldername, which looks for the folder.
    devEnv = std::make_unique<ScopedEnv>("VANTREL_DEV_PATH", dev.c_str());
    language->setliffoldername("lang", {});
  }
  void TearDown() override {
    devEnv.reset();
    UiTest::TearDown();
  }
  std::string dev;
  std::unique_ptr<ScopedEnv> devEnv;
};

TEST_F(LanguageForm, ListsTheFoundLanguagesAndSwitchesAtOnce) {
  TLanguageForm form;
  EXPECT_EQ(ss(form.windowTitle()), "Language selection");
  EXPECT_EQ(ss(form.Label1->text()), "Choose your language:");
  EXPECT_FALSE(form.Image1->pixmap().isNull()) << "ico_lang";
  const auto& locales = form.entryLocales();
  ASSERT_EQ(static_cast<int>(locales.size()), form.ComboBox1->count());
  ASSERT_GE(locales.size(), 4u);
  // "de" and "German" are both German: both appear.
  int german = 0, firstGerman = -1;
  for (int i = 0; i < form.ComboBox1->count(); ++i) {
    if (form.ComboBox1->itemText(i) != "German") continue;
    ++german;
    if (firstGerman < 0) firstGerman = i;
  }
  EXPECT_EQ(german, 2);
  EXPECT_EQ(ss(form.ComboBox1->currentText()), "English");
  // The position in locales serves as the combo box index; the equal sizes asserted above back
  // this.
  const auto fr = std::find(locales.begin(), locales.end(), "fr") - locales.begin();
  form.ComboBox1->setCurrentIndex(static_cast<int>(fr));
  EXPECT_EQ(language->currentLocale(), "fr");
  EXPECT_EQ(translate("gui_OK"), "D'accord");
  const auto de = std::find(locales.begin(), locales.end(), "de") - locales.begin();
  form.ComboBox1->setCurrentIndex(static_cast<int>(de));
  EXPECT_EQ(language->currentLocale(), "de");

  language->setLocale("de");
  TLanguageForm again;
  // Both entries read "German", so the window settles on the earlier one.
  EXPECT_EQ(again.ComboBox1->currentIndex(), firstGerman) << "the first German entry";
}

TEST_F(LanguageForm, ACorruptLanguageFileKeepsTheCurrentLanguage) {
  // The explicit length is needed because the text starts with a zero byte; 12 covers its 11
  // characters and the closing zero.
  vantrel::testing::writeFile(dev + "/lang/xx.lif", std::string("\0\xff\xfe garbage", 12));
  // Set again so that the file just written is found.
  language->setliffoldername("lang", {});
  TLanguageForm form;
  const auto& locales = form.entryLocales();
  const auto xx = std::find(locales.begin(), locales.end(), "xx") - locales.begin();
  ASSERT_LT(static_cast<size_t>(xx), locales.size());
  form.ComboBox1->setCurrentIndex(static_cast<int>(xx));
  EXPECT_EQ(translate("gui_OK"), "OK") << "English still answers";
}

}  // namespace
