#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <dirent.h>

#include <random>

#include "foundation/config.h"
#include "foundation/encini.h"
#include "foundation/paths.h"
#include "testsupport.h"

using namespace vantrel;
using namespace vantrel::testing;

namespace {

class ConfigFiles : public ProgramFolders {
 protected:
  void writeDefault(const std::string& text) { writeFile(app + "/vantrel.ini", scramble(text)); }
  void writeSetup(const std::string& text) { writeFile(app + "/setup.ini", text); }
  void writeUser(const std::string& text) {
    ::mkdir((root + "/cfg/vantrel").c_str(), 0700);
    writeFile(userConfigFile(), scramble(text));
  }
  std::unique_ptr<TConfig> create() {
    std::string error;
    auto c = TConfig::createFromFiles(&error);
    EXPECT_TRUE(c) << error << "\n" << log.dump();
    return c;
  }
  std::vector<std::string> folderEntries(const std::string& folder) {
    std::vector<std::string> names;
    if (DIR* d = ::opendir(folder.c_str())) {
      while (dirent* e = ::readdir(d))
        if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
      ::closedir(d);
    }
    return names;
  }
};

// ------------------------------------------------------------------ layers

TEST_F(ConfigFiles, LaterLayerWinsKeyByKey) {
  writeDefault("[main]\r\nonlyDefault=d\r\nboth=d\r\nall=d\r\nemptyInUser=1\r\n[Other]\r\nX=dx\r\n");
  writeSetup("[MAIN]\nboth=s\nall=s\nsetupOnly=s\n");
  writeUser("[main]\r\nall=u\r\nemptyInUser=\r\n");
  auto c = create();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->defaultFileName(), app + "/vantrel.ini");
  EXPECT_EQ(c->setupFileName(), app + "/setup.ini");
  EXPECT_EQ(c->userFileName(), userConfigFile());

  struct Case {
    const char* section;
    const char* key;
    const char* def;
    const char* want;
  } cases[] = {
      {"main", "onlyDefault", "-", "d"},
      {"main", "both", "-", "s"},
      {"main", "all", "-", "u"},
      {"main", "setupOnly", "-", "s"},
      {"main", "missing", "fallback", "fallback"},
      // An empty value is a value: it overrides for readValue.
      {"main", "emptyInUser", "-", ""},
      // Sections and keys without regard to letter case.
      {"MAIN", "ALL", "-", "u"},
      {"other", "x", "-", "dx"},
  };
  for (const Case& k : cases)
    EXPECT_EQ(c->readValue(k.section, k.key, k.def), k.want) << k.section << "/" << k.key;
  // readInt64 skips a layer without a usable number: the default layer's 1 stands.
  EXPECT_EQ(c->readInt64("main", "emptyInUser", 0), 1);
}

TEST(ConfigValues, Int64DecimalAndHex) {
  struct Case {
    const char* text;
    int64_t want;
  } cases[] = {
      {"0x1F", 31}, {"0X1f", 31}, {"0x", -1}, {"1F", -1},     {"42", 42},  {"-7", -7},
      {"", -1},     {"abc", -1},  {"0x-1", -1}, {"0x 1", -1}, {"12 ", -1}, {"99999999999999999999", -1},
  };
  TConfig c;
  for (const Case& k : cases) {
    c.writeValue("main", "n", std::string(k.text));
    EXPECT_EQ(c.readInt64("main", "n", -1), k.want) << "\"" << k.text << "\"";
  }
}

TEST(ConfigValues, BooleansInAnyCaseAndBadOnesGiveTheDefault) {
  struct Case {
    const char* text;
    int want;  // 1 true, 0 false, -1 the default (and a WARNING)
  } cases[] = {
      {"true", 1}, {"TRUE", 1},  {"True", 1}, {"tRuE", 1}, {"false", 0}, {"FALSE", 0}, {"False", 0},
      {"1", 1},    {"-3", 1},    {"0", 0},    {"yes", -1}, {"No", -1},   {"", -1},     {"truely", -1},
  };
  for (const Case& k : cases) {
    for (bool def : {false, true}) {
      LogCapture log;
      TConfig c;
      c.writeValue("main", "b", std::string(k.text));
      const bool want = k.want == -1 ? def : k.want == 1;
      EXPECT_EQ(c.readBool("main", "b", def), want) << "\"" << k.text << "\" default " << def;
      EXPECT_EQ(log.has(TLogLevel::WARNING, "is no boolean"), k.want == -1) << "\"" << k.text << "\"";
    }
  }
  TConfig c;
  c.writeValue("main", "v", std::string("TRUE"));
  EXPECT_EQ(c.readValue("main", "v", ""), "true");
  c.writeValue("main", "v", std::string("No"));
  EXPECT_EQ(c.readValue("main", "v", ""), "No");
  // Inside a longer text the letters stay: a folder name is case-sensitive.
  for (const std::string& stored : {std::string("It is True"), std::string("/mnt/TrueNAS/FALSE_starts")}) {
    c.writeValue("main", "v", stored);
    EXPECT_EQ(c.readValue("main", "v", ""), stored);
  }
}

