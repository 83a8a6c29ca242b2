// Names from a damaged or foreign disk that would hide or fake something when
// drawn as they are: a right-to-left override that makes "photo<U+202E>gpj.exe"
// read "photoexe.jpg", line breaks (one of them followed by a fake log line),
// C1 controls, invisible marks and isolates. The volume is a FAT image that
// mkfs.fat and mtools wrote, its long-name entries patched
// (tests/fixtures/hostile_names.sh); fls lists the same names. The file list,
// the folder tree, the thumbnail captions and the properties window show
// each such character as "?", right-to-left letters as they are, and no log
// line that names the items breaks into a second line.
#include <QTableWidget>

#include "engine/recovery.h"
#include "engine/volumes.h"
#include "tests/ui/resultstestsupport.h"
#include "ui/common/pictures.h"
#include "ui/info/propertiesfrm.h"
#include "ui/main/appforms.h"
#include "ui/thumbs/thumbbrowser.h"

using namespace vantrel;
using namespace vantrel::uitest;

namespace {

const std::string& hostileNamesDir(std::string* error) {
  static std::string failure;
  static const std::string dir =
      vantrel::testing::buildFixturesOnce(sourceDir() + "/tests/fixtures/hostile_names.sh", "hostile_names", failure);
  if (error) *error = failure;
  return dir;
}

class HostileNames : public ResultsTest {
 protected:
  void beforeWindow() override { config->writeValue("thumbnailbrowser", "enable", true); }
};

TEST(ShownName, CharactersThatHideOrMoveOthersBecomeQuestionMarks) {
  const struct {
    const char* raw;
    const char* shown;
  } cases[] = {
      {"photo\u202Egpj.exe", "photo?gpj.exe"},
      {"a\u202Ab\u202Bc\u202Cd\u202De", "a?b?c?d?e"},
      {"x\nERROR   : y\r", "x?ERROR   : y?"},
      {"nel\u0085next\u2028line\u2029para", "nel?next?line?para"},
      {"lrm\u200E\u200F\u061Cmarks", "lrm???marks"},
      {"iso\u2066\u2067\u2068x\u2069", "iso???x?"},
      {"tab\tdel\x7F" "c1\u009B", "tab?del?c1?"},
      // Letters of right-to-left scripts, joiners in emoji and CJK stay.
      {"שלום.txt", "שלום.txt"},
      {"مرحبا.doc", "مرحبا.doc"},
      {"\U0001F468\u200D\U0001F469.png", "\U0001F468\u200D\U0001F469.png"},
      {"写真.jpg", "写真.jpg"},
      {"bad\xFF\xFEname", "bad\uFFFD\uFFFDname"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ss(ShownName(std::string(c.raw))), c.shown) << c.raw;
}

TEST_F(HostileNames, ListTreeCaptionsPropertiesAndLogShowWhatTheNamesHold) {
  std::string error;
  const std::string& dir = hostileNamesDir(&error);
  ASSERT_FALSE(dir.empty()) << error;
  ASSERT_TRUE(openImage(dir + "/names.img")) << log.dump();
  showFolder("Odd");
  // The names as the reader gives them (fls lists the same bytes), and as shown.
  const std::map<std::string, std::string> expected = {
      {"folder\u202Eredlof", "folder?redlof"},
      {"lrm\u200F\u2066iso\u2069.txt", "lrm??iso?.txt"},
      {"nel\u0085next\u2028sep.txt", "nel?next?sep.txt"},
      {"photo\u202Egpj.exe", "photo?gpj.exe"},
      {"x\nERROR   : disk read failed.txt", "x?ERROR   : disk read failed.txt"},
      {"lone\uFFFDhalf.txt", "lone\uFFFDhalf.txt"},
      {"שלום.txt", "שלום.txt"},
  };
  auto* list = grid()->listModel();
  const int rows = grid()->itemCount();
  ASSERT_EQ(rows, 7) << log.dump();
  TThumbBrowser* browser = window->thumbBrowser();
  ASSERT_NE(browser, nullptr);
  ASSERT_TRUE(browser->OnGetCaption);
  TFormProperties* properties = AppForms().FormProperties.get();
  ASSERT_NE(properties, nullptr);
  int seen = 0;
  for (int row = 0; row < rows; ++row) {
    auto* item = dynamic_cast<TVolumeItem*>(window->tableModel()->getItem(row));
    ASSERT_NE(item, nullptr);
    const std::string raw = item->getName();
    const QString shown = list->data(list->index(row, 1), Qt::DisplayRole).toString();
    SCOPED_TRACE(ss(shown));
    // Nothing left that moves or breaks the characters around it.
    for (QChar c : shown) {
      const char16_t u = c.unicode();
      EXPECT_FALSE(u < 0x20 || (u >= 0x7F && u <= 0x9F) || (u >= 0x2028 && u <= 0x202E) ||
                   (u >= 0x2066 && u <= 0x2069) || u == 0x200E || u == 0x200F || c.isSurrogate())
          << std::hex << static_cast<int>(u);
    }
    if (const auto it = expected.find(raw); it != expected.end()) {
      EXPECT_EQ(ss(shown), it->second);
      ++seen;
    }
    QString caption;
    browser->OnGetCaption(row, caption);
    EXPECT_EQ(caption, shown);
    // The properties window, and what it copies into the scan report.
    window->setCurrItem(item);
    properties->ShowItemProperties(item);
    ASSERT_GT(properties->StringGrid1->rowCount(), 0);
    EXPECT_EQ(properties->StringGrid1->item(0, 2)->text(), shown);
    EXPECT_NE(properties->GetItemText(item).find("\r\nItem properties of " + ss(shown) + ", size"), std::string::npos);
    properties->MenuItemCopyToScanReportClick();
    // Opening it: the question about the folder is answered No.
    if (raw.find('\n') != std::string::npos) {
      answers.push_back(mrNo);
      window->ActionOpenItemExecute();
      EXPECT_TRUE(log.contains("tempFile=")) << log.dump();
    }
  }
  EXPECT_EQ(seen, 7);
  properties->hide();
  // The folder with an override in its name, in the tree.
  const QModelIndex folder = findNode("folder\u202Eredlof");
  ASSERT_TRUE(folder.isValid());
  EXPECT_EQ(ss(nodes()->data(folder, Qt::DisplayRole).toString()), "folder?redlof (1)");
  // A name never starts a line of its own in what the views log or put into
  // the scan report: the fake ERROR line stays in the line that names the item.
  EXPECT_TRUE(log.contains("TMainForm.setCurrItem=x?ERROR   : disk read failed.txt")) << log.dump();
  int reportLines = 0;
  for (const auto& [level, text] : log.lines()) {
    if (text.find("TMainForm.") != std::string::npos || level == TLogLevel::REPORT) {
      // Every line that names the item keeps the name on it.
      EXPECT_EQ(text.find("\nERROR"), std::string::npos) << text;
      reportLines += level == TLogLevel::REPORT;
    }
    // The container's own disk may not be opened; nothing else is a problem.
    if ((level == TLogLevel::ERROR || level == TLogLevel::WARNING) && text.find("/dev/vda") == std::string::npos)
      ADD_FAILURE() << text;
  }
  EXPECT_EQ(reportLines, 2 * rows);
}

// The readers log the names they list as they are (the FAT reader's
// "adding child..." line at DEBUG, the save's "saveItem:" line): the logger
// keeps each of them on its line, so none can pass for a line of its own.
TEST_F(HostileNames, ReadersLogANameOnItsLine) {
  std::string error;
  const std::string& dir = hostileNamesDir(&error);
  ASSERT_FALSE(dir.empty()) << error;
  ASSERT_TRUE(openImage(dir + "/names.img")) << log.dump();
  showFolder("Odd");
  ASSERT_EQ(grid()->itemCount(), 7);
  for (const auto& [level, text] : log.lines()) EXPECT_EQ(text.find('\n'), std::string::npos) << text;
}

}  // namespace
