// The NTFS record inspector on a volume written by ntfs-3g
// (tests/fixtures/ntfsinfo_fixtures.sh). The Sleuth Kit is the oracle: MFT
// numbers equal `ifind -n` and `fls -r -p`, the children of the root equal
// `fls -a` of the root (deleted entries included).
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTableWidget>

#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "disk/memorydisk.h"
#include "disk/rawfiledisk.h"
#include "foundation/bytes.h"
#include "engine/recovery.h"
#include "fs/ntfs/ntfsitems.h"
#include "fs/ntfs/ntfsvolume.h"
#include "ntfsinfotestutil.h"
#include "tests/common/fixturecache.h"
#include "tests/common/testtools.h"
#include "tests/ui/uitestsupport.h"
#include "ui/ntfsinfo/ntfsinfofrm.h"

using namespace vantrel;
using namespace vantrel::uitest;
using vantrel::ntfsinfotest::flsLine;
using vantrel::ntfsinfotest::tool;

namespace {

const std::string& fixtureDir(std::string* error) {
  return ntfsinfotest::scriptFixtureDir("ntfsinfo_fixtures.sh", "ntfsinfo", error);
}

std::vector<uint8_t> fileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

class NtfsInspector : public UiTest {
 protected:
  void SetUp() override {
    REQUIRE_ROOT();
    UiTest::SetUp();
    std::string error;
    dir = fixtureDir(&error);
    ASSERT_TRUE(error.empty()) << error;
    image = dir + "/info.img";
    disk = std::make_unique<TRawFileDisk>(image, 512);
    ASSERT_TRUE(disk->open(false));
    volume = std::make_unique<TNTFSVolume>(disk.get(), nullptr);
    ASSERT_TRUE(volume->mount(true, false));
    form = std::make_unique<TNTFSInfoFrm>();
    form->setVolume(volume.get());
  }
  void TearDown() override {
    form.reset();
    volume.reset();
    if (disk) disk->close();
    if (!root.empty()) UiTest::TearDown();
  }
  int item0Status(int64_t mftNo) {
    auto item = TNTFSVolumeItem::CreateFromMFTNo(volume.get(), mftNo, 19);
    return item->GetFileRecord()->status;
  }
  std::vector<std::string> column(int c) const {
    std::vector<std::string> out;
    for (int r = 0; r < form->StringGrid1->rowCount(); ++r) out.push_back(form->StringGrid1->item(r, c)->text().toStdString());
    return out;
  }
  void findName(const char* name, bool caseSensitive) {
    form->Edit2->setText(name);
    form->CheckBoxCaseSensitive->setChecked(caseSensitive);
    form->ButtonFindNameClick();
  }

  std::string dir, image;
  std::unique_ptr<TRawFileDisk> disk;
  std::unique_ptr<TNTFSVolume> volume;
  std::unique_ptr<TNTFSInfoFrm> form;
};

}  // namespace

TEST_F(NtfsInspector, NameSearchFindsBothReadmesWithTheirChains) {
  const int64_t deep = std::stoll(tool({"ifind", "-n", "/a/b/README.TXT", image}));
  const int64_t top = std::stoll(tool({"ifind", "-n", "/Readme.Txt", image}));
  const int64_t a = std::stoll(tool({"ifind", "-n", "/a", image}));
  const int64_t b = std::stoll(tool({"ifind", "-n", "/a/b", image}));

  findName("readme.txt", false);
  EXPECT_EQ(form->LabelInfo->text(), "Done!");
  std::map<std::string, std::string> rows;  // name path -> number path
  const auto names = column(TNTFSInfoFrm::colName), numbers = column(TNTFSInfoFrm::colMFTNo);
  for (size_t i = 0; i < names.size(); ++i) rows[names[i]] = numbers[i];
  const std::map<std::string, std::string> want = {
      {"README.TXT -> b -> a", std::to_string(deep) + " -> " + std::to_string(b) + " -> " + std::to_string(a)},
      {"Readme.Txt", std::to_string(top)}};
  EXPECT_EQ(rows, want);
  for (int r = 0; r < form->StringGrid1->rowCount(); ++r) {
    EXPECT_EQ(form->StringGrid1->item(r, TNTFSInfoFrm::colSelect)->checkState(), Qt::Checked);
    EXPECT_EQ(form->StringGrid1->item(r, TNTFSInfoFrm::colType)->text(), "file");
  }
  const QString memo = form->Memo1->toPlainText();
  EXPECT_TRUE(memo.contains(QString("ParentName: b (0) MFTNo: %1, ParentMFTNo: %2").arg(b).arg(a))) << memo.toStdString();
  EXPECT_EQ(memo.count("------------"), 2);
  // The root's own hit has no ParentName line: only the two of the deep one.
  EXPECT_EQ(memo.count("ParentName:"), 2);
  EXPECT_EQ(form->scannedRecords(), volume->fMFTEntriesCount - TNTFSInfoFrm::kFirstScannedRecord);

  findName("README.TXT", true);
  EXPECT_EQ(column(TNTFSInfoFrm::colName), std::vector<std::string>{"README.TXT -> b -> a"});
  findName("readme", false);
  EXPECT_EQ(column(TNTFSInfoFrm::colMFTNo).size(), 1u) << "readme finds only the file of that whole name";
  EXPECT_EQ(column(TNTFSInfoFrm::colName), std::vector<std::string>{"readme -> b -> a"});
}

