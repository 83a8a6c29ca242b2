#include <gtest/gtest.h>
#include <sys/stat.h>

#include "foundation/config.h"
#include "foundation/language.h"
#include "testsupport.h"

using namespace vantrel;
using namespace vantrel::testing;

namespace {

const char* const kEnglish =
    "[main]\r\n"
    "two_lines=first\\nsecond\r\n"
    "product=%globalproductnameshort% by %globalcompanyname%\r\n"
    "x_of_y={0} of {1}\r\n"
    "files_n=%d files\r\n"
    "only_en=English only\r\n"
    "ratio=ratio {0}\r\n"
    "swap={1} before {0}\r\n";

class Language : public ProgramFolders {
 protected:
  void SetUp() override {
    ProgramFolders::SetUp();
    ::mkdir((app + "/lang").c_str(), 0700);
    writeLif("en", kEnglish);
    saved_ = GetProductTexts();
  }
  void TearDown() override {
    SetProductTexts(saved_);
    ProgramFolders::TearDown();
  }
  void writeLif(const std::string& locale, const std::string& text) {
    writeFile(app + "/lang/" + locale + ".lif", text);
  }

  TLanguage lang;
  TProductTexts saved_;
};

TEST_F(Language, EnglishFirstThenTheCommandLine) {
  writeLif("de", "[main]\r\nonly_de=Nur deutsch\r\n");
  lang.setliffoldername("lang", {"-lang", "de"});
  EXPECT_EQ(lang.currentLocale(), "de");
  EXPECT_TRUE(lang.forced());
  EXPECT_EQ(lang.baseFolder(), app);
  EXPECT_TRUE(log.has(TLogLevel::INFO, "TLanguage.setliffoldername: default lang init with locale \"en\""));
  EXPECT_TRUE(log.has(TLogLevel::INFO, "TLanguage.locateLanguageFileLocales: found:de"));
  EXPECT_TRUE(log.has(TLogLevel::INFO, "TLanguage.setliffoldername: trying lang init with new locale: de"));
  EXPECT_TRUE(log.has(TLogLevel::INFO, "TLanguage.setLocale: success"));
  EXPECT_EQ(lang.translate("main", "only_de"), "Nur deutsch");
  // What German lacks comes from English; what both lack is the id, with a WARNING.
  EXPECT_EQ(lang.translate("main", "only_en"), "English only");
  EXPECT_FALSE(log.has(TLogLevel::WARNING, "key=only_en"));
  EXPECT_EQ(lang.translate("main", "nowhere_id"), "nowhere_id");
  EXPECT_TRUE(log.has(TLogLevel::WARNING, "translate: not defined section=main, key=nowhere_id"));
}

TEST_F(Language, UnknownLocaleKeepsEnglish) {
  lang.setliffoldername("lang", {"-lang", "xx"});
  EXPECT_EQ(lang.currentLocale(), "en");
  EXPECT_TRUE(lang.forced());
  EXPECT_TRUE(log.has(TLogLevel::ERROR, "TLanguage.setLocale: " + app + "/lang/xx.lif not found. Locale=en"))
      << log.dump();
  EXPECT_EQ(lang.translate("main", "only_en"), "English only");

  // Names that would leave the language folder are refused the same way.
  for (const char* bad : {"../../etc/passwd", "..", "a/b", ""}) {
    log.clear();
    EXPECT_FALSE(lang.setLocale(bad)) << bad;
    EXPECT_EQ(lang.currentLocale(), "en");
    EXPECT_EQ(log.count(TLogLevel::ERROR), 1) << bad;
  }
}

TEST_F(Language, PreferredLocaleFromTheEnvironment) {
  struct Case {
    const char* lcAll;
    const char* lcMessages;
    const char* lang;
    std::vector<std::string> files;
    const char* want;
  } cases[] = {
      {nullptr, nullptr, "pt_BR.UTF-8", {"en", "pt"}, "pt"},
      {nullptr, nullptr, "pt_BR.UTF-8", {"en"}, "en"},
      {nullptr, nullptr, "pt_BR.UTF-8", {"en", "pt", "pt_br"}, "pt_br"},
      {nullptr, nullptr, "zh_CN.UTF-8", {"en", "zh_cn", "zh_tw"}, "zh_cn"},
      {nullptr, nullptr, "de_DE@euro", {"en", "DE"}, "de"},
      {nullptr, "fr_FR.UTF-8", "pt_BR.UTF-8", {"en", "fr", "pt"}, "fr"},
      {"pt_PT", "fr_FR.UTF-8", "de_DE", {"en", "fr", "pt", "de"}, "pt"},
      {nullptr, nullptr, "C.UTF-8", {"en", "c"}, "en"},
      {nullptr, nullptr, nullptr, {"en", "pt"}, "en"},
  };
  for (const Case& k : cases) {
    ScopedEnv a("LC_ALL", k.lcAll);
    ScopedEnv m("LC_MESSAGES", k.lcMessages);
    ScopedEnv l("LANG", k.lang);
    EXPECT_EQ(lang.getPreferredLocale(k.files), k.want) << (k.lang ? k.lang : "-");
  }

  // The whole start: LANG=pt_BR.UTF-8 with pt.lif present loads Portuguese.
  writeLif("pt", "[main]\r\nonly_en=Somente inglês\r\n");
  ScopedEnv l("LANG", "pt_BR.UTF-8");
  lang.setliffoldername("lang", {});
  EXPECT_EQ(lang.currentLocale(), "pt");
  EXPECT_FALSE(lang.forced());
  EXPECT_TRUE(log.has(TLogLevel::INFO, "TLanguage.getPreferredLocale: lang=pt_BR"));
  EXPECT_TRUE(log.has(TLogLevel::INFO, "TLanguage.getPreferredLocale: fallbacklang=pt"));
  EXPECT_EQ(lang.translate("main", "only_en"), "Somente inglês");
}

TEST_F(Language, ConfiguredLocaleBeatsTheEnvironmentAndLangBeatsBoth) {
  writeLif("de", "[main]\r\n");
  writeLif("pt", "[main]\r\n");
  TConfig config;
  config.writeValue("lang", "locale", std::string("de"));
  SetConfig(&config);
  ScopedEnv l("LANG", "pt_BR.UTF-8");
  lang.setliffoldername("lang", {});
  EXPECT_EQ(lang.currentLocale(), "de");
  lang.setliffoldername("lang", {"-lang", "pt"});
  EXPECT_EQ(lang.currentLocale(), "pt");
  SetConfig(nullptr);
}

TEST_F(Language, LineBreaksPlaceholdersAndArguments) {
  writeLif("de", "[main]\r\nfiles_n=%s Dateien %s\r\nratio=Verhältnis %.2f\r\n");
  lang.setliffoldername("lang", {"-lang", "de"});
  TProductTexts p;
  p.shortName = "Vantrel";
  p.company = "Us";
  SetProductTexts(p);

  EXPECT_EQ(lang.translate("main", "two_lines"), "first\nsecond");
  EXPECT_EQ(lang.translate("main", "product"), "Vantrel by Us");
  EXPECT_EQ(lang.translateFmt("main", "x_of_y", 3, 7), "3 of 7");
  EXPECT_EQ(lang.translateFmt("main", "swap", "a", "b"), "b before a");
  // An argument's text is not searched for further placeholders.
  EXPECT_EQ(lang.translateFmt("main", "x_of_y", "{1}", "x"), "{1} of x");
  EXPECT_EQ(lang.translateFmt("main", "ratio", 2.5), "Verhältnis 2.50");
  EXPECT_EQ(lang.translateFmt("main", "x_of_y", int64_t{1} << 40, 2.0), "1099511627776 of 2.00");

  // A German format that does not fit its argument: the English text instead.
  log.clear();
  EXPECT_EQ(lang.translateFmt("main", "files_n", 3), "3 files");
  EXPECT_TRUE(log.has(TLogLevel::WARNING, "Badly formatted translation string -- \"files_n\"!")) << log.dump();
  // When English does not fit either, the text stays unformatted.
  EXPECT_EQ(lang.translateFmt("main", "two_lines", 3), "first\nsecond");
  EXPECT_EQ(lang.translateFmt("main", "files_n", std::string("three")), "%s Dateien %s");

  // Through the process-wide object, and without one.
  EXPECT_EQ(translate("two_lines"), "two_lines");
  SetLanguage(&lang);
  EXPECT_EQ(translate("two_lines"), "first\nsecond");
  EXPECT_EQ(translateFmt("x_of_y", 1, 2), "1 of 2");
  SetLanguage(nullptr);
  EXPECT_EQ(translateFmt("x_of_y", 1, 2), "x_of_y");
}

TEST_F(Language, ProductTextsComeFromTheConfiguration) {
  lang.setliffoldername("lang", {});
  EXPECT_EQ(lang.translate("main", "product"), "globalProductNameShort by globalCompanyName");
  TConfig config;
  config.writeValue("appname", "short", std::string("Vantrel"));
  SetConfig(&config);
  ReadProductTextsFromConfig();
  SetConfig(nullptr);
  EXPECT_EQ(lang.translate("main", "product"), "Vantrel by globalCompanyName");
}

TEST_F(Language, BadFiles) {
  // A byte-order mark is skipped: the first line is still the section.
  writeLif("de", "\xEF\xBB\xBF[main]\r\nonly_de=mit BOM\r\n");
  lang.setliffoldername("lang", {"-lang", "de"});
  EXPECT_EQ(lang.translate("main", "only_de"), "mit BOM");

  // Binary junk: the lines that are no ini text are skipped with a WARNING.
  std::string junk = "[main]\nok=1\n";
  for (int i = 0; i < 512; ++i) junk += static_cast<char>((i * 37) & 0xFF);
  writeLif("fr", junk);
  log.clear();
  EXPECT_TRUE(lang.setLocale("fr"));
  EXPECT_TRUE(log.has(TLogLevel::WARNING, "are no ini text and were skipped")) << log.dump();
  EXPECT_EQ(lang.translate("main", "ok"), "1");

  // A language "file" that is a folder cannot be read: ERROR, the language stays.
  ::mkdir((app + "/lang/it.lif").c_str(), 0700);
  log.clear();
  EXPECT_FALSE(lang.setLocale("it"));
  EXPECT_EQ(lang.currentLocale(), "fr");
  EXPECT_EQ(log.count(TLogLevel::ERROR), 1) << log.dump();
}

TEST_F(Language, NoLanguageFolderAtAll) {
  removeTree(app + "/lang");
  lang.setliffoldername("lang", {"-lang", "de"});
  EXPECT_TRUE(log.has(TLogLevel::ERROR, "Cannot find resource (en, lif, lang)"));
  EXPECT_EQ(lang.currentLocale(), "");
  EXPECT_EQ(lang.translate("main", "gui_OK"), "gui_OK");
  EXPECT_EQ(lang.translateFmt("main", "x_of_y", 1, 2), "x_of_y");
}

TEST(LanguageNames, Table) {
  struct Case {
    const char* code;
    const char* want;
  } cases[] = {{"de", "German"}, {"ZH_TW", "Chinese (Taiwan)"}, {"zh_cn", "Chinese (China)"},
               {"cz", "Czech"},  {"IW", "Hebrew"},             {"fa", "fa"}};
  for (const Case& k : cases) EXPECT_EQ(TLanguage::getLanguageName(k.code), k.want) << k.code;
}

}  // namespace
