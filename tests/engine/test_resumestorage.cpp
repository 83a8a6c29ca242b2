// Resume sessions: the index file, session numbers and file names, finding a
// disk's session, the size limit and deletion, and hostile index contents.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <numeric>

#include "engine/resumestorage.h"
#include "engine/scandatamanager.h"
#include "scantestutil.h"

namespace enginetest {
namespace {

namespace fs = std::filesystem;

// Runs TResumeStorageManager on real files in a sessions folder that SetUp makes for each test. A
// test writes index.ini by hand or lets the manager write it, puts filler .dat files beside it,
// and then checks the session list, the out parameters and what is left on disk. For a manager the
// test builds itself, readIndex comes first, as it tells the manager its folder; newSession,
// getResumeFileName and writeIndex take no folder. Data files must exist before an index is read,
// because reading drops a session that has none. makeSessions and devices serve the tests that
// need several sessions in a known age order.
class ResumeStorage : public EngineTest {
 protected:
  void SetUp() override {
    // The base set-up comes first because folder is used on the next line.
    EngineTest::SetUp();
    sessions = folder + "/sessions/";
    fs::create_directories(sessions);
  }
  void writeText(const std::string& path, const std::string& text) {
    // Binary mode keeps the \r\n line ends of the index as written, and trunc replaces an index
    // from an earlier step. The stream closes on return, so a manager reading next sees the whole
    // text.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
  }
  std::string readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened gives an empty string, so a missing index shows up as a failed
    // expectation and not as an exception.
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // A scan file of the given size.
  void makeFile(const std::string& name, size_t bytes) { writeText(sessions + name, std::string(bytes, 'x')); }
  // n goes into the section name and the id but not into the session number, which comes from
  // base, so a test can let the two differ. Passing extra replaces all three default keys, which
  // is how a test leaves out ScanType. The indicator 7 is also what an unchanged PatternDisk
  // reports.
  static std::string section(int n, const std::string& device, const std::string& base, const std::string& kinds,
                             const std::string& extra = "ScanType=scanLostFiles\r\nBlockSize=512\r\nSize=65536\r\n") {
    return "[section_" + std::to_string(n) + "]\r\nDevicePath=" + device + "\r\nid=id" + std::to_string(n) + "\r\n" +
           extra + "ResumeFileNameBase=" + base + "\r\nModificationIndicator=7\r\nAvailableFileSystems=" + kinds +
           "\r\n";
  }

