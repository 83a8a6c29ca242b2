// Saving items: a real folder tree saved byte-identical, safe names, existing
// files (automatic renaming, the five answers and their memory, overwriting
// silently), reader hooks, failures that must never look like success, the
// free-space check, recursion depth, and the overall-size and wipe walks.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <thread>

#include "engine/osvolume.h"
#include "engine/recoveryoptions.h"
#include "foundation/unicodestream.h"
#include "savetestutil.h"
#include "volumetestutil.h"

namespace enginetest {
namespace {

class SaveTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    dest = folder + "/dest";
    engine = std::make_unique<TestEngine>();
    engine->setListener(&listener);
    engine->FSavePath = dest;
    // Plain saves ask nothing unless a test says so.
    engine->setOption(false, TRecoveryOption::useOverallSize);
  }
  void TearDown() override {
    engine.reset();
    EngineTest::TearDown();
  }
  void save(std::initializer_list<TVolumeItem*> items) {
    TVolumeItemList list;
    for (TVolumeItem* item : items) list.push(item);
    engine->doSave(list);
  }
  TSaveParams& params() { return *engine->FSaveParams; }

  std::string dest;
  RecordingListener listener;
  std::unique_ptr<TestEngine> engine;
  LogCapture log;
};

TEST_F(SaveTest, FolderTreeIsSavedByteIdentical) {
  // A tree on disk, shown through the volume of the running system's folders.
  const std::string source = folder + "/source";
  fs::create_directories(source + "/docs/deeper/deepest");
  fs::create_directories(source + "/empty-folder");
  std::vector<std::string> files = {"top.bin", "docs/a.txt", "docs/deeper/big.bin", "docs/deeper/deepest/z.dat",
                                    "docs/deeper/empty.txt"};
  writeFile(source + "/top.bin", randomData(5000, 1));
  writeFile(source + "/docs/a.txt", "hello\n");
  writeFile(source + "/docs/deeper/big.bin", randomData(9 * 1024 * 1024 + 123, 2));  // three buffers
  writeFile(source + "/docs/deeper/deepest/z.dat", randomData(4096, 3));
  writeFile(source + "/docs/deeper/empty.txt", "");
  voltest::TMountedDisk disk(source);
  TOSVolume volume(&disk, nullptr);
  ASSERT_TRUE(volume.mount(true, false));
  TVolumeItem* root = volume.RootItem();
  root->addChildren(0);
  TVolumeItemList list;
  for (uint32_t i = 0; i < root->children.count(); ++i) list.push(root->children.get(i));

  engine->setOption(true, TRecoveryOption::useOverallSize);
  engine->doSave(list);

  for (const std::string& f : files) EXPECT_EQ(runTool({"cmp", source + "/" + f, dest + "/" + f}), 0) << f;
  EXPECT_TRUE(fs::is_directory(dest + "/empty-folder"));
  EXPECT_EQ(engine->FItemsProcessed.load(), 5);
  EXPECT_EQ(params().bytesProcessed, 5000 + 6 + 9 * 1024 * 1024 + 123 + 4096);
  EXPECT_EQ(engine->FCalcOverAllSizeParams->overallCount, 5);
  EXPECT_EQ(engine->FCalcOverAllSizeParams->overallSize, params().bytesProcessed);
  EXPECT_EQ(params().errorCounter, 0);
  EXPECT_FALSE(params().cancelled);
  EXPECT_TRUE(log.contains("saving done: cancelOperation=0"));
  EXPECT_TRUE(log.contains("overallSize = 9 MB; overAllCount=5 files"));
}

// Items the user marked "skip" inside a saved folder stay out of the save and
// of the size walk, with everything below them.
TEST_F(SaveTest, ItemsMarkedSkipAreNotSaved) {
  const std::string source = folder + "/source";
  fs::create_directories(source + "/docs/skipped-folder");
  writeFile(source + "/docs/kept.txt", "kept\n");
  writeFile(source + "/docs/skipped.txt", "skipped\n");
  writeFile(source + "/docs/skipped-folder/inner.txt", "inner\n");
  voltest::TMountedDisk disk(source);
  TOSVolume volume(&disk, nullptr);
  ASSERT_TRUE(volume.mount(true, false));
  TVolumeItem* root = volume.RootItem();
  root->addChildren(0);
  ASSERT_EQ(root->children.count(), 1u);
  TVolumeItem* docs = root->children.get(0);
  docs->addChildren(0);
  for (uint32_t i = 0; i < docs->children.count(); ++i) {
    TVolumeItem* child = docs->children.get(i);
    if (child->getName() != "kept.txt") child->setStatus(TVolumeItemStatus::SKIPFOREACH, true);
  }
  engine->setOption(true, TRecoveryOption::useOverallSize);
  save({docs});
  EXPECT_TRUE(fs::exists(dest + "/docs/kept.txt"));
  EXPECT_FALSE(fs::exists(dest + "/docs/skipped.txt"));
  EXPECT_FALSE(fs::exists(dest + "/docs/skipped-folder"));
  EXPECT_EQ(engine->FItemsProcessed.load(), 1);
  EXPECT_EQ(engine->FCalcOverAllSizeParams->overallCount, 1);
  EXPECT_EQ(params().errorCounter, 0);
}