// ------------------------------------------------------------------ the user file

TEST_F(ConfigFiles, UserFileRoundTripIsScrambledAndLeavesNoTail) {
  writeDefault("[main]\r\nkeep=d\r\n");
  auto c = create();
  ASSERT_TRUE(c);
  EXPECT_TRUE(log.has(TLogLevel::ERROR, "cannot read user config file => will create new userconfig file " +
                                            userConfigFile()));
  ASSERT_TRUE(FileExistsUNC(userConfigFile()));

  const std::string longText(500, 'L');
  c->writeValue("Paths", "last", longText);
  c->writeInt64("main", "count", 0x1F);
  c->writeValue("main", "flag", true);
  const std::string longFile = readFile(userConfigFile());
  EXPECT_EQ(longFile.find("[Paths]"), std::string::npos) << "plain text on disk";
  EXPECT_EQ(longFile.find("LLLL"), std::string::npos) << "plain text on disk";

  // Read back by a new configuration.
  auto again = create();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->readValue("paths", "LAST", ""), longText);
  EXPECT_EQ(again->readInt64("main", "count", 0), 31);
  EXPECT_TRUE(again->readBool("main", "flag", false));
  EXPECT_EQ(again->readValue("main", "keep", ""), "d");

  // A shorter rewrite: the file is exactly the new content, nothing of the old one after it.
  again->writeValue("Paths", "last", std::string("s"));
  const std::string shortFile = readFile(userConfigFile());
  EXPECT_LT(shortFile.size(), longFile.size());
  EXPECT_EQ(unscramble(shortFile), "[Paths]\r\nlast=s\r\n\r\n[main]\r\ncount=31\r\nflag=true\r\n");
  // No temporary file stays behind.
  EXPECT_EQ(folderEntries(root + "/cfg/vantrel"), std::vector<std::string>{"vantrel.ini"});
}

TEST_F(ConfigFiles, ValueWithLineBreaksCannotPlantKeys) {
  writeDefault("[main]\r\n");
  auto c = create();
  ASSERT_TRUE(c);
  c->writeValue("main", "name", std::string("x\r\n[main]\r\nenableUserCfgFile=false"));
  auto again = create();
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->readBool("main", "enableUserCfgFile", true));
}

TEST_F(ConfigFiles, FailedSaveIsLoggedAndKeepsTheOldFile) {
  writeDefault("[main]\r\n");
  writeUser("[main]\r\nold=1\r\n");
  auto c = create();
  ASSERT_TRUE(c);
  const std::string before = readFile(userConfigFile());

  // A file-size limit makes the write of the temporary file fail, also for root.
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  auto oldHandler = signal(SIGXFSZ, SIG_IGN);
  rlimit tight = old;
  tight.rlim_cur = 64;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &tight), 0);
  c->writeValue("main", "big", std::string(4000, 'x'));
  setrlimit(RLIMIT_FSIZE, &old);
  signal(SIGXFSZ, oldHandler);

  EXPECT_TRUE(log.has(TLogLevel::ERROR, "TEncryptedIniFile.writeBack: saving " + userConfigFile() + " failed"))
      << log.dump();
  EXPECT_EQ(readFile(userConfigFile()), before);
  EXPECT_EQ(folderEntries(root + "/cfg/vantrel"), std::vector<std::string>{"vantrel.ini"});
  // The value still holds for this run.
  EXPECT_EQ(c->readValue("main", "big", "").size(), 4000u);

  // A folder that went away: logged, no crash.
  log.clear();
  removeTree(root + "/cfg/vantrel");
  c->writeValue("main", "x", std::string("1"));
  EXPECT_TRUE(log.has(TLogLevel::ERROR, "TEncryptedIniFile.writeBack: saving")) << log.dump();
}