// Every record whose parent is the root, deleted ones included, as `fls -a`
// lists the root; every number as `fls -r -p` has it.
TEST_F(NtfsInspector, ChildrenOfTheRootEqualTheRootListing) {
  std::map<int64_t, std::string> want;
  std::istringstream root(tool({"fls", "-a", image}));
  for (std::string line; std::getline(root, line);) {
    int64_t n = 0;
    std::string name;
    if (!flsLine(line, n, name) || n < TNTFSInfoFrm::kFirstScannedRecord || name == "." || name[0] == '$') continue;
    want[n] = name;
  }
  ASSERT_GE(want.size(), 45u);
  form->Edit1->setText("5");
  form->ListChildrenClick();
  std::map<int64_t, std::string> got;
  for (int r = 0; r < form->resultCount(); ++r) got[form->resultItem(r)->getID()] = form->resultItem(r)->getName();
  EXPECT_EQ(got, want);
  EXPECT_EQ(column(TNTFSInfoFrm::colName).size(), want.size());
  EXPECT_EQ(form->Memo1->toPlainText().count("ParentName:"), 0);

  std::istringstream all(tool({"fls", "-r", "-p", image}));
  std::map<std::string, int64_t> byPath;
  for (std::string line; std::getline(all, line);) {
    int64_t n = 0;
    std::string name;
    if (flsLine(line, n, name) && name.find(':') == std::string::npos) byPath[name] = n;
  }
  form->Edit1->setText(QString::number(byPath.at("a/b")));
  form->ListChildrenClick();
  std::set<std::string> children;
  for (int r = 0; r < form->resultCount(); ++r) {
    TNTFSVolumeItem* item = form->resultItem(r);
    children.insert(item->getName());
    EXPECT_EQ(item->getID(), byPath.at("a/b/" + item->getName()));
  }
  EXPECT_EQ(children, (std::set<std::string>{"README.TXT", "readme"}));
  EXPECT_EQ(log.count(TLogLevel::ERROR), 0);
  EXPECT_EQ(log.count(TLogLevel::WARNING), 0);
}

TEST_F(NtfsInspector, RecordByNumber) {
  form->Edit1->setText("5");
  form->ButtonGetInfoClick();
  QString memo = form->Memo1->toPlainText();
  EXPECT_TRUE(memo.contains("MFTNo: 5\n")) << memo.toStdString();
  EXPECT_TRUE(memo.contains("IsDir: 1"));
  EXPECT_TRUE(memo.contains("RecStatusStr: "));
  // Dumps follow each other.
  const int64_t readme = std::stoll(tool({"ifind", "-n", "/Readme.Txt", image}));
  form->Edit1->setText(QString::number(readme));
  form->ButtonGetInfoClick();
  memo = form->Memo1->toPlainText();
  EXPECT_TRUE(memo.contains("Name: Readme.Txt\nSize: 12\n")) << memo.toStdString();
  EXPECT_TRUE(memo.endsWith("IsDir: 0\nRecStatusNo: " + QString::number(item0Status(readme)) + "\nRecStatusStr: " +
                            QString::fromStdString(RecStatusToStr(static_cast<TRecStatusFlags>(item0Status(readme))))))
      << memo.toStdString();
  // A record past the MFT's end, text that is no number.
  const int lines = form->Memo1->blockCount();
  form->Edit1->setText("100000");
  form->ButtonGetInfoClick();
  EXPECT_EQ(form->LabelInfo->text(), "MFTNo=100000 not found!");
  form->Edit1->setText("12x");
  form->ButtonGetInfoClick();
  EXPECT_EQ(form->Memo1->blockCount(), lines);
  // showItem fills the number field from the item.
  auto item = TNTFSVolumeItem::CreateFromMFTNo(volume.get(), readme, 8);
  form->showItem(item.get());
  EXPECT_EQ(form->Edit1->text().toLongLong(), readme);
  form->showItem(nullptr);
}

