// The NTFS record inspector on names: hard links, names held in extension
// records, named streams, names beyond ASCII and a folder of 1,500 files
// (tests/fixtures/ntfsinfo_links.sh). The Sleuth Kit is the oracle: a name
// search finds every path `fls -r -p` lists under that name, with its record
// number, and a folder's children are the entries `fls -a` lists in it.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTableWidget>

#include <unistd.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "disk/rawfiledisk.h"
#include "engine/recovery.h"
#include "fs/ntfs/ntfsitems.h"
#include "fs/ntfs/ntfsvolume.h"
#include "ntfsinfotestutil.h"
#include "tests/common/fixturecache.h"
#include "tests/common/quietlistener.h"
#include "tests/common/testtools.h"
#include "tests/ui/uitestsupport.h"
#include "ui/ntfsinfo/ntfsinfofrm.h"

using namespace vantrel;
using namespace vantrel::uitest;
using vantrel::ntfsinfotest::flsLine;
using vantrel::ntfsinfotest::tool;

namespace {

const std::string& fixtureDir(std::string* error) {
  return ntfsinfotest::scriptFixtureDir("ntfsinfo_links.sh", "ntfsinfo_links", error);
}

using Entries = std::set<std::pair<int64_t, std::string>>;

class NtfsInspectorNames : public UiTest {
 protected:
  void SetUp() override {
    REQUIRE_ROOT();
    UiTest::SetUp();
    std::string error;
    dir = fixtureDir(&error);
    ASSERT_TRUE(error.empty()) << error;
    open(dir + "/links.img");
  }
  // The inspector over the volume image, and fls's paths of it.
  void open(const std::string& path) {
    form.reset();
    volume.reset();
    if (disk) disk->close();
    paths.clear();
    image = path;
    disk = std::make_unique<TRawFileDisk>(image, 512);
    ASSERT_TRUE(disk->open(false));
    volume = std::make_unique<TNTFSVolume>(disk.get(), nullptr);
    ASSERT_TRUE(volume->mount(true, false));
    form = std::make_unique<TNTFSInfoFrm>();
    form->setVolume(volume.get());
    // Every path of the volume but the metafiles' and the streams', with its record.
    std::istringstream all(tool({"fls", "-r", "-p", image}));
    for (std::string line; std::getline(all, line);) {
      int64_t n = 0;
      std::string path;
      if (!flsLine(line, n, path) || path[0] == '$' || path.find(':') != std::string::npos) continue;
      paths.emplace(n, path);
    }
  }
  void TearDown() override {
    form.reset();
    volume.reset();
    if (disk) disk->close();
    if (!root.empty()) UiTest::TearDown();
  }
  // The rows as (record number, path from the root): "c -> b -> a" is a/b/c.
  Entries rows() const {
    Entries out;
    for (int r = 0; r < form->StringGrid1->rowCount(); ++r) {
      const std::string chain = form->StringGrid1->item(r, TNTFSInfoFrm::colName)->text().toStdString();
      std::vector<std::string> parts;
      for (size_t at = 0;;) {
        const size_t arrow = chain.find(" -> ", at);
        parts.push_back(chain.substr(at, arrow == std::string::npos ? std::string::npos : arrow - at));
        if (arrow == std::string::npos) break;
        at = arrow + 4;
      }
      std::string path;
      for (auto p = parts.rbegin(); p != parts.rend(); ++p) path += (path.empty() ? "" : "/") + *p;
      const std::string numbers = form->StringGrid1->item(r, TNTFSInfoFrm::colMFTNo)->text().toStdString();
      out.emplace(std::stoll(numbers.substr(0, numbers.find(' '))), path);
    }
    return out;
  }
  // The oracle's paths whose last part is the name.
  Entries pathsNamed(const std::string& name) const {
    Entries out;
    for (const auto& [n, path] : paths) {
      const size_t slash = path.rfind('/');
      if (path.substr(slash == std::string::npos ? 0 : slash + 1) == name) out.emplace(n, path);
    }
    return out;
  }
  // The oracle's paths directly in the folder ("" for the root).
  Entries pathsIn(const std::string& folder) const {
    Entries out;
    for (const auto& [n, path] : paths) {
      const size_t slash = path.rfind('/');
      const std::string parent = slash == std::string::npos ? "" : path.substr(0, slash);
      if (parent == folder && n >= TNTFSInfoFrm::kFirstScannedRecord) out.emplace(n, path);
    }
    return out;
  }
  int64_t numberOf(const std::string& path) const {
    for (const auto& [n, p] : paths)
      if (p == path) return n;
    ADD_FAILURE() << "no " << path;
    return -1;
  }
  void findName(const std::string& name, bool caseSensitive) {
    form->Edit2->setText(QString::fromStdString(name));
    form->CheckBoxCaseSensitive->setChecked(caseSensitive);
    form->ButtonFindNameClick();
  }
  void listChildren(int64_t mftNo) {
    form->Edit1->setText(QString::number(mftNo));
    form->ListChildrenClick();
  }