  // Ends in a slash, so file names are appended to it directly.
  std::string sessions;
  LogCapture log;
};

TEST(ResumeHelpers, NamesAndNumbers) {
  EXPECT_EQ(fileSystemSetToString(FileSystemBit(fsNTFS) | FileSystemBit(fsFAT) | FileSystemBit(fsEXT)),
            "FAT, NTFS, EXT2/3/4");
  EXPECT_EQ(fileSystemSetToString(0), "");
  // The second argument is the fallback for an unknown name. Letter case is ignored here, unlike
  // in a ScanType read from the index, and a mere beginning such as "scanLost" does not match.
  EXPECT_EQ(strToScanType("SCANLOSTFILES", scanBrowse), scanLostFiles);
  EXPECT_EQ(strToScanType("scanLost", scanBrowse), scanBrowse);
  // Differs from the list name EXT2/3/4 because this one becomes part of a file name, where a
  // slash would separate folders.
  EXPECT_EQ(resumeFileKindName(fsEXT), "EXT2_3_4");
  struct Case {
    const char* base;
    int64_t number;
  };
  // The whole string must fit: "resume_", one to nine digits, "_". Nine digits pass; ten give -1
  // although the number would fit in int64_t. Text before or after the pattern is refused too,
  // which keeps path parts out of the file names built from a base.
  const Case cases[] = {{"resume_1_", 1},     {"resume_42_", 42},     {"resume_999999999_", 999999999},
                        {"resume__", -1},     {"resume_1", -1},       {"resume_1234567890_", -1},
                        {"resume_-1_", -1},   {"../resume_1_", -1},   {"resume_1_/../../x_", -1},
                        {"Resume_1_", -1},    {"resume_1 _", -1},     {"", -1}};
  for (const Case& c : cases) EXPECT_EQ(resumeBaseNumber(c.base), c.number) << c.base;
}

TEST_F(ResumeStorage, SessionNumbersAndFileNames) {
  TResumeStorageManager manager;
  PatternDisk disk(64 * 1024, "/dev/disk/by-id/usb-Stick");
  manager.readIndex(sessions);
  EXPECT_EQ(manager.getSessionCount(), 0);
  // newSession returns the position in the list, counted from 0, while the number in the file name
  // starts at 1.
  EXPECT_EQ(manager.newSession(&disk, FileSystemBit(fsFAT)), 0);
  EXPECT_EQ(manager.getSession(0)->ResumeFileNameBase, "resume_1_");

  // Sessions numbered 1 and 4: the next one is 5.
  writeText(sessions + "index.ini", section(1, "a", "resume_1_", "FAT") + section(2, "b", "resume_4_", "EXT2/3/4"));
  makeFile("resume_1_FAT.dat", 10);
  makeFile("resume_4_EXT2_3_4.dat", 10);
  TResumeStorageManager second;
  second.readIndex(sessions);
  ASSERT_EQ(second.getSessionCount(), 2);
  const int index = second.newSession(&disk, FileSystemBit(fsEXT));
  EXPECT_EQ(second.getSession(index)->ResumeFileNameBase, "resume_5_");
  EXPECT_EQ(second.getResumeFileName(1, fsEXT), sessions + "resume_4_EXT2_3_4.dat");
  // The name is built from the session's base and the kind alone: this session lists just EXT and
  // has no files, yet the NTFS name is given.
  EXPECT_EQ(second.getResumeFileName(index, fsNTFS), sessions + "resume_5_NTFS.dat");
  EXPECT_EQ(second.getResumeFileName(7, fsNTFS), "");
  // There are three sessions, at 0 to 2, so 3 is the first position past the end.
  EXPECT_FALSE(second.getSession(3).has_value());

  const TResumeSession s = *second.getSession(index);
  EXPECT_EQ(s.DevicePath, "/dev/disk/by-id/usb-Stick");
  EXPECT_EQ(s.BlockSize, 512u);
  EXPECT_EQ(s.Size, 64 * 1024);
  EXPECT_EQ(s.ModificationIndicator, 7);
  // A new session starts as scanResume; the kind of scan is recorded later, when a store is
  // created.
  EXPECT_EQ(s.ScanType, scanResume);
}

TEST_F(ResumeStorage, FindSessionMatchesSourceNameExactlyWithBlockSizeAndSize) {
  TResumeStorageManager manager;
  manager.readIndex(sessions);
  PatternDisk disk(64 * 1024, "/dev/disk/by-id/ata-Disk_A");
  int index = -1;
  std::string name;
  // The return value tells whether the data file of the asked kind exists, not whether a session
  // was found; index tells that, with -1 for none. The last argument asks for a missing session to
  // be made, so the second call still returns false but sets index and name.
  EXPECT_FALSE(manager.findSession(&disk, fsFAT, index, name, false));
  EXPECT_EQ(index, -1);
  EXPECT_FALSE(manager.findSession(&disk, fsFAT, index, name, true));
  EXPECT_EQ(index, 0);
  EXPECT_EQ(name, sessions + "resume_1_FAT.dat");
  makeFile("resume_1_FAT.dat", 100);
  EXPECT_TRUE(manager.findSession(&disk, fsFAT, index, name, false));
  EXPECT_FALSE(manager.findSession(&disk, fsNTFS, index, name, false)) << "the session is found, its file is not";
  EXPECT_EQ(index, 0);

  // Differs from the session's disk in letter case alone, the next one in size alone. Both must
  // put index back to -1, so a caller cannot go on with the 0 left by the previous disk.
  PatternDisk otherCase(64 * 1024, "/dev/disk/by-id/ata-disk_a");
  PatternDisk otherSize(128 * 1024, "/dev/disk/by-id/ata-Disk_A");
  for (TDisk* d : {static_cast<TDisk*>(&otherCase), static_cast<TDisk*>(&otherSize)}) {
    EXPECT_FALSE(manager.findSession(d, fsFAT, index, name, false));
    EXPECT_EQ(index, -1);
  }
  // A null disk gives false and an empty name even when a session is asked to be made.
  EXPECT_FALSE(manager.findSession(nullptr, fsFAT, index, name, true));
  EXPECT_EQ(name, "");
}

TEST_F(ResumeStorage, HostileIndexContentsAreIgnored) {
  // A victim outside the folder that a crafted base would name.
  const std::string victim = folder + "/victim_FAT.dat";
  writeText(victim, "keep me");
  makeFile("resume_1_FAT.dat", 40);
  makeFile("resume_2_NTFS.dat", 40);
  makeFile("resume_3_FAT.dat", 40);
  std::string index;
  index += section(1, "disk-one", "resume_1_", "FAT, Bogus, , fat", "BlockSize=5x12\r\nSize=-3\r\n");
  index += section(2, "disk-two", "resume_2_", "NTFS", "ScanType=scanlostfiles\r\nBlockSize=4096\r\nSize=99999999999999999999999\r\n");
  index += section(3, "evil", "../victim_", "FAT");
  // Begins like a valid base, so a check of the beginning alone would let it through.
  index += section(4, "evil2", "resume_3_/../../victim_", "FAT");
  index += "junk line without a section\r\n[section_9]\r\nnothing=here\r\n";
  // The base is valid, but no resume_8_ file was made, so this session is dropped for that reason
  // alone.
  index += section(5, "no-files", "resume_8_", "FAT, NTFS");
  writeText(sessions + "index.ini", index);

  TResumeStorageManager manager;
  manager.readIndex(sessions);
  ASSERT_EQ(manager.getSessionCount(), 2) << "bad bases, a session without files and junk are dropped";
  const TResumeSession one = *manager.getSession(0);
  EXPECT_EQ(one.DevicePath, "disk-one");
  EXPECT_EQ(one.BlockSize, 0u) << "a malformed number is no number";
  EXPECT_EQ(one.Size, 0);
  EXPECT_EQ(one.ScanType, scanResume) << "no ScanType key";
  EXPECT_EQ(one.AvailableFileSystems, FileSystemBit(fsFAT)) << "unknown names and other letter cases are ignored";
  const TResumeSession two = *manager.getSession(1);
  EXPECT_EQ(two.ScanType, scanResume) << "the names are compared exactly";
  EXPECT_EQ(two.BlockSize, 4096u);
  EXPECT_EQ(two.Size, 0) << "too large";

  // Deleting everything never reaches outside the folder.
  for (int i = 0; i < manager.getSessionCount(); ++i) manager.setSessionMarked(i, true);
  manager.deleteMarkedSessions();
  EXPECT_EQ(manager.getSessionCount(), 0);
  EXPECT_EQ(readText(victim), "keep me");
  EXPECT_FALSE(fs::exists(sessions + "resume_1_FAT.dat"));
  EXPECT_TRUE(fs::exists(sessions + "resume_3_FAT.dat")) << "no session of the index names it";

  // An index far beyond any real size is refused as a whole.
  TResumeStorageManager big;
  // One byte over the limit, the smallest size that must be refused.
  writeText(sessions + "index.ini", std::string(TResumeStorageManager::MaxIndexFileSize + 1, ';'));
  big.readIndex(sessions);
  EXPECT_EQ(big.getSessionCount(), 0);
  EXPECT_TRUE(log.has(TLogLevel::ERROR, "more than a session index can be"));
}

TEST_F(ResumeStorage, MissingIndexGivesNoSessionsAndWritingRenumbersTheSections) {
  TResumeStorageManager manager;
  manager.readIndex(sessions);
  EXPECT_EQ(manager.getSessionCount(), 0);
  EXPECT_FALSE(fs::exists(sessions + "index.ini"));

  PatternDisk a(64 * 1024, "disk-a"), b(64 * 1024, "disk-b"), c(64 * 1024, "disk-c");
  manager.newSession(&a, FileSystemBit(fsFAT));
  manager.newSession(&b, FileSystemBit(fsFAT) | FileSystemBit(fsEXT));
  manager.newSession(&c, FileSystemBit(fsNTFS));
  // disk-c moves up to position 1 and is written as section_2, but keeps the base resume_3_, since
  // its data files are found by that name.
  manager.removeSession(1);
  ASSERT_TRUE(manager.writeIndex());
  const std::string text = readText(sessions + "index.ini");
  EXPECT_NE(text.find("[section_1]"), std::string::npos);
  EXPECT_NE(text.find("[section_2]"), std::string::npos);
  EXPECT_EQ(text.find("[section_3]"), std::string::npos);
  EXPECT_NE(text.find("DevicePath=disk-c"), std::string::npos);
  EXPECT_EQ(text.find("disk-b"), std::string::npos);
  EXPECT_NE(text.find("ResumeFileNameBase=resume_3_"), std::string::npos);
  EXPECT_NE(text.find("ScanType=scanResume"), std::string::npos);
  EXPECT_NE(text.find("AvailableFileSystems=NTFS"), std::string::npos);
  EXPECT_NE(text.find("ModificationIndicator=7"), std::string::npos);

  // Read back (the sessions have files now).
  makeFile("resume_1_FAT.dat", 1);
  makeFile("resume_3_NTFS.dat", 1);
  TResumeStorageManager again;
  again.readIndex(sessions);
  ASSERT_EQ(again.getSessionCount(), 2);
  EXPECT_EQ(again.getSession(1)->DevicePath, "disk-c");
  EXPECT_EQ(again.getSession(1)->Size, 64 * 1024);
}

// Sessions of the given sizes, oldest first, with their files.
void makeSessions(TResumeStorageManager& manager, const std::string& sessions, const std::vector<int>& sizes,
                  std::vector<std::unique_ptr<PatternDisk>>& disks) {
  manager.readIndex(sessions);
  for (size_t i = 0; i < sizes.size(); ++i) {
    // The caller's vector owns the disks, so their addresses stay valid while it grows and tests
    // can change a disk later. In an empty folder, entry i becomes disk i+1 with the file
    // resume_(i+1)_FAT.dat.
    disks.push_back(std::make_unique<PatternDisk>(64 * 1024, "disk" + std::to_string(i + 1)));
    const int index = manager.newSession(disks.back().get(), FileSystemBit(fsFAT));
    // The temporary stream is closed at the end of the statement, so the full size is on disk
    // before anything measures it.
    std::ofstream(manager.getResumeFileName(index, fsFAT), std::ios::binary) << std::string(sizes[i], 'x');
  }
  manager.writeIndex();
}

std::vector<std::string> devices(TResumeStorageManager& manager) {
  std::vector<std::string> names;
  for (int i = 0; i < manager.getSessionCount(); ++i) names.push_back(manager.getSession(i)->DevicePath);
  return names;
}

TEST_F(ResumeStorage, SizeLimitDeletesTheOldestSessions) {
  struct Case {
    std::vector<int> sizes;
    int64_t limit;
    std::string asked;
    std::vector<std::string> kept;
  };
  // Sizes add up from the newest session back, and a session goes once the newer ones together
  // already exceed the limit. For 40, 30, 50 and limit 60: 50 is within it, 50 + 30 = 80 is past
  // it, so disk2 stays and disk1 goes. What is kept may thus exceed the limit. The names are asked
  // newest first, hence "disk2, disk1". In the third case 30 + 20 + 10 just reaches 60 and nothing
  // goes; a limit of -1 deletes nothing.
  const Case cases[] = {
      {{40, 30, 50}, 60, "disk1", {"disk2", "disk3"}},
      {{10, 20, 50, 40}, 60, "disk2, disk1", {"disk3", "disk4"}},
      {{10, 20, 30}, 60, "", {"disk1", "disk2", "disk3"}},
      {{100, 10}, -1, "", {"disk1", "disk2"}},
  };
  int round = 0;
  for (const Case& c : cases) {
    for (int answer = 0; answer < 3; ++answer) {  // yes, no, nobody to ask
      // Each of the twelve runs gets its own folder, so session numbers start at 1 again and no
      // files are left over from the run before.
      const std::string dir = sessions + "r" + std::to_string(++round) + "/";
      fs::create_directories(dir);
      TResumeStorageManager manager;
      std::vector<std::unique_ptr<PatternDisk>> disks;
      makeSessions(manager, dir, c.sizes, disks);
      std::string askedNames;
      int64_t askedTotal = -1;
      // If the manager does not ask, askedNames stays empty, which is what the cases without
      // deletion expect.
      TSessionQuestion question = [&](const std::string& names, int64_t total) {
        askedNames = names;
        askedTotal = total;
        return answer == 0;
      };
      manager.validateSessions({}, answer == 2 ? TSessionQuestion() : question, c.limit);
      if (answer != 2) {
        EXPECT_EQ(askedNames, c.asked) << round;
        if (!c.asked.empty()) {
          // The question gets the size of all sessions, not of those to be deleted: 120 in the
          // first case, not 40.
          EXPECT_EQ(askedTotal, std::accumulate(c.sizes.begin(), c.sizes.end(), 0)) << round;
        }
      }
      // With nobody to ask, the sessions are deleted just as after a yes; a no keeps them all.
      const bool deleted = answer != 1 && !c.asked.empty();
      std::vector<std::string> all;
      for (size_t i = 0; i < c.sizes.size(); ++i) all.push_back("disk" + std::to_string(i + 1));
      EXPECT_EQ(devices(manager), deleted ? c.kept : all) << round << " (sessions keep their age order)";
      for (size_t i = 0; i < c.sizes.size(); ++i) {
        const bool kept = std::find(c.kept.begin(), c.kept.end(), "disk" + std::to_string(i + 1)) != c.kept.end();
        EXPECT_EQ(fs::exists(dir + "resume_" + std::to_string(i + 1) + "_FAT.dat"), kept || !deleted) << round;
      }
      if (deleted) {
        // A fresh manager sees just what is on disk, so this shows that the shortened index was
        // written and not merely the list in memory changed.
        TResumeStorageManager reread;
        reread.readIndex(dir);
        EXPECT_EQ(devices(reread), c.kept) << "the index follows";
      }
    }
  }
}

TEST_F(ResumeStorage, SessionDiskIsFoundByItsSourceNameAndChecked) {
  TResumeStorageManager manager;
  std::vector<std::unique_ptr<PatternDisk>> disks;
  makeSessions(manager, sessions, {10, 10}, disks);
  // disk1 is present as a partition of another disk; disk2 is a whole disk.
  PatternDisk holder(1024 * 1024, "holder");
  // Has the source name of session 0 and the indicator 7 stored with it; another indicator would
  // make the answer 2 instead of 0.
  struct Named : TPartition {
    using TPartition::TPartition;
    std::string getSourceName() override { return "disk1"; }
    uint64_t getModificationIndicator() override { return 7; }
  };
  ASSERT_TRUE(holder.addPartition(std::make_unique<Named>("p1", &holder, 0, 127)));
  PatternDisk other(64 * 1024, "unrelated");
  TDisk* found = nullptr;
  // Answers 0 for a disk that is present and unchanged, 1 when the disk, the session or its file
  // is missing, and 2 for a changed disk, which is still handed back in found. Partitions of the
  // listed disks are searched as well.
  EXPECT_EQ(manager.findSessionDisk(0, {&other, &holder}, found), 0);
  EXPECT_EQ(found, holder.getPartition(0));
  EXPECT_EQ(manager.findSessionDisk(1, {&other, &holder}, found), 1) << "not present";
  EXPECT_EQ(found, nullptr);
  EXPECT_EQ(manager.findSessionDisk(1, {disks[1].get()}, found), 0);
  disks[1]->modification = 8;
  EXPECT_EQ(manager.findSessionDisk(1, {disks[1].get()}, found), 2) << "changed since";
  EXPECT_EQ(found, disks[1].get());
  fs::remove(sessions + "resume_2_FAT.dat");
  // The disk still counts as changed here, so the missing file is what decides: 1, not 2.
  EXPECT_EQ(manager.findSessionDisk(1, {disks[1].get()}, found), 1) << "its file is gone";
  EXPECT_EQ(manager.findSessionDisk(9, {disks[1].get()}, found), 1);

  // A changed disk is never resumed from its old session.
  TResumeFileNames names;
  TFileSystemSet kinds = FileSystemBit(fsFAT);
  EXPECT_TRUE(manager.getSessionFiles(sessions, disks[0].get(), names, kinds));
  EXPECT_EQ(names[fsFAT], sessions + "resume_1_FAT.dat");
  disks[0]->modification = 99;
  // kinds is both question and answer: two kinds go in, and none comes back for a changed disk.
  kinds = FileSystemBit(fsFAT) | FileSystemBit(fsNTFS);
  EXPECT_FALSE(manager.getSessionFiles(sessions, disks[0].get(), names, kinds));
  EXPECT_EQ(kinds, 0u);
  EXPECT_TRUE(log.has(TLogLevel::WARNING, "changed since its session resume_1_ was stored"));
}

TEST_F(ResumeStorage, OpeningStoresMakesTheSessionAndReadingKeepsItsOtherKinds) {
  // The process's manager: the stores report their creation to it.
  TResumeStorageManager& manager = getResumeStorageManager();
  PatternDisk disk(64 * 1024, "disk-x");
  TResumeStores stores;
  TFileSystemSet kinds = FileSystemBit(fsFAT) | FileSystemBit(fsNTFS);
  // The last argument is false for stores to be written and true for reading. For writing, the
  // session is made and the index written at once, before any data file exists.
  manager.openSessionStores(sessions, &disk, stores, kinds, false);
  EXPECT_EQ(kinds, FileSystemBit(fsFAT) | FileSystemBit(fsNTFS));
  ASSERT_NE(stores[fsFAT], nullptr);
  ASSERT_NE(stores[fsNTFS], nullptr);
  EXPECT_EQ(stores[fsFAT]->fileName(), sessions + "resume_1_FAT.dat");
  EXPECT_EQ(stores[fsNTFS]->sessionIndex(), 0);
  EXPECT_FALSE(stores[fsFAT]->IsOpen()) << "made, not opened";
  EXPECT_NE(readText(sessions + "index.ini").find("AvailableFileSystems=FAT, NTFS"), std::string::npos);

  // The store's creation records the kind of scan in the index.
  stores[fsFAT]->CreateStore(scanLostFiles, false);
  stores[fsFAT]->CloseStore();
  EXPECT_NE(readText(sessions + "index.ini").find("ScanType=scanLostFiles"), std::string::npos);

  // Only the FAT file exists: opening for reading drops NTFS from the answer,
  // and a reader asking for Raw alone does not make the session forget FAT.
  kinds = FileSystemBit(fsFAT) | FileSystemBit(fsNTFS);
  manager.openSessionStores(sessions, &disk, stores, kinds, true);
  EXPECT_EQ(kinds, FileSystemBit(fsFAT));
  // The pointer set by the first opening must be cleared, or a caller could read from a store
  // whose kind was dropped from kinds.
  EXPECT_EQ(stores[fsNTFS], nullptr);
  kinds = FileSystemBit(fsRaw);
  manager.openSessionStores(sessions, &disk, stores, kinds, true);
  EXPECT_EQ(kinds, 0u);
  EXPECT_EQ(manager.getSession(0)->AvailableFileSystems, FileSystemBit(fsFAT));
  EXPECT_EQ(manager.getSessionCount(), 1);

  // Reading the stores of a disk without a session makes none.
  PatternDisk stranger(64 * 1024, "stranger");
  kinds = FileSystemBit(fsFAT);
  manager.openSessionStores(sessions, &stranger, stores, kinds, true);
  EXPECT_EQ(kinds, 0u);
  EXPECT_EQ(manager.getSessionCount(), 1);

  // Without a folder nothing is made.
  kinds = FileSystemBit(fsFAT);
  manager.openSessionStores("", &disk, stores, kinds, false);
  EXPECT_EQ(kinds, 0u);
  EXPECT_EQ(stores[fsFAT], nullptr);
}

TEST_F(ResumeStorage, SessionSizesAndSessionsWithoutFiles) {
  TResumeStorageManager manager;
  std::vector<std::unique_ptr<PatternDisk>> disks;
  makeSessions(manager, sessions, {123, 456}, disks);
  // total is filled from the sizes of the files on disk; the two sizes differ so that mixed-up
  // sessions would show.
  manager.updateSessionSizes();
  EXPECT_EQ(manager.getSession(0)->total, 123);
  EXPECT_EQ(manager.getSession(1)->total, 456);
  // This was the session's one file, so the session goes and disk2 moves from position 1 to 0.
  fs::remove(sessions + "resume_1_FAT.dat");
  manager.dropSessionsWithoutFiles();
  ASSERT_EQ(manager.getSessionCount(), 1);
  EXPECT_EQ(manager.getSession(0)->DevicePath, "disk2");
}

}  // namespace
}  // namespace enginetest
