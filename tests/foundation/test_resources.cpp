// The files the build puts beside the program: the scrambled default
// configuration, setup.ini and the English language file.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "foundation/config.h"
#include "foundation/encini.h"
#include "foundation/language.h"
#include "testsupport.h"

using namespace vantrel;
using namespace vantrel::testing;

namespace {

const std::string kApp = std::string(VANTREL_BINARY_DIR) + "/app";

TEST(Resources, DefaultConfigurationIsScrambledBesideTheProgram) {
  const std::string stored = readFile(kApp + "/vantrel.ini");
  ASSERT_FALSE(stored.empty()) << "the build did not put vantrel.ini beside the program";
  EXPECT_EQ(stored.find("[appname]"), std::string::npos) << "plain text on disk";
  EXPECT_EQ(unscramble(stored), [] {
    // The source with CR LF line ends.
    std::string src = readFile(std::string(VANTREL_SOURCE_DIR) + "/resources/vantrel.ini.in");
    std::string out;
    for (char c : src) {
      if (c == '\n') out += '\r';
      out += c;
    }
    return out;
  }());
  TEncryptedIniFile ini(kApp + "/vantrel.ini", ConfigKeyOffset, ConfigKeyMask, fmOpenRead);
  EXPECT_EQ(ini.readString("appname", "short", ""), "Vantrel");
  EXPECT_EQ(ini.readString("main", "enableUserCfgFile", ""), "true");
  EXPECT_EQ(readFile(kApp + "/setup.ini"), readFile(std::string(VANTREL_SOURCE_DIR) + "/resources/setup.ini"));
}

class BuiltProgram : public ProgramFolders {};

TEST_F(BuiltProgram, StartsFromTheBuildTree) {
  SetExePath(kApp + "/vantrel");
  InitGlobalOSVars(false);
  std::string error;
  auto c = TConfig::createFromFiles(&error);
  ASSERT_TRUE(c) << error;
  EXPECT_EQ(c->setupFileName(), kApp + "/setup.ini");
  EXPECT_EQ(c->readValue("appname", "short", ""), "Vantrel");

  TLanguage lang;
  lang.setliffoldername("lang", {});
  EXPECT_EQ(lang.currentLocale(), "en");
  EXPECT_EQ(lang.translate("main", "gui_OK"), "OK");
}

// The identifiers in calls translate("family_name") and translateFmt("family_name", ...).
std::vector<std::string> translatedIds(const std::string& text) {
  std::vector<std::string> ids;
  for (const std::string call : {"translate(\"", "translateFmt(\""}) {
    for (size_t pos = text.find(call); pos != std::string::npos; pos = text.find(call, pos + 1)) {
      if (pos > 0 && (std::isalnum(static_cast<unsigned char>(text[pos - 1])) || text[pos - 1] == '_')) continue;
      const size_t begin = pos + call.size();
      const size_t end = text.find('"', begin);
      if (end == std::string::npos) continue;
      const std::string id = text.substr(begin, end - begin);
      // Identifiers have a family prefix ("gui_"); a section name such as "main" has none.
      if (id.find('_') != std::string::npos && id.find_first_of(" %\\") == std::string::npos) ids.push_back(id);
    }
  }
  return ids;
}

TEST(Resources, IdentifierScanner) {
  EXPECT_EQ(translatedIds("x = translate(\"gui_OK\"); y = translateFmt(\"other_x_of_y\", 1, 2);"
                          " l->translate(\"main\", id); mytranslate(\"no_not\");"),
            (std::vector<std::string>{"gui_OK", "other_x_of_y"}));
}

// Every identifier the code translates has its English text.
TEST(Resources, EnglishHasEveryTextTheCodeUses) {
  TEncryptedIniFile en;
  en.setText(readFile(std::string(VANTREL_SOURCE_DIR) + "/resources/lang/en.lif"));
  std::set<std::string> missing;
  int files = 0;
  for (const char* area : {"foundation", "platform", "disk", "engine", "fs", "rawscan", "raid", "zfs", "ui", "app"}) {
    const std::filesystem::path dir = std::filesystem::path(VANTREL_SOURCE_DIR) / area;
    if (!std::filesystem::is_directory(dir)) continue;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
      const std::string ext = e.path().extension().string();
      if (ext != ".cpp" && ext != ".h") continue;
      ++files;
      const std::string text = readFile(e.path().string());
      for (const std::string& id : translatedIds(text))
        if (!en.valueExists("main", id)) missing.insert(id + " (" + e.path().string() + ")");
    }
  }
  EXPECT_GT(files, 0);
  EXPECT_TRUE(missing.empty()) << [&] {
    std::string s = "missing in resources/lang/en.lif:";
    for (const std::string& m : missing) s += "\n  " + m;
    return s;
  }();
}

}  // namespace