// The search results only list items that stay in their own folders: a save
// that reaches those folders writes each hit once, where it lives, and no
// copy of the results folder; the results folder picked on its own, or an
// item handed to it that lives nowhere else, is still saved from there.
TEST_F(SaveTest, SearchResultsAreSavedOnceWhereTheItemsLive) {
  listener.texts["SearchResults"] = "Search results";
  SaveItem root("root", true);
  SaveItem* vol = SaveItem::folder(root, "Vol");
  SaveItem* pics = SaveItem::folder(*vol, "pics");
  SaveItem::file(*pics, "debian.jpg", "jpeg data");
  SaveItem::file(*pics, "other.png", "png data");
  SaveItem::file(*vol, "debian.txt", "text");
  SaveItem* docs = SaveItem::folder(*vol, "debian-docs");
  SaveItem::file(*docs, "inside.txt", "inside");
  engine->setRootItem(&root);
  engine->TRecovery::doSearchItems("debian");
  TVolumeItem* results = engine->getSearchResultsFolder();
  ASSERT_NE(results, nullptr);
  ASSERT_EQ(results->children.count(), 3u);  // debian.txt, debian-docs, debian.jpg
  engine->setOption(true, TRecoveryOption::useOverallSize);

  struct Case {
    std::string what;
    std::vector<TVolumeItem*> picked;
    std::vector<std::string> files;  // every file saved, relative to the destination
  };
  const std::vector<Case> cases = {
      {"the root",
       {&root},
       {"root/Vol/debian-docs/inside.txt", "root/Vol/debian.txt", "root/Vol/pics/debian.jpg",
        "root/Vol/pics/other.png"}},
      {"the volume and the results",
       {vol, results},
       {"Vol/debian-docs/inside.txt", "Vol/debian.txt", "Vol/pics/debian.jpg", "Vol/pics/other.png"}},
      {"the results alone",
       {results},
       {"Search_results/debian-docs/inside.txt", "Search_results/debian.jpg", "Search_results/debian.txt"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dest);
    TVolumeItemList list;
    for (TVolumeItem* item : c.picked) list.push(item);
    engine->doSave(list);
    std::vector<std::string> saved;
    for (const auto& entry : fs::recursive_directory_iterator(dest))
      if (entry.is_regular_file()) saved.push_back(fs::relative(entry.path(), dest).string());
    std::sort(saved.begin(), saved.end());
    EXPECT_EQ(saved, c.files);
    EXPECT_FALSE(fs::exists(dest + "/root/Search_results"));
    EXPECT_EQ(engine->FItemsProcessed.load(), static_cast<int64_t>(c.files.size()));
    EXPECT_EQ(engine->FCalcOverAllSizeParams->overallCount, static_cast<int64_t>(c.files.size()));
    EXPECT_EQ(params().errorCounter, 0);
  }

  // An item handed to the results folder (the NTFS record window's) lives
  // nowhere else: saving the root saves it there.
  SaveItem handed("handed.bin", false, "handed data");
  {
    auto lock = engine->lockTree();
    results->addChild(&handed);
  }
  fs::remove_all(dest);
  save({&root});
  EXPECT_EQ(readFile(dest + "/root/Search_results/handed.bin"), "handed data");
  EXPECT_EQ(listFolder(dest + "/root/Search_results"), (std::vector<std::string>{"handed.bin"}));
  EXPECT_EQ(readFile(dest + "/root/Vol/pics/debian.jpg"), "jpeg data");
  engine->clearSearchResults();
  engine->setRootItem(nullptr);
}

TEST_F(SaveTest, NamesAreMadeSafeAndStayInsideTheDestination) {
  const std::string accents = [] {
    std::string s;
    for (int i = 0; i < 150; ++i) s += "\xC3\xA9";  // 300 bytes of "é"
    return s;
  }();
  struct Case {
    std::string name;
    std::string saved;
  };
  const std::vector<Case> cases = {
      {"a:b?c.txt", "a_b_c.txt"},
      {".", "_dot_"},
      {"..", "_dotdot_"},
      {"../../escape", ".._.._escape"},
      {"x/y", "x_y"},
      {std::string("nul\0byte", 8), "nul_byte"},
      {"", "_"},
      {accents + ".txt", accents.substr(0, 250) + ".txt"},
  };
  SaveItem root("root", true);
  std::vector<TVolumeItem*> items;
  for (const Case& c : cases) items.push_back(SaveItem::file(root, c.name, "data of " + c.saved));
  SaveItem* odd = SaveItem::folder(root, "f:o?");
  SaveItem::file(*odd, "inner", "inside");
  TVolumeItemList list;
  for (TVolumeItem* item : items) list.push(item);
  list.push(odd);
  engine->doSave(list);

  for (const Case& c : cases) {
    ASSERT_LE(c.saved.size(), 255u);
    EXPECT_EQ(readFile(dest + "/" + c.saved), "data of " + c.saved) << c.saved;
  }
  EXPECT_EQ(readFile(dest + "/f_o_/inner"), "inside");
  EXPECT_EQ(listFolder(dest).size(), cases.size() + 1);
  EXPECT_FALSE(fs::exists(folder + "/escape"));
  EXPECT_FALSE(fs::exists(fs::path(folder).parent_path() / "escape"));
}

TEST_F(SaveTest, AutomaticRenamingNumbersNeverAsks) {
  SaveItem root("root", true);
  SaveItem* file = SaveItem::file(root, "report.txt", "v");
  for (int run = 0; run < 3; ++run) {
    file->data = "version " + std::to_string(run);
    save({file});
  }
  EXPECT_EQ(readFile(dest + "/report.txt"), "version 0");
  EXPECT_EQ(readFile(dest + "/report0.txt"), "version 1");
  EXPECT_EQ(readFile(dest + "/report1.txt"), "version 2");
  EXPECT_EQ(listener.count("recAskOverwrite"), 0);
  EXPECT_EQ(file->postSaves.back(), dest + "/report1.txt");
}

TEST_F(SaveTest, OverwriteAnswersAndTheirMemory) {
  engine->setOption(false, TRecoveryOption::autoRename);
  fs::create_directories(dest);
  SaveItem root("root", true);
  std::vector<SaveItem*> files;
  for (int i = 1; i <= 6; ++i) {
    writeFile(dest + "/f" + std::to_string(i), "old");
    files.push_back(SaveItem::file(root, "f" + std::to_string(i), "new"));
  }
  auto contents = [&] {
    std::string s;
    for (int i = 1; i <= 6; ++i) s += readFile(dest + "/f" + std::to_string(i)) == "new" ? 'N' : 'o';
    return s;
  };
  auto saveAll = [&] {
    TVolumeItemList list;
    for (SaveItem* f : files) list.push(f);
    engine->doSave(list);
  };

  // 1 yes, 2 no, 4 yes to all: the rest are overwritten without asking.
  listener.overwriteAnswers = {1, 2, 4};
  saveAll();
  EXPECT_EQ(contents(), "NoNNNN");
  EXPECT_EQ(listener.count("recAskOverwrite"), 3);

  // Each save asks again; 5 no to all skips this file and every later one.
  for (int i = 1; i <= 6; ++i) writeFile(dest + "/f" + std::to_string(i), "old");
  listener.overwriteAnswers = {1, 5};
  saveAll();
  EXPECT_EQ(contents(), "Nooooo");
  EXPECT_EQ(listener.count("recAskOverwrite"), 5);
  EXPECT_FALSE(params().cancelled);

  // 3 stops the whole save: nothing after it is saved.
  for (int i = 1; i <= 6; ++i) writeFile(dest + "/f" + std::to_string(i), "old");
  SaveItem* fresh = SaveItem::file(root, "fresh", "new");
  listener.overwriteAnswers = {1, 3};
  TVolumeItemList list;
  for (SaveItem* f : files) list.push(f);
  list.push(fresh);
  engine->doSave(list);
  EXPECT_EQ(contents(), "Nooooo");
  EXPECT_FALSE(fs::exists(dest + "/fresh"));
  EXPECT_TRUE(params().cancelled);
  EXPECT_TRUE(log.contains("overwrite- canceled by user"));
  EXPECT_TRUE(log.contains("saving done: cancelOperation=1"));
}

TEST_F(SaveTest, CancelInsideAFolderIsNotUndoneByTheNextProgressReport) {
  engine->setOption(false, TRecoveryOption::autoRename);
  fs::create_directories(dest + "/box");
  writeFile(dest + "/box/a", "old");
  SaveItem box("box", true);
  SaveItem::file(box, "a", "new");
  SaveItem::file(box, "b", "new");
  SaveItem next("next", false, "new");
  listener.overwriteAnswers = {3};
  save({&box, &next});
  EXPECT_EQ(readFile(dest + "/box/a"), "old");
  EXPECT_FALSE(fs::exists(dest + "/box/b"));
  EXPECT_FALSE(fs::exists(dest + "/next"));
  EXPECT_TRUE(params().cancelled);
}

// Cancel in the middle of a file: what was written stays under an incomplete
// name (never under the file's own), no later item is made, and the next save
// of the same items runs whole.
TEST_F(SaveTest, CancelInTheMiddleOfAFileLeavesItIncomplete) {
  // The read of the second megabyte takes long enough for the next progress report to be due.
  class SlowItem : public SaveItem {
   public:
    using SaveItem::SaveItem;
    int32_t readFileAt(void* buffer, int32_t count, int64_t offset) override {
      if (offset >= (1 << 20) && !waited) {
        waited = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2100));
      }
      return SaveItem::readFileAt(buffer, count, offset);
    }
    bool waited = false;
  };
  const std::string data = randomData(4 << 20, 11);
  SlowItem big("big.bin", false, data);
  SaveItem next("next.txt", false, "next");
  listener.progressAnswer = false;
  save({&big, &next});
  EXPECT_TRUE(params().cancelled);
  EXPECT_EQ(listFolder(dest), (std::vector<std::string>{"big.bin.incomplete"}));
  const std::string part = readFile(dest + "/big.bin.incomplete");
  EXPECT_GT(part.size(), 0u);
  EXPECT_LT(part.size(), data.size());
  EXPECT_EQ(part, data.substr(0, part.size()));
  EXPECT_EQ(params().errorCounter, 0) << "a cancel is no error";
  EXPECT_TRUE(log.contains("saving done: cancelOperation=1"));

  listener.progressAnswer = true;
  save({&big, &next});
  EXPECT_FALSE(params().cancelled);
  EXPECT_EQ(readFile(dest + "/big.bin"), data);
  EXPECT_EQ(readFile(dest + "/next.txt"), "next");
  EXPECT_EQ(readFile(dest + "/big.bin.incomplete"), part) << "the part of the cancelled save is kept";
}