TEST_F(ConfigFiles, UserFileSwitchedOffStaysInMemory) {
  struct Case {
    const char* defaults;
    bool userFileExists;
    const char* line;
  } cases[] = {
      {"[main]\r\nenableUserCfgFile=false\r\n", false, "cannot read user config file => will create new userconfig file"},
      {"[main]\r\nenableUserCfgDiskWrite=false\r\n", false, "disk write is disabled => will create in-memory userconfig"},
      // An existing file is read, but with disk writes off it is never rewritten.
      {"[main]\r\nenableUserCfgDiskWrite=false\r\n", true, "reading user config file: "},
  };
  for (const Case& k : cases) {
    removeTree(root + "/cfg/vantrel");
    log.clear();
    writeDefault(k.defaults);
    if (k.userFileExists) writeUser("[main]\r\nold=1\r\n");
    const std::string before = k.userFileExists ? readFile(userConfigFile()) : "";
    auto c = create();
    ASSERT_TRUE(c);
    EXPECT_TRUE(log.has(k.userFileExists ? TLogLevel::INFO : TLogLevel::ERROR, k.line)) << k.defaults << log.dump();
    c->writeValue("main", "changed", std::string("v"));
    EXPECT_EQ(c->readValue("main", "changed", ""), "v");
    if (k.userFileExists) {
      EXPECT_EQ(c->readValue("main", "old", ""), "1");
      EXPECT_EQ(readFile(userConfigFile()), before);
    } else {
      EXPECT_FALSE(FileExistsUNC(userConfigFile())) << k.defaults;
    }
  }
}

// A user file kept elsewhere (with the user's other dotfiles) and linked in:
// saving writes through the link, which stays a link.
TEST_F(ConfigFiles, SymlinkedUserFileIsSavedWhereItPoints) {
  writeDefault("[main]\r\n");
  ::mkdir((root + "/dotfiles").c_str(), 0700);
  const std::string kept = root + "/dotfiles/vantrel.ini";
  writeFile(kept, scramble("[main]\r\nold=1\r\n"));
  ::mkdir((root + "/cfg/vantrel").c_str(), 0700);
  ASSERT_EQ(::symlink(kept.c_str(), userConfigFile().c_str()), 0);
  auto c = create();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->readValue("main", "old", ""), "1");
  c->writeValue("main", "new", std::string("2"));

  struct stat st{};
  ASSERT_EQ(::lstat(userConfigFile().c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link was replaced by a file";
  EXPECT_EQ(unscramble(readFile(kept)), "[main]\r\nold=1\r\nnew=2\r\n");
  EXPECT_EQ(folderEntries(root + "/dotfiles"), std::vector<std::string>{"vantrel.ini"});
  auto again = create();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->readValue("main", "new", ""), "2");
  EXPECT_EQ(again->readValue("main", "old", ""), "1");
}

// ------------------------------------------------------------------ start-up failures and bad files

TEST_F(ConfigFiles, MissingDefaultFileIsAFailureTheCallerReports) {
  std::string error;
  EXPECT_FALSE(TConfig::createFromFiles(&error));
  EXPECT_NE(error.find("vantrel.ini"), std::string::npos) << error;
  EXPECT_TRUE(log.has(TLogLevel::ERROR, "cannot read default config file => stopping! " + app + "/vantrel.ini"));

  log.clear();
  EXPECT_FALSE(InitConfig(&error));
  EXPECT_TRUE(log.has(TLogLevel::INFO, "initializing config"));
  EXPECT_EQ(GetConfig(), nullptr);
  EXPECT_EQ(ConfigReadValue("main", "x", "def"), "def");
}

TEST_F(ConfigFiles, InitAndFreeInstallTheProcessWideConfig) {
  writeDefault("[appname]\r\nshort=Vantrel\r\n");
  ASSERT_TRUE(InitConfig());
  ASSERT_NE(GetConfig(), nullptr);
  EXPECT_EQ(ConfigReadValue("appname", "short", ""), "Vantrel");
  FreeConfig();
  EXPECT_TRUE(log.has(TLogLevel::INFO, "freeing config"));
  EXPECT_EQ(GetConfig(), nullptr);
}

TEST_F(ConfigFiles, UserFileOfRandomBytesGivesDefaults) {
  writeDefault("[main]\r\nfromDefault=d\r\n");
  std::mt19937 rng(4711);
  std::string junk(8192, '\0');
  for (char& ch : junk) ch = static_cast<char>(rng());
  ::mkdir((root + "/cfg/vantrel").c_str(), 0700);
  writeFile(userConfigFile(), junk);
  auto c = create();
  ASSERT_TRUE(c);
  EXPECT_TRUE(log.has(TLogLevel::WARNING, "are no ini text and were skipped")) << log.dump();
  EXPECT_EQ(c->readValue("main", "fromDefault", ""), "d");
  EXPECT_EQ(c->readInt64("main", "number", 7), 7);
  EXPECT_TRUE(c->readBool("main", "flag", true));
  // The next save replaces the junk with a valid file.
  c->writeValue("main", "fresh", std::string("1"));
  auto again = create();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->readValue("main", "fresh", ""), "1");
}