// Ticked rows go to the search results as new items each time; the rows keep
// theirs; an unticked row stays out; no ticked row changes nothing.
TEST_F(NtfsInspector, CopyToSearchResults) {
  TDummyVolumeItem top("root", true, nullptr);
  TRecovery engine;
  engine.setRootItem(&top);
  form->setRecovery(&engine);
  findName("readme.txt", false);
  ASSERT_EQ(form->resultCount(), 2);
  form->ButtonCopyToRecClick();
  TVolumeItem* folder = engine.getSearchResultsFolder();
  ASSERT_NE(folder, nullptr);
  ASSERT_EQ(folder->getChildrenCount(true), 2);
  std::set<int64_t> ids;
  for (int i = 0; i < 2; ++i) {
    TVolumeItem* c = folder->getChild(i, true);
    ids.insert(c->getID());
    EXPECT_NE(c, form->resultItem(0));
    EXPECT_NE(c, form->resultItem(1));
    EXPECT_EQ(c->parent, folder);
  }
  EXPECT_EQ(ids, (std::set<int64_t>{form->resultItem(0)->getID(), form->resultItem(1)->getID()}));
  TVolumeItem* first = folder->getChild(0, true);

  form->StringGrid1->item(0, TNTFSInfoFrm::colSelect)->setCheckState(Qt::Unchecked);
  form->ButtonCopyToRecClick();
  ASSERT_EQ(folder->getChildrenCount(true), 1);
  EXPECT_NE(folder->getChild(0, true), first);
  EXPECT_EQ(folder->getChild(0, true)->getID(), form->resultItem(1)->getID());
  // Its data reads as the file's.
  char text[64] = {};
  EXPECT_GT(folder->getChild(0, true)->readFileAt(text, sizeof text, 0), 0);

  form->StringGrid1->item(1, TNTFSInfoFrm::colSelect)->setCheckState(Qt::Unchecked);
  TVolumeItem* kept = folder->getChild(0, true);
  form->ButtonCopyToRecClick();
  ASSERT_EQ(folder->getChildrenCount(true), 1);
  EXPECT_EQ(folder->getChild(0, true), kept);
  engine.setRootItem(nullptr);
}

// A damaged folder record that names itself its parent ends the chain walk
// instead of looping.
TEST_F(NtfsInspector, ParentLoopEndsTheWalk) {
  const int64_t b = std::stoll(tool({"ifind", "-n", "/a/b", image}));
  std::vector<uint8_t> bytes = fileBytes(image);
  const uint8_t* boot = bytes.data();
  const int64_t cluster = Get16(boot + 0x0B) * int64_t{boot[0x0D]};
  const int64_t record = static_cast<int64_t>(Get64(boot + 0x30)) * cluster + b * 1024;
  ASSERT_EQ(std::string(reinterpret_cast<const char*>(&bytes[record]), 4), "FILE");
  bool patched = false;
  for (size_t at = record + Get16(&bytes[record + 0x14]); at + 8 < bytes.size() && Get32(&bytes[at]) != 0xFFFFFFFF;
       at += Get32(&bytes[at + 4])) {
    if (Get32(&bytes[at]) != 0x30) continue;
    uint8_t* value = &bytes[at + Get16(&bytes[at + 0x14])];
    for (int i = 0; i < 6; ++i) value[i] = static_cast<uint8_t>(b >> (8 * i));
    patched = true;
  }
  ASSERT_TRUE(patched);
  TMemoryDisk copy(bytes);
  ASSERT_TRUE(copy.open(false));
  TNTFSVolume damaged(&copy, nullptr);
  ASSERT_TRUE(damaged.mount(true, false));
  TNTFSInfoFrm inspector;
  inspector.setVolume(&damaged);
  inspector.Edit2->setText("README.TXT");
  inspector.CheckBoxCaseSensitive->setChecked(true);
  inspector.ButtonFindNameClick();
  ASSERT_EQ(inspector.resultCount(), 1);
  EXPECT_EQ(inspector.StringGrid1->item(0, TNTFSInfoFrm::colName)->text(), "README.TXT -> b");
  copy.close();
}

TEST_F(NtfsInspector, ScreenshotOfASearch) {
  findName("readme.txt", false);
  form->show();
  ASSERT_TRUE(waitFor([&] { return form->isVisible(); }));
  saveScreenshot(form->grab().toImage(), "ntfs_inspector");
}