TEST_F(SaveTest, OverwriteSilentlyBeatsRenamingAndFinalPathsAreHandedBack) {
  fs::create_directories(dest);
  writeFile(dest + "/open-me.txt", "old");
  SaveItem root("root", true);
  SaveItem* file = SaveItem::file(root, "open-me.txt", "fresh");
  std::vector<std::string> saved;
  params().onFileSaved = [&saved](TBaseObject*, TGeneralParams& p) { saved.push_back(p.currentName); };
  engine->setOption(true, TRecoveryOption::overwriteSilently | TRecoveryOption::autoRename);
  save({file});
  EXPECT_EQ(readFile(dest + "/open-me.txt"), "fresh");
  EXPECT_EQ(listFolder(dest), (std::vector<std::string>{"open-me.txt"}));

  engine->setOption(false, TRecoveryOption::overwriteSilently);
  SaveItem* other = SaveItem::file(root, "x:y", "other");
  save({file, other});
  EXPECT_EQ(saved, (std::vector<std::string>{dest + "/open-me.txt", dest + "/open-me0.txt", dest + "/x_y"}));
  EXPECT_EQ(listener.count("recAskOverwrite"), 0);
}

// A file of the source (the image being read) lying where a file is saved is
// never written, whatever the policy: a save that renames saves beside it
// under a free name, the others leave the item out and count it.
TEST_F(SaveTest, AFileOfTheSourceIsNeverWrittenARenamingSaveSavesBesideIt) {
  struct Policy {
    const char* name;
    TRecoveryOptions options;  // of autoRename and overwriteSilently
    std::vector<std::string> expected;  // the destination after the save
    int errors;
  };
  const Policy policies[] = {
      {"renaming", TRecoveryOption::autoRename, {"disk.img", "disk0.img"}, 0},
      {"overwriting silently", TRecoveryOption::overwriteSilently | TRecoveryOption::autoRename, {"disk.img"}, 1},
      {"asking, yes to all", 0, {"disk.img"}, 1},
  };
  for (const Policy& p : policies) {
    SCOPED_TRACE(p.name);
    fs::remove_all(dest);
    fs::create_directories(dest);
    const std::string image = dest + "/disk.img";
    writeFile(image, "the source");
    SaveItem root("root", true);
    SaveItem* file = SaveItem::file(root, "disk.img", "found");
    engine->setOption(false, TRecoveryOption::autoRename | TRecoveryOption::overwriteSilently);
    engine->setOption(true, p.options);
    listener.overwriteAnswers = {4};
    params().refusesTarget = [image](const std::string& path) { return path == image; };
    save({file});
    params().refusesTarget = nullptr;
    EXPECT_EQ(readFile(image), "the source");
    EXPECT_EQ(listFolder(dest), p.expected);
    if (p.expected.size() > 1) EXPECT_EQ(readFile(dest + "/disk0.img"), "found");
    EXPECT_EQ(params().errorCounter, p.errors);
    EXPECT_EQ(log.count("is a file of the source; it is not overwritten"), p.errors);
    log.clear();
  }
  EXPECT_EQ(listener.count("recAskOverwrite"), 0);
}