  std::string dir, image;
  Entries paths;
  std::unique_ptr<TRawFileDisk> disk;
  std::unique_ptr<TNTFSVolume> volume;
  std::unique_ptr<TNTFSInfoFrm> form;
};

}  // namespace

// A name search finds each path of that name as fls lists it, with its
// record: every hard link (orig.txt is two of one record's three names), the
// names an extension record holds (link_17_...), deleted files, names beyond
// ASCII and with "*" and "?" in them; letter case folds for A to Z only.
TEST_F(NtfsInspectorNames, NameSearchFindsEveryPathOfTheName) {
  const std::string longName = "link_17_" + std::string(90, 'L') + ".txt";
  struct Case {
    std::string typed;
    bool caseSensitive;
    std::vector<std::string> names;  // the names whose fls paths are found
  };
  const std::vector<Case> cases = {
      {"orig.txt", true, {"orig.txt"}},
      {"hard.txt", true, {"hard.txt"}},
      {"HARD.TXT", false, {"hard.txt"}},
      {"HARD.TXT", true, {}},
      {longName, true, {longName}},
      {"base.txt", true, {"base.txt"}},
      {"deleted2.txt", true, {"deleted2.txt"}},
      {"file0007.dat", true, {"file0007.dat"}},
      {"file1500.dat", true, {"file1500.dat"}},
      {"café.txt", false, {"Café.txt"}},  // É is no letter of A to Z: CAFÉ.TXT stays out
      {"CAFÉ.TXT", true, {"CAFÉ.TXT"}},
      {"a*b?.txt", true, {"a*b?.txt"}},
      {"a?b*.txt", true, {}},
      {"日本語.txt", true, {"日本語.txt"}},
      {"readme.txt", false, {"readme.txt"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    Entries want;
    for (const std::string& name : c.names) {
      const Entries named = pathsNamed(name);
      ASSERT_FALSE(named.empty()) << name;
      want.insert(named.begin(), named.end());
    }
    findName(c.typed, c.caseSensitive);
    EXPECT_EQ(rows(), want);
    EXPECT_EQ(form->resultCount(), static_cast<int>(want.size()));
    EXPECT_EQ(form->LabelInfo->text(), "Done!");
    // Each row's item bears the name found and the record's number.
    for (int r = 0; r < form->resultCount(); ++r) {
      TNTFSVolumeItem* item = form->resultItem(r);
      const std::string chain = form->StringGrid1->item(r, TNTFSInfoFrm::colName)->text().toStdString();
      EXPECT_EQ(chain.substr(0, chain.find(" -> ")), item->getName());
      const std::string numbers = form->StringGrid1->item(r, TNTFSInfoFrm::colMFTNo)->text().toStdString();
      EXPECT_EQ(numbers.substr(0, numbers.find(' ')), std::to_string(item->getID()));
    }
  }
  // The link's own folder in the memo, not the folder of the record's first name.
  findName("hard.txt", true);
  const int64_t record = numberOf("sub/hard.txt");
  EXPECT_TRUE(form->Memo1->toPlainText().contains(
      QString("Name: hard.txt (5) MFTNo: %1, ParentMFTNo: %2").arg(record).arg(numberOf("sub"))))
      << form->Memo1->toPlainText().toStdString();
  EXPECT_EQ(log.count(TLogLevel::ERROR), 0) << log.dump();
  EXPECT_EQ(log.count(TLogLevel::WARNING), 0) << log.dump();
}

// The children of every folder are the entries fls lists in it, record for
// record: a hard link in each folder that holds one of its names, once per
// name (many/ holds 31 names of one record, most of them in extension
// records, which are no files of their own), deleted files, the 1,500
// files of big/ and the 2,700 of gone/, deleted with their folder.
TEST_F(NtfsInspectorNames, ChildrenOfEveryFolderEqualItsListing) {
  std::set<std::string> folders = {""};
  for (const auto& [n, path] : paths)
    for (size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1))
      folders.insert(path.substr(0, slash));
  ASSERT_EQ(folders, (std::set<std::string>{"", "big", "gone", "links", "many", "sub", "sub/deep", "uni"}));
  for (const std::string& folder : folders) {
    SCOPED_TRACE(folder);
    listChildren(folder.empty() ? 5 : numberOf(folder));
    const Entries want = pathsIn(folder);
    EXPECT_EQ(rows(), want);
    EXPECT_EQ(form->resultCount(), static_cast<int>(want.size()));
  }
  listChildren(numberOf("big"));
  EXPECT_EQ(form->resultCount(), 1500);
  listChildren(numberOf("many"));
  EXPECT_EQ(form->resultCount(), 31);
  EXPECT_EQ(log.count(TLogLevel::ERROR), 0) << log.dump();
}

// A hard link's row copied to the search results is an item of that name,
// which reads and saves the file's bytes; the streams of the record go with it.
TEST_F(NtfsInspectorNames, CopiedLinksKeepTheirNames) {
  TDummyVolumeItem top("root", true, nullptr);
  TRecovery engine;
  engine.setRootItem(&top);
  form->setRecovery(&engine);
  listChildren(numberOf("sub"));
  form->ButtonCopyToRecClick();
  TVolumeItem* folder = engine.getSearchResultsFolder();
  ASSERT_NE(folder, nullptr);
  Entries got;
  for (int i = 0; i < folder->getChildrenCount(true); ++i) {
    TVolumeItem* c = folder->getChild(i, true);
    got.emplace(c->getID(), "sub/" + c->getName());
    if (c->getName() == "hard.txt") {
      char text[16] = {};
      EXPECT_EQ(c->readFileAt(text, sizeof text, 0), 5);
      EXPECT_EQ(std::string(text, 5), "link\n");
    }
    if (c->getName() == "withstream.txt") {
      EXPECT_EQ(c->getStreamsText(), "alt");
    }
  }
  EXPECT_EQ(got, pathsIn("sub"));
  // Saved as the originals are: each under its own name with icat's bytes,
  // the named stream beside its file.
  vantrel::testing::QuietListener quiet;
  engine.setListener(&quiet);
  engine.FSavePath = root + "/saved";
  TVolumeItemList list;
  list.push(folder);
  engine.doSave(list);
  engine.setListener(nullptr);
  const std::string saved = root + "/saved/" + folder->getName();
  for (const auto& [n, path] : pathsIn("sub")) {
    if (path == "sub/deep") continue;
    SCOPED_TRACE(path);
    std::ifstream in(saved + path.substr(3), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(bytes, tool({"icat", image, std::to_string(n)}));
  }
  std::ifstream stream(saved + "/withstream.txt:alt", std::ios::binary);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(stream)), {}), "ALTDATA");
  engine.setRootItem(nullptr);
}

