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

#include <algorithm>
#include <fstream>
#include <functional>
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

// Where MFT record n of the volume image starts (1 KiB records).
size_t recordOffset(const std::vector<uint8_t>& bytes, int64_t n) {
  const int64_t cluster = Get16(bytes.data() + 0x0B) * int64_t{bytes[0x0D]};
  return static_cast<size_t>(static_cast<int64_t>(Get64(bytes.data() + 0x30)) * cluster + n * 1024);
}

// Where the record's first attribute of the type starts (0 when it has none).
size_t attributeOffset(const std::vector<uint8_t>& bytes, size_t record, uint32_t type) {
  for (size_t at = record + Get16(&bytes[record + 0x14]); at < record + 1024 && Get32(&bytes[at]) != 0xFFFFFFFF;
       at += Get32(&bytes[at + 4]))
    if (Get32(&bytes[at]) == type) return at;
  return 0;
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

// A volume's bytes, changed by a test, mounted from memory with an inspector
// over it.
struct MountedCopy {
  explicit MountedCopy(std::vector<uint8_t> bytes) : copy(std::move(bytes)) {
    if (!copy.open(false)) return;
    volume = std::make_unique<TNTFSVolume>(&copy, nullptr);
    mounted = volume->mount(true, false);
    if (mounted) inspector.setVolume(volume.get());
  }
  ~MountedCopy() { copy.close(); }
  bool ok() const { return mounted; }
  bool mounted = false;
  TMemoryDisk copy;
  std::unique_ptr<TNTFSVolume> volume;
  TNTFSInfoFrm inspector;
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
  MountedCopy mounted(std::move(bytes));
  ASSERT_TRUE(mounted.ok());
  TNTFSInfoFrm& inspector = mounted.inspector;
  inspector.Edit2->setText("README.TXT");
  inspector.CheckBoxCaseSensitive->setChecked(true);
  inspector.ButtonFindNameClick();
  ASSERT_EQ(inspector.resultCount(), 1);
  EXPECT_EQ(inspector.StringGrid1->item(0, TNTFSInfoFrm::colName)->text(), "README.TXT -> b");
}

TEST_F(NtfsInspector, ScreenshotOfASearch) {
  findName("readme.txt", false);
  form->show();
  ASSERT_TRUE(waitFor([&] { return form->isVisible(); }));
  saveScreenshot(form->grab().toImage(), "ntfs_inspector");
}

// The scans look at every record the $MFT holds, in use or not, so they need
// no bitmap of it: one that is missing or damaged leaves them the same hits.
// Before, a missing one or one whose allocated size was under its real size
// left the record count at 0, and each scan ended "Done!" having looked at
// nothing.
TEST_F(NtfsInspector, ScansDoNotNeedTheMftBitmap) {
  form->Edit1->setText("5");
  form->ListChildrenClick();
  std::set<int64_t> rootChildren;
  for (int r = 0; r < form->resultCount(); ++r) rootChildren.insert(form->resultItem(r)->getID());
  ASSERT_GE(rootChildren.size(), 45u);
  const int64_t scanned = form->scannedRecords();
  ASSERT_GT(scanned, 90);

  struct Case {
    const char* what;
    std::function<void(uint8_t* bitmap)> patch;  // on the $MFT record's $BITMAP attribute
  };
  const std::vector<Case> cases = {
      {"no $BITMAP (its type now another)", [](uint8_t* a) { Put32(a, 0x100); }},
      {"allocated size under its real size", [](uint8_t* a) { Put64(a + 0x28, 0); }},
      {"one byte of bits for all the records", [](uint8_t* a) {
         Put64(a + 0x30, 1);
         Put64(a + 0x38, 1);
       }},
  };
  const std::vector<uint8_t> healthy = fileBytes(image);
  const size_t mft = recordOffset(healthy, 0);
  const size_t bitmapAt = attributeOffset(healthy, mft, 0xB0);
  ASSERT_NE(bitmapAt, 0u);
  ASSERT_EQ(healthy[bitmapAt + 8], 1) << "the $MFT's bitmap of this volume is non-resident";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> bytes = healthy;
    c.patch(&bytes[bitmapAt]);
    MountedCopy mounted(std::move(bytes));
    ASSERT_TRUE(mounted.ok());
    TNTFSInfoFrm& inspector = mounted.inspector;
    inspector.Edit1->setText("5");
    inspector.ListChildrenClick();
    std::set<int64_t> got;
    for (int r = 0; r < inspector.resultCount(); ++r) got.insert(inspector.resultItem(r)->getID());
    EXPECT_EQ(got, rootChildren);
    EXPECT_EQ(inspector.scannedRecords(), scanned);
    inspector.Edit2->setText("readme.txt");
    inspector.ButtonFindNameClick();
    EXPECT_EQ(inspector.resultCount(), 2);
    EXPECT_EQ(inspector.LabelInfo->text(), "Done!");
  }
}