TEST_F(SaveTest, ReaderHooksEmptyFilesAndReaderWrittenData) {
  SaveItem root("root", true);
  SaveItem* empty = SaveItem::file(root, "empty.bin", "");
  SaveItem* own = SaveItem::file(root, "own.bin", "written by the reader");
  own->preSaveAnswer = 0;
  own->writesInPostSave = true;
  save({empty, own});
  EXPECT_TRUE(fs::exists(dest + "/empty.bin"));
  EXPECT_EQ(fs::file_size(dest + "/empty.bin"), 0u);
  EXPECT_EQ(empty->postSaves, (std::vector<std::string>{dest + "/empty.bin"}));
  EXPECT_EQ(empty->reads, 0);
  EXPECT_EQ(own->reads, 0) << "the reader saves its data itself";
  EXPECT_EQ(readFile(dest + "/own.bin"), "written by the reader");
  EXPECT_EQ(params().itemsProcessed, 2);
  EXPECT_EQ(params().bytesProcessed, 21);
  EXPECT_EQ(params().errorCounter, 0);
}

// A folder's reader hook runs as a file's does, once its children are in
// it (the reader sets the folder's times and writes its streams there).
TEST_F(SaveTest, FoldersGetTheirReaderHookAfterTheirChildren) {
  SaveItem root("root", true);
  SaveItem* inner = SaveItem::folder(root, "inner");
  SaveItem* file = SaveItem::file(*inner, "file.txt", "text");
  save({&root});
  EXPECT_EQ(root.postSaves, (std::vector<std::string>{dest + "/root"}));
  EXPECT_EQ(inner->postSaves, (std::vector<std::string>{dest + "/root/inner"}));
  EXPECT_EQ(file->postSaves, (std::vector<std::string>{dest + "/root/inner/file.txt"}));
  EXPECT_EQ(params().errorCounter, 0);
}

// A file whose reader sets its times and read-only attribute once its data
// is written, as the FAT and NTFS readers do.
class AttributeItem : public SaveItem {
 public:
  static constexpr int64_t kModified = 1600000000, kAccessed = 1600000123;
  AttributeItem(const std::string& name, bool readOnly, bool folder = false)
      : SaveItem(name, folder, folder ? std::string() : name), readOnly(readOnly) {}
  static AttributeItem* file(TVolumeItem& parent, const std::string& name, bool readOnly, bool folder = false) {
    auto item = std::make_unique<AttributeItem>(name, readOnly, folder);
    AttributeItem* raw = item.get();
    parent.addChild(std::move(item));
    return raw;
  }
  void PostSave(const std::string& targetPath) override {
    SaveItem::PostSave(targetPath);
    vantrel::SetFileDateUnix(targetPath, kModified, 0, kAccessed);
    vantrel::SetFileAttrWIN(targetPath, readOnly ? vantrel::faReadOnly : 0);
  }
  bool readOnly;
};