// Debian's forensic NTFS sample (forensics-samples-ntfs; its "*2" folders
// and their files deleted): the children of every folder, deleted ones
// included, and a name search for each name are what fls lists.
TEST_F(NtfsInspectorNames, SampleDiskFoldersAndNamesEqualFls) {
  const std::string sample = "/usr/share/forensics-samples/fs.ntfs.xz";
  if (::access(sample.c_str(), R_OK) != 0) GTEST_SKIP() << sample << " is missing (scripts/setup installs it)";
  const std::string part = root + "/tmp/sample.img";
  std::string out;
  ASSERT_EQ(vantrel::testing::runProgram(
                {"sh", "-c", "xz -dc '" + sample + "' | dd of='" + part + "' bs=512 skip=2048 status=none"}, out),
            0)
      << out;
  open(part);
  if (HasFatalFailure()) return;
  std::set<std::string> folders = {""};
  for (const auto& [n, path] : paths)
    if (path.find('/') != std::string::npos) folders.insert(path.substr(0, path.rfind('/')));
  ASSERT_EQ(folders.size(), 9u);
  for (const std::string& folder : folders) {
    SCOPED_TRACE(folder);
    listChildren(folder.empty() ? 5 : numberOf(folder));
    EXPECT_EQ(rows(), pathsIn(folder));
  }
  for (const auto& [n, path] : paths) {
    const std::string name = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
    SCOPED_TRACE(name);
    findName(name, true);
    EXPECT_EQ(rows(), pathsNamed(name));
  }
  EXPECT_EQ(log.count(TLogLevel::ERROR), 0) << log.dump();
  EXPECT_EQ(log.count(TLogLevel::WARNING), 0) << log.dump();
}