TEST_F(ConfigFiles, UnreadableFilesAreLoggedAndLeaveDefaults) {
  writeDefault("[main]\r\nfromDefault=d\r\n");
  // A folder where the user file should be cannot be read or created, also by root.
  ::mkdir((root + "/cfg/vantrel").c_str(), 0700);
  ::mkdir(userConfigFile().c_str(), 0700);
  auto c = create();
  ASSERT_TRUE(c);
  EXPECT_TRUE(log.has(TLogLevel::ERROR, "TEncryptedIniFile: cannot read " + userConfigFile())) << log.dump();
  EXPECT_TRUE(c->userFileName() == userConfigFile());
  c->writeValue("main", "x", std::string("1"));  // memory-only now: no crash, no file
  EXPECT_EQ(c->readValue("main", "x", ""), "1");
  EXPECT_EQ(c->readValue("main", "fromDefault", ""), "d");

  // Read directly, a folder and a missing file give empty memory-only inis.
  for (const std::string& path : {userConfigFile(), root + "/nothing/here.ini"}) {
    log.clear();
    TEncryptedIniFile ini(path, ConfigKeyOffset, ConfigKeyMask, fmOpenRead);
    EXPECT_TRUE(ini.fileName().empty());
    EXPECT_EQ(ini.readString("main", "x", "def"), "def");
    EXPECT_TRUE(log.has(TLogLevel::ERROR, "TEncryptedIniFile: cannot read " + path)) << log.dump();
  }
  if (geteuid() != 0) {
    writeFile(root + "/locked.ini", "[main]\nx=1\n");
    ::chmod((root + "/locked.ini").c_str(), 0);
    log.clear();
    TEncryptedIniFile ini(root + "/locked.ini", 0, 0, fmOpenRead);
    EXPECT_TRUE(log.has(TLogLevel::ERROR, "TEncryptedIniFile: cannot read")) << log.dump();
  }
}

// ------------------------------------------------------------------ data-folder templates

TEST_F(ConfigFiles, DefaultAndSetupLayersMoveDataFolders) {
  writeDefault("[main]\r\ndovoSave_Linux=%homedir%/fromDefault/\r\n");
  writeSetup("[main]\ndovoLogging_Linux=%homedir%\\logs\\%appid%\n");
  // The user layer is read after the templates: it cannot move them.
  writeUser("[main]\r\ndovoDatabase_Linux=%homedir%/fromUser/\r\n");
  auto c = create();
  ASSERT_TRUE(c);
  EXPECT_EQ(GetAllowedDataWritePath(dovoLogging), home + "/logs/vantrel/");
  EXPECT_TRUE(DirectoryExistsUNC(home + "/logs/vantrel"));
  EXPECT_EQ(GetAllowedDataWritePath(dovoSave), home + "/fromDefault/");
  EXPECT_EQ(GetAllowedDataWritePath(dovoDatabase), root + "/data/vantrel/session/");
}

// ------------------------------------------------------------------ the scrambled stream

TEST(CryptedFileStream, ScramblesEveryByteAndLeavesTheCallersBuffer) {
  const std::string folder = makeTempFolder();
  const std::string path = folder + "/s.bin";
  std::string all(256, '\0');
  for (int i = 0; i < 256; ++i) all[i] = static_cast<char>(i);
  const std::string copy = all;
  {
    TCryptedFileStream out(path, 0x12, 0x34, fmCreate);
    out.writeString(all);
  }
  EXPECT_EQ(all, copy);
  const std::string stored = readFile(path);
  ASSERT_EQ(stored.size(), 256u);
  for (int p = 0; p < 256; ++p) ASSERT_EQ(static_cast<uint8_t>(stored[p]), 0x34 ^ ((p + 0x12) & 0xFF)) << p;
  TCryptedFileStream in(path, 0x12, 0x34, fmOpenRead);
  std::string back(256, '\0');
  in.readBuffer(back.data(), 256);
  EXPECT_EQ(back, all);
  // Keys 0 and 0 store the bytes as they are: the setup layer is plain text.
  {
    TCryptedFileStream plain(path, 0, 0, fmCreate);
    plain.writeString("[main]\r\n");
  }
  EXPECT_EQ(readFile(path), "[main]\r\n");
  removeTree(folder);
}

TEST(EncryptedIniFile, TextRules) {
  TEncryptedIniFile ini;
  const int junk = ini.setText(
      "\xEF\xBB\xBF[first]\n"
      "; comment\n"
      "# comment\n"
      "  key one = value with = sign  \r\n"
      "dup=first\n"
      "dup=second\n"
      "no equals sign\n"
      "=no name\n"
      "[ Second ]\r"
      "k=\n"
      "[broken\n");
  EXPECT_EQ(junk, 3);
  EXPECT_EQ(ini.readString("FIRST", "KEY ONE", ""), "value with = sign");
  EXPECT_EQ(ini.readString("first", "dup", ""), "first");
  EXPECT_TRUE(ini.valueExists("second", "k"));
  EXPECT_EQ(ini.readString("second", "k", "def"), "");
  EXPECT_EQ(ini.text(), "[first]\r\nkey one=value with = sign\r\ndup=first\r\n\r\n[Second]\r\nk=\r\n");
}

}  // namespace