// A folder's reader sets its times and attributes once its children are in
// it: through the folder the save still holds open, or by its path deeper
// than the folders held. The times are the folder's own, and a folder marked
// read-only stays writable for the files a later save puts into it.
TEST_F(SaveTest, FoldersTakeTheTimesTheirReaderSetsAndStayWritable) {
  SaveItem root("root", true);
  std::vector<AttributeItem*> folders;
  TVolumeItem* deep = &root;
  for (int depth = 1; depth <= 40; ++depth) {
    folders.push_back(AttributeItem::file(*deep, "d" + std::to_string(depth), depth % 2 == 0, true));
    deep = folders.back();
  }
  SaveItem::file(*deep, "last.txt", "last");
  save({&root});
  EXPECT_EQ(params().errorCounter, 0);
  for (AttributeItem* f : folders) {
    ASSERT_EQ(f->postSaves.size(), 1u);
    SCOPED_TRACE(f->postSaves.front());
    struct stat st {};
    ASSERT_EQ(::stat(f->postSaves.front().c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mtim.tv_sec, AttributeItem::kModified);
    EXPECT_EQ(st.st_atim.tv_sec, AttributeItem::kAccessed);
    EXPECT_NE(st.st_mode & S_IWUSR, 0u);
  }
  EXPECT_EQ(readFile(folders.back()->postSaves.front() + "/last.txt"), "last");
}

// A default ACL on folder (the POSIX ACL xattr: owner, group, others with
// these permission bits); false where the file system has no ACLs.
bool setDefaultAcl(const std::string& folder, int owner, int group, int others) {
  uint8_t acl[4 + 3 * 8] = {2, 0, 0, 0};  // version 2, then tag, permissions, id (little-endian)
  const uint16_t entries[3][2] = {{0x01, static_cast<uint16_t>(owner)},
                                  {0x04, static_cast<uint16_t>(group)},
                                  {0x20, static_cast<uint16_t>(others)}};
  for (int i = 0; i < 3; ++i) {
    uint8_t* e = acl + 4 + 8 * i;
    e[0] = static_cast<uint8_t>(entries[i][0]);
    e[2] = static_cast<uint8_t>(entries[i][1]);
    std::memset(e + 4, 0xFF, 4);  // no id
  }
  return ::setxattr(folder.c_str(), "system.posix_acl_default", acl, sizeof acl, 0) == 0;
}

// Saved files keep the permission bits the file system gave them, less the
// write bits when read-only (the owner's write bit given back to a writable
// file that got none), whatever decided them: the umask, or a default ACL
// of the folder (then the umask has no say), in the folders held open while
// their files are made and in folders too deep to be held.
TEST_F(SaveTest, ReadOnlyAndPermissionBitsFollowTheUmaskOrTheFoldersDefaultAcl) {
  struct Case {
    const char* what;
    mode_t umask;
    int acl[3];  // permission bits of a default ACL on the destination; {-1} none
    mode_t made;  // the bits a new file gets
  };
  const Case cases[] = {
      {"umask 022", 022, {-1, 0, 0}, 0644},
      {"umask 077", 077, {-1, 0, 0}, 0600},
      {"umask 277: no write bit at all", 0277, {-1, 0, 0}, 0400},
      {"default ACL rw- r-- rw-, umask 077 ignored", 077, {6, 4, 6}, 0646},
  };
  const mode_t before = ::umask(022);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    vantrel::testing::removeTree(dest);
    fs::create_directories(dest);
    if (c.acl[0] >= 0 && !setDefaultAcl(dest, c.acl[0], c.acl[1], c.acl[2])) {
      std::printf("[  SKIPPED ] %s: no ACLs on %s\n", c.what, dest.c_str());
      continue;
    }
    ::umask(c.umask);
    SaveItem root("root", true);
    TVolumeItem* deep = &root;
    std::vector<std::pair<AttributeItem*, std::string>> files;
    for (int depth = 1; depth <= 40; ++depth) {
      deep = SaveItem::folder(*deep, "d" + std::to_string(depth));
      if (depth != 1 && depth != 40) continue;
      for (bool readOnly : {false, true}) {
        const std::string name = std::string(readOnly ? "ro" : "rw") + std::to_string(depth);
        files.emplace_back(AttributeItem::file(*deep, name, readOnly), name);
      }
    }
    files.emplace_back(AttributeItem::file(root, "top-ro", true), "top-ro");
    save({&root});
    ::umask(022);
    EXPECT_EQ(params().errorCounter, 0);
    for (const auto& [item, name] : files) {
      const std::string path = item->postSaves.empty() ? std::string() : item->postSaves.front();
      SCOPED_TRACE(path);
      struct stat st {};
      ASSERT_EQ(::stat(path.c_str(), &st), 0);
      mode_t expected = c.made;
      if (item->readOnly)
        expected &= ~static_cast<mode_t>(0222);
      else if ((expected & 0222) == 0)
        expected |= S_IWUSR;
      EXPECT_EQ(st.st_mode & 07777, expected);
      EXPECT_EQ(st.st_mtim.tv_sec, AttributeItem::kModified);
      EXPECT_EQ(st.st_atim.tv_sec, AttributeItem::kAccessed);
      EXPECT_EQ(readFile(path), name);
    }
  }
  ::umask(before);
}