// A damaged record (its fixups do not match, it was zeroed, its first
// attribute has length 0) asked for by number is shown with a status that
// lacks "valid"; the scans step over it, a folder's damaged record hides none
// of its children, and the parent chain of a file in it ends at it.
TEST_F(NtfsInspector, DamagedRecords) {
  const int64_t file = std::stoll(tool({"ifind", "-n", "/a/b/README.TXT", image}));
  const int64_t folder = std::stoll(tool({"ifind", "-n", "/a/b", image}));
  const int64_t other = std::stoll(tool({"ifind", "-n", "/a/b/readme", image}));
  struct Case {
    const char* what;
    std::function<void(std::vector<uint8_t>& bytes, size_t record)> damage;
  };
  const std::vector<Case> damages = {
      {"fixup mismatch", [](std::vector<uint8_t>& b, size_t r) { b[r + 1022] ^= 0xFF; }},
      {"zeroed", [](std::vector<uint8_t>& b, size_t r) { std::fill_n(b.begin() + static_cast<long>(r), 1024, 0); }},
      {"first attribute of length 0",
       [](std::vector<uint8_t>& b, size_t r) { Put32(&b[r + Get16(&b[r + 0x14]) + 4], 0); }},
  };
  const std::vector<uint8_t> healthy = fileBytes(image);
  for (const Case& c : damages) {
    for (const int64_t broken : {file, folder}) {
      SCOPED_TRACE(std::string(c.what) + (broken == file ? " file" : " folder"));
      std::vector<uint8_t> bytes = healthy;
      c.damage(bytes, recordOffset(bytes, broken));
      MountedCopy mounted(std::move(bytes));
      ASSERT_TRUE(mounted.ok());
      TNTFSInfoFrm& inspector = mounted.inspector;

      inspector.Edit1->setText(QString::number(broken));
      inspector.ButtonGetInfoClick();
      const QString dump = inspector.Memo1->toPlainText();
      EXPECT_NE(inspector.LabelInfo->text(), QString("MFTNo=%1 not found!").arg(broken));
      EXPECT_TRUE(dump.contains(QString("\nMFTNo: %1\n").arg(broken))) << dump.toStdString();
      EXPECT_TRUE(dump.contains("RecStatusStr: ")) << dump.toStdString();
      EXPECT_FALSE(dump.section("RecStatusStr: ", 1).split(',').contains("valid")) << dump.toStdString();
      inspector.Memo1->clear();

      inspector.Edit1->setText(QString::number(folder));
      inspector.ListChildrenClick();
      std::set<int64_t> children;
      for (int r = 0; r < inspector.resultCount(); ++r) children.insert(inspector.resultItem(r)->getID());
      const std::set<int64_t> want = broken == file ? std::set<int64_t>{other} : std::set<int64_t>{file, other};
      EXPECT_EQ(children, want);
      EXPECT_EQ(inspector.LabelInfo->text(), "Done!");

      inspector.Edit2->setText("README.TXT");
      inspector.CheckBoxCaseSensitive->setChecked(true);
      inspector.ButtonFindNameClick();
      if (broken == file) {
        EXPECT_EQ(inspector.resultCount(), 0);
      } else {
        ASSERT_EQ(inspector.resultCount(), 1);
        EXPECT_EQ(inspector.StringGrid1->item(0, TNTFSInfoFrm::colName)->text(), "README.TXT");
        EXPECT_EQ(inspector.StringGrid1->item(0, TNTFSInfoFrm::colMFTNo)->text(), QString::number(file));
      }
    }
  }
}
