// Names typed in other scripts than ASCII on an ext4 volume mke2fs filled
// from a folder, as the results page shows them: the file list and the
// folder tree show each name as the reader gives it (fls lists the same
// bytes), a decomposed "é" and right-to-left letters as they are, and every
// byte that is no UTF-8 as U+FFFD; the search box finds a file by a part of
// its name and the results folder lists it under the same shown name.
#include <QLineEdit>

#include <filesystem>
#include <fstream>

#include "engine/recovery.h"
#include "engine/volumes.h"
#include "fs/ext/ext4volume.h"
#include "tests/common/tempdir.h"
#include "tests/ui/resultstestsupport.h"
#include "ui/common/pictures.h"

using namespace vantrel;
using namespace vantrel::uitest;

namespace {

class ScriptNames : public ResultsTest {
 protected:
  void beforeWindow() override { SetReaderRegistration(TReaderModule::EXT, &ext4volume::registerFS); }
  void TearDown() override {
    ResultsTest::TearDown();
    SetReaderRegistration(TReaderModule::EXT, {});
  }
  // The shown text of each row of the grid.
  std::set<std::string> shownRows() {
    std::set<std::string> shown;
    auto* list = grid()->listModel();
    for (int row = 0; row < grid()->itemCount(); ++row)
      shown.insert(ss(list->data(list->index(row, 1), Qt::DisplayRole).toString()));
    return shown;
  }
  vantrel::testing::TempDir dir;
};

TEST_F(ScriptNames, ListTreeAndSearchShowTheNamesAsTheyAre) {
  const std::string u255 = [] {
    std::string s;
    for (int i = 0; i < 125; ++i) s += "\xC3\xBC";  // ü
    return s + "a.txt";  // 255 bytes
  }();
  const std::string bad = "\xEF\xBF\xBD";  // U+FFFD
  // name on the disk -> name shown
  const std::map<std::string, std::string> names = {
      {"Résumé – 2026.docx", "Résumé – 2026.docx"},
      {"Отчёт.pdf", "Отчёт.pdf"},
      {"写真 001.jpg", "写真 001.jpg"},
      {"📷 holiday.png", "📷 holiday.png"},
      {"e\xCC\x81 (NFD).txt", "e\xCC\x81 (NFD).txt"},
      {"שלום.txt", "שלום.txt"},
      {u255, u255},
      {"bad\x80\xFF.bin", "bad" + bad + bad + ".bin"},
      {"\xE9t\xE9 latin1.txt", bad + "t" + bad + " latin1.txt"},
  };
  const std::string tree = dir.path + "/tree";
  std::filesystem::create_directories(tree + "/names/Ünïcödé 写真");
  std::ofstream(tree + "/names/Ünïcödé 写真/inner.txt") << "inner";
  for (const auto& [name, shown] : names) std::ofstream(tree + "/names/" + name) << name;
  const std::string image = dir.path + "/ext4.img";
  std::string out;
  ASSERT_EQ(vantrel::testing::runProgram({"mke2fs", "-q", "-F", "-t", "ext4", "-d", tree, image, "8M"}, out), 0)
      << out;
  ASSERT_TRUE(openImage(image)) << log.dump();
  showFolder("names");

  std::set<std::string> want = {"Ünïcödé 写真"};
  for (const auto& [name, shown] : names) want.insert(shown);
  EXPECT_EQ(shownRows(), want);
  for (int row = 0; row < grid()->itemCount(); ++row) {
    auto* item = dynamic_cast<TVolumeItem*>(window->tableModel()->getItem(row));
    ASSERT_NE(item, nullptr);
    // The reader keeps the bytes of the disk; only the view replaces.
    EXPECT_TRUE(item->getName() == "Ünïcödé 写真" || names.count(item->getName())) << item->getName();
  }
  const QModelIndex folder = findNode("Ünïcödé 写真");
  ASSERT_TRUE(folder.isValid());
  EXPECT_EQ(ss(nodes()->data(folder, Qt::DisplayRole).toString()), "Ünïcödé 写真 (1)");

  // The search box: a part of a name, as typed (letters outside ASCII as
  // they are, the combining accent of the decomposed name by itself).
  auto* edit = window->findChild<QLineEdit*>("EditSearch");
  ASSERT_NE(edit, nullptr);
  const struct {
    const char* keyword;
    std::set<std::string> shown;
  } searches[] = {
      {"写真", {"写真 001.jpg", "Ünïcödé 写真"}},
      {"Отч", {"Отчёт.pdf"}},
      {"ésumé", {"Résumé – 2026.docx"}},
      {"📷", {"📷 holiday.png"}},
      {"\xCC\x81 (NFD", {"e\xCC\x81 (NFD).txt"}},
      {"שלו", {"שלום.txt"}},
      {"üüüa.txt", {u255}},
      {"latin1", {bad + "t" + bad + " latin1.txt"}},
  };
  for (const auto& s : searches) {
    SCOPED_TRACE(s.keyword);
    edit->setText(QString::fromUtf8(s.keyword));
    window->runItemSearch();
    ASSERT_NE(engine->getSearchResultsFolder(), nullptr) << log.dump();
    EXPECT_EQ(shownRows(), s.shown);
  }
  // The container's own disk may not be opened; nothing else is a problem.
  for (const auto& [level, text] : log.lines())
    if ((level == TLogLevel::ERROR || level == TLogLevel::WARNING) && text.find("/dev/vda") == std::string::npos)
      ADD_FAILURE() << text;
}

}  // namespace