// A folder of the tree is made new in the folder it is saved into (said once
// in the log), or used as it is when already there (its files kept, nothing
// said); a name held by a link that leads nowhere cannot become a folder,
// and one held by a link to a folder elsewhere is never saved through.
// The same whether the folder lies right in the destination, below a folder
// made new, below one that was there, or deeper than the folders the save
// holds open.
TEST_F(SaveTest, FoldersAreMadeNewOrUsedWhereTheyAre) {
  fs::create_directories(dest + "/there/inner-there");
  writeFile(dest + "/there/kept.txt", "kept");
  fs::create_symlink(folder + "/nowhere", dest + "/there/dangling");
  fs::create_directories(folder + "/elsewhere");
  fs::create_symlink(folder + "/elsewhere", dest + "/there/linked");
  SaveItem root("root", true);
  SaveItem* there = SaveItem::folder(root, "there");
  SaveItem::file(*SaveItem::folder(*there, "inner-there"), "a.txt", "a");
  SaveItem::file(*SaveItem::folder(*there, "inner-new"), "b.txt", "b");
  SaveItem::file(*SaveItem::folder(*there, "dangling"), "never.txt", "never saved");
  SaveItem::file(*SaveItem::folder(*SaveItem::folder(*there, "linked"), "below"), "never.txt", "never saved");
  // The folders to be said made: the new ones and the one that cannot be.
  std::vector<std::string> expected = {dest + "/there/inner-new", dest + "/there/dangling", dest + "/new"};
  TVolumeItem* deep = SaveItem::folder(root, "new");
  for (int depth = 2; depth <= 40; ++depth) {
    deep = SaveItem::folder(*deep, "d" + std::to_string(depth));
    expected.push_back(expected.back() + "/d" + std::to_string(depth));
  }
  const std::string deepPath = expected.back();
  SaveItem::file(*deep, "deep.txt", "deep");
  TVolumeItemList list;
  for (uint32_t i = 0; i < root.children.count(); ++i) list.push(root.children.get(i));
  engine->doSave(list);

  EXPECT_EQ(readFile(dest + "/there/kept.txt"), "kept");
  EXPECT_EQ(readFile(dest + "/there/inner-there/a.txt"), "a");
  EXPECT_EQ(readFile(dest + "/there/inner-new/b.txt"), "b");
  EXPECT_EQ(readFile(deepPath + "/deep.txt"), "deep");
  EXPECT_TRUE(fs::is_symlink(dest + "/there/dangling"));
  EXPECT_FALSE(fs::exists(folder + "/nowhere"));
  EXPECT_TRUE(fs::is_symlink(dest + "/there/linked"));
  EXPECT_TRUE(fs::is_empty(folder + "/elsewhere"));
  EXPECT_EQ(params().errorCounter, 2);
  EXPECT_TRUE(log.has(TLogLevel::ERROR, "error creating dir: " + dest + "/there/dangling"));
  EXPECT_TRUE(log.has(TLogLevel::ERROR, "error creating dir: " + dest + "/there/linked"));
  // The folders said to be made, each once.
  std::vector<std::string> made;
  for (const auto& [level, text] : log.lines()) {
    const size_t at = text.find("creating dir: ");
    if (level == TLogLevel::INFO && at != std::string::npos) made.push_back(text.substr(at + 14));
  }
  std::sort(made.begin(), made.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(made, expected) << log.dump();
}

// A save that ends without its clean-up (the process killed, the power gone)
// in the middle of a file of several steps leaves no part of it under the
// file's own name: such a file lies under its ".incomplete" name until it is
// whole. A whole one has its own name and leaves no other behind.
TEST_F(SaveTest, AFileKilledHalfWayNeverHasItsOwnName) {
  class SlowItem : public SaveItem {
   public:
    using SaveItem::SaveItem;
    int32_t readFileAt(void* buffer, int32_t count, int64_t offset) override {
      if (offset >= (1 << 20)) std::this_thread::sleep_for(std::chrono::milliseconds(slowMs));
      return SaveItem::readFileAt(buffer, count, offset);
    }
    int slowMs = 0;
  };
  const std::string data = randomData(4 << 20, 12);
  SlowItem big("big.bin", false, data);
  ::fflush(nullptr);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    big.slowMs = 5000;
    save({&big});
    ::_exit(0);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << "killed while it saved; status " << status;
  EXPECT_EQ(listFolder(dest), (std::vector<std::string>{"big.bin.incomplete"}));
  const std::string part = readFile(dest + "/big.bin.incomplete");
  EXPECT_EQ(part, data.substr(0, part.size()));
  EXPECT_LT(part.size(), data.size());

  LogCapture saveLog;
  save({&big});
  EXPECT_EQ(readFile(dest + "/big.bin"), data);
  EXPECT_EQ(listFolder(dest), (std::vector<std::string>{"big.bin", "big.bin.incomplete"}))
      << "the whole file under its name, the killed save's part kept";
  EXPECT_EQ(params().errorCounter, 0);
  EXPECT_EQ(saveLog.count(TLogLevel::WARNING) + saveLog.count(TLogLevel::ERROR), 0) << saveLog.dump();
}

TEST_F(SaveTest, FilesNotWrittenWholeAreFailuresAndMarked) {
  SaveItem root("root", true);
  const std::string data = randomData(10 * 1024 * 1024, 4);
  SaveItem* shortRead = SaveItem::file(root, "short.bin", data);
  shortRead->failReadsFrom = 4 * 1024 * 1024;  // the second buffer cannot be read
  SaveItem* failing = SaveItem::file(root, "failing.bin", "abc");
  failing->failReadsFrom = 0;
  failing->failWith = -1;
  SaveItem* good = SaveItem::file(root, "good.bin", "fine");
  // Created over an existing folder: the file cannot be made.
  fs::create_directories(dest + "/blocked");
  SaveItem* blocked = SaveItem::file(root, "blocked", "cannot be created");
  // A folder whose name a file holds: the folder cannot be made; the save goes on.
  writeFile(dest + "/taken", "a file");
  SaveItem* taken = SaveItem::folder(root, "taken");
  SaveItem::file(*taken, "child", "never saved");
  engine->setOption(true, TRecoveryOption::overwriteSilently);

  TVolumeItemList list;
  for (TVolumeItem* item : {static_cast<TVolumeItem*>(shortRead), static_cast<TVolumeItem*>(failing),
                            static_cast<TVolumeItem*>(blocked), static_cast<TVolumeItem*>(taken),
                            static_cast<TVolumeItem*>(good)})
    list.push(item);
  engine->doSave(list);

  EXPECT_FALSE(fs::exists(dest + "/short.bin")) << "no plain name for a partial file";
  EXPECT_EQ(readFile(dest + "/short.bin.incomplete"), data.substr(0, 4 * 1024 * 1024));
  EXPECT_TRUE(shortRead->postSaves.empty());
  EXPECT_TRUE(fs::exists(dest + "/failing.bin.incomplete"));
  EXPECT_TRUE(failing->postSaves.empty());
  EXPECT_TRUE(fs::is_directory(dest + "/blocked"));
  EXPECT_TRUE(blocked->postSaves.empty());
  EXPECT_EQ(readFile(dest + "/taken"), "a file");
  EXPECT_EQ(readFile(dest + "/good.bin"), "fine");
  EXPECT_EQ(params().errorCounter, 4);
  EXPECT_EQ(shortRead->saveItem(params()), false);
  EXPECT_TRUE(log.has(TLogLevel::ERROR, "Error creating file " + dest + "/blocked"));
  EXPECT_TRUE(log.has(TLogLevel::ERROR, "error creating dir: " + dest + "/taken"));
  EXPECT_TRUE(log.has(TLogLevel::ERROR, "saving done: 4 item(s) could not be saved whole"));
}

// A stream or fork the reader writes beside a saved file or folder that is
// cut short or cannot be made leaves the item not saved whole: counted once,
// not reported saved, the part written under an incomplete name. Before, the
// save reported success with a stream cut short under its plain name.
TEST_F(SaveTest, FilesBesideAnItemNotWrittenWholeMakeTheItemAFailure) {
  const std::string side = randomData(5000, 12);
  struct Case {
    const char* what;
    bool folder;
    int64_t failSideFrom;
    bool blocked;  // a folder holds the side file's name
    bool raises;
    int32_t errors;
  };
  const Case cases[] = {
      {"whole", false, -1, false, false, 0},
      {"read fails", false, 2000, false, false, 1},
      {"cannot be made", false, -1, true, false, 1},
      {"read fails, the reader raises", false, 2000, false, true, 1},
      {"cannot be made, the reader raises", false, -1, true, true, 1},
      {"folder, read fails", true, 2000, false, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string out = folder + "/side-" + std::to_string(&c - cases);
    SideFileItem item("item", c.folder, side);
    item.failSideFrom = c.failSideFrom;
    item.raises = c.raises;
    if (c.blocked) fs::create_directories(out + "/item:side");
    std::vector<uint8_t> buffer(1 << 20);
    TSaveParams params(buffer.data(), static_cast<int32_t>(buffer.size()));
    params.destinationFolder = out;
    std::vector<std::string> saved;
    params.onFileSaved = [&saved](TBaseObject*, TGeneralParams& p) { saved.push_back(p.currentName); };
    TVolumeItemList list;
    list.push(&item);
    LogCapture captured;
    saveItemList(list, params);

    EXPECT_EQ(params.errorCounter, c.errors);
    if (!c.folder) {
      EXPECT_EQ(readFile(out + "/item"), "main data") << "the data itself is whole";
    }
    if (c.errors == 0) {
      EXPECT_EQ(readFile(out + "/item:side"), side);
      EXPECT_EQ(saved, std::vector<std::string>{out + "/item"});
      EXPECT_FALSE(captured.has(TLogLevel::ERROR, ""));
      continue;
    }
    EXPECT_TRUE(saved.empty()) << "reported saved though not whole";
    EXPECT_TRUE(captured.has(TLogLevel::ERROR, ""));
    if (c.failSideFrom >= 0) {
      EXPECT_FALSE(fs::exists(out + "/item:side")) << "no plain name for a part";
      EXPECT_TRUE(readFile(out + "/item:side.incomplete") == side.substr(0, 2000));
    }
  }
}

// An item whose data (or the first part of it) lies unchanged in a file:
// the save copies that run from the file at the run's offset and reads the
// rest through the item; a run the kernel cannot copy (a pipe) is read
// through the item as well.
class RunItem : public SaveItem {
 public:
  RunItem(const std::string& name, std::string content) : SaveItem(name, false, std::move(content)) {}
  bool getDataRun(int64_t offset, int& fd, int64_t& fileOffset, int64_t& length) override {
    if (runFd < 0 || offset >= runLength) return false;
    fd = runFd;
    fileOffset = runStart + offset;
    length = runLength - offset;
    return true;
  }
  int runFd = -1;
  int64_t runStart = 0;
  int64_t runLength = 0;
};

TEST_F(SaveTest, DataRunsInAFileAreCopiedFromThereAndTheRestIsRead) {
  const std::string data = randomData(3 * 1024 * 1024 + 17, 9);
  // The holding file: 1000 bytes of something else, then the item's data.
  const std::string holder = folder + "/holder.bin";
  writeFile(holder, std::string(1000, 'x') + data);
  const int fd = ::open(holder.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  struct Case {
    const char* what;
    int runFd;
    int64_t runLength;
    bool itemReads;
  };
  const Case cases[] = {
      {"the whole data in the file", fd, static_cast<int64_t>(data.size()), false},
      {"the first 100 KiB in the file, the rest from the item", fd, 100 * 1024, true},
      {"a run the kernel cannot copy", pipeFds[0], static_cast<int64_t>(data.size()), true},
  };
  for (const Case& c : cases) {
    fs::remove_all(dest);
    RunItem item("run.bin", data);
    item.runFd = c.runFd;
    item.runStart = 1000;
    item.runLength = c.runLength;
    // Where the item is asked, it hands its own bytes: a wrong offset into the file shows as wrong bytes.
    save({&item});
    EXPECT_EQ(readFile(dest + "/run.bin"), data) << c.what;
    EXPECT_EQ(item.reads > 0, c.itemReads) << c.what;
    EXPECT_EQ(params().errorCounter, 0) << c.what;
    EXPECT_EQ(params().bytesProcessed, static_cast<int64_t>(data.size())) << c.what;
  }
  ::close(pipeFds[0]);
  ::close(pipeFds[1]);
  ::close(fd);
}

TEST_F(SaveTest, LinkAtTheTargetIsReplacedNeverWrittenThrough) {
  fs::create_directories(dest);
  const std::string outside = folder + "/outside.txt";
  writeFile(outside, "precious");
  fs::create_symlink(outside, dest + "/note.txt");
  SaveItem root("root", true);
  SaveItem* file = SaveItem::file(root, "note.txt", "saved");
  engine->setOption(true, TRecoveryOption::overwriteSilently);
  save({file});
  EXPECT_EQ(readFile(outside), "precious");
  EXPECT_FALSE(fs::is_symlink(dest + "/note.txt"));
  EXPECT_EQ(readFile(dest + "/note.txt"), "saved");
}

TEST_F(SaveTest, TooSmallDestinationIsRefusedUpFront) {
  SaveItem root("root", true);
  SaveItem* huge = SaveItem::file(root, "huge.bin", "x");
  huge->fixedSize = int64_t{1} << 60;
  SaveItem* small = SaveItem::file(root, "small.bin", "y");
  // A save before it that failed: what tells how that one ended is not taken
  // for this one's.
  SaveItem* failing = SaveItem::file(root, "failing.bin", "abc");
  failing->failReadsFrom = 0;
  failing->failWith = -1;
  save({failing});
  ASSERT_EQ(params().errorCounter, 1);
  engine->setOption(true, TRecoveryOption::useOverallSize | TRecoveryOption::checkDiskFullOnSave);
  save({small, huge});
  EXPECT_FALSE(fs::exists(dest + "/small.bin")) << "nothing is written";
  EXPECT_TRUE(log.has(TLogLevel::ERROR, "no enough disk space for saving files"));
  EXPECT_TRUE(log.contains("CheckDiskFullOnSave=1"));
  // The end of the save says where and why nothing was written.
  EXPECT_EQ(params().destinationLost, ENOSPC);
  EXPECT_TRUE(params().cancelled);
  EXPECT_EQ(params().errorCounter, 0);
  EXPECT_EQ(params().itemsProcessed, 0);

  // Without the check the save starts (and fails only at the huge file).
  engine->setOption(false, TRecoveryOption::checkDiskFullOnSave);
  save({small});
  EXPECT_EQ(readFile(dest + "/small.bin"), "y");
}

TEST_F(SaveTest, WithoutRecursionSubFoldersAreSkipped) {
  SaveItem root("top", true);
  SaveItem::file(root, "a.txt", "a");
  SaveItem* sub = SaveItem::folder(root, "sub");
  SaveItem::file(*sub, "b.txt", "b");
  params().recursive = false;
  save({&root});
  params().recursive = true;
  EXPECT_EQ(readFile(dest + "/top/a.txt"), "a");
  EXPECT_FALSE(fs::exists(dest + "/top/sub"));
}

TEST_F(SaveTest, DeepTreesAreSavedAndDepth4096IsRefused) {
  // A chain of folders, each with a file; the real depth is kept small (paths
  // grow with it) and the walk starts 4090 levels down, as if reached from above.
  SaveItem top("chain", true);
  SaveItem* level = &top;
  for (int i = 1; i <= 10; ++i) {
    SaveItem::file(*level, "f", std::to_string(i));
    level = SaveItem::folder(*level, "d");
  }
  SaveItem after("after.txt", false, "still saved");
  TSaveParams& p = params();
  p.reset();
  p.destinationFolder = dest;
  p.options = engine->getOptions();
  p.depth = 4090;
  TVolumeItemList list;
  list.push(&top);
  list.push(&after);
  saveItemList(list, p);

  // Files at depths 4091..4095 are saved; the folder at 4095 cannot take its children.
  std::string path = dest + "/chain";
  for (int i = 1; i <= 5; ++i) {
    EXPECT_EQ(readFile(path + "/f"), std::to_string(i)) << i;
    path += "/d";
  }
  EXPECT_TRUE(fs::is_directory(path));
  EXPECT_FALSE(fs::exists(path + "/f"));
  EXPECT_TRUE(log.has(TLogLevel::ERROR, "maximum recursion depth=4096 reached. Going back to next item in level 1."));
  EXPECT_EQ(readFile(dest + "/after.txt"), "still saved");
  EXPECT_EQ(p.depth, 4090) << "every level gave its depth back";

  // The overall-size walk stops there too.
  TCalcOverAllSizeParams sizes;
  sizes.depth = 4090;
  traverseItem(&top, sizes);
  EXPECT_EQ(sizes.overallCount, 6) << "the folder at 4095 is walked, its sub-folder is not";
  EXPECT_TRUE(log.has(TLogLevel::ERROR, "Maximum recursion depth=4096 reached. Going back to level=1."));

  // And a real chain of 300 levels is saved whole.
  SaveItem deep("deep", true);
  level = &deep;
  for (int i = 0; i < 300; ++i) level = SaveItem::folder(*level, "d");
  SaveItem::file(*level, "bottom", "found");
  save({&deep});
  std::string bottom = dest + "/deep";
  for (int i = 0; i < 300; ++i) bottom += "/d";
  EXPECT_EQ(readFile(bottom + "/bottom"), "found");
}

TEST_F(SaveTest, OverallSizeWalkCountsAndStops) {
  SaveItem root("root", true);
  SaveItem::file(root, "a", std::string(100, 'a'));
  SaveItem* sub = SaveItem::folder(root, "sub");
  SaveItem::file(*sub, "b", std::string(50, 'b'));
  SaveItem* subsub = SaveItem::folder(*sub, "subsub");
  SaveItem::file(*subsub, "c", std::string(25, 'c'));
  SaveItem loose("loose", false, std::string(7, 'l'));
  TVolumeItemList list;
  list.push(&root);
  list.push(&loose);

  TCalcOverAllSizeParams p;
  traverseItemList(list, p);
  EXPECT_EQ(p.overallSize, 182);
  EXPECT_EQ(p.overallCount, 4);
  EXPECT_EQ(p.foldersWalked, 2);

  TCalcOverAllSizeParams flat;
  flat.recursive = false;
  traverseItemList(list, flat);
  EXPECT_EQ(flat.overallSize, 7);
  EXPECT_EQ(flat.overallCount, 1);
  EXPECT_EQ(flat.foldersWalked, 1);

  TCalcOverAllSizeParams stopped;
  stopped.onCheckCancel = [](TBaseObject*, TGeneralParams&) { return true; };
  traverseItemList(list, stopped);
  EXPECT_TRUE(stopped.cancelled);
  EXPECT_EQ(stopped.overallCount, 1) << "the first child, then the cancel answer";

  // Damaged volumes claim sizes up to the largest 64-bit value: the total
  // stops there instead of wrapping to a negative size.
  SaveItem claims("claims", true);
  for (const char* name : {"huge", "huge too"}) SaveItem::file(claims, name, "x")->fixedSize = INT64_MAX;
  SaveItem loneHuge("lone", false, "x");
  loneHuge.fixedSize = INT64_MAX;
  TVolumeItemList huge;
  huge.push(&claims);
  huge.push(&loneHuge);
  for (bool recursive : {true, false}) {
    TCalcOverAllSizeParams total;
    total.recursive = recursive;
    traverseItemList(huge, total);
    EXPECT_EQ(total.overallSize, INT64_MAX) << "recursive " << recursive;
  }
}

TEST_F(SaveTest, WipeListCallsEveryItemUntilCancelled) {
  struct WipeItem : SaveItem {
    using SaveItem::SaveItem;
    int32_t wipe(TWipeParams& params) override {
      ++wipes;
      if (cancels) params.cancelled = true;
      if (raises) throw std::runtime_error("cannot wipe");
      return 0;
    }
    int wipes = 0;
    bool cancels = false;
    bool raises = false;
  };
  WipeItem a("a", false), b("b", false), c("c", false), d("d", false);
  a.raises = true;
  c.cancels = true;
  TVolumeItemList list;
  for (WipeItem* item : {&a, &b, &c, &d}) list.push(item);
  TWipeParams params(nullptr, 0);
  wipeItemList(list, params);
  EXPECT_EQ(a.wipes + b.wipes + c.wipes, 3);
  EXPECT_EQ(d.wipes, 0);
  EXPECT_TRUE(log.has(TLogLevel::ERROR, "cannot wipe"));
}

TEST(SaveNames, ShorteningKeepsCharactersAndExtensions) {
  EXPECT_EQ(ShortenFileName("short.txt", 255), "short.txt");
  EXPECT_EQ(ShortenFileName(std::string(300, 'a') + ".jpeg", 255), std::string(250, 'a') + ".jpeg");
  EXPECT_EQ(ShortenFileName(std::string(300, 'a'), 255), std::string(255, 'a'));
  // A three-byte character is never cut in half.
  std::string euros;
  for (int i = 0; i < 100; ++i) euros += "\xE2\x82\xAC";
  EXPECT_EQ(ShortenFileName(euros, 10), euros.substr(0, 9));
  EXPECT_EQ(SaveFileName("a b(1)"), "a_b[1]");
}

}  // namespace
}  // namespace enginetest
