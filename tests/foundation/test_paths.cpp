/*
 * Checks how path templates and resource names turn into real folders and files, using real
 * directories, environment variables and log messages. Tests built on the fixture set up variables
 * or files, call InitGlobalOSVars where changed variables have to be read again, then compare the
 * returned path with what exists on disk. ScopedEnv objects hold a variable for one scope, so
 * their position decides which calls see it. The last tests cover running for another user, which
 * needs root, and finding the executable without the fixture.
 */
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>


#include "foundation/paths.h"
#include "foundation/unicodestream.h"
#include "testsupport.h"

using namespace vantrel;
using namespace vantrel::testing;

namespace {

// TEST_F takes its suite name from a class, so this empty subclass lets the tests be called Paths
// while using everything from ProgramFolders.
class Paths : public ProgramFolders {};

// "d" in the pattern is any digit, every other character itself.
bool looksLike(const std::string& text, const std::string& pattern) {
  // Equal lengths are required first, which keeps pattern[i] in range below and makes an extra or
  // missing character a mismatch.
  if (text.size() != pattern.size()) return false;
  // The cast matters because isdigit is undefined for negative values, which a plain char can hold
  // for non-ASCII bytes. With "dd_dd_dd", "09_05_07" passes and "9_05_07" already fails on length.
  for (size_t i = 0; i < text.size(); ++i)
    if (pattern[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(text[i])) : text[i] != pattern[i]) return false;
  return true;
}

TEST_F(Paths, VariablesExpand) {
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {"", ""},
      {"%homedir%/x", home + "/x"},
      {"%executiondir%", app},
      {"%exedir%|%appPath%|%binarypath%", app + "|" + app + "|" + app},
      {"%appid%|%binaryname%|%binarynameonly%", "vantrel|vantrel|vantrel"},
      {"%usertempdir%", root + "/tmp"},
      {"%globalTempDir%", "/tmp"},
      {"%userAppConfigDir%", root + "/cfg/vantrel"},
      {"%userAppDataDir%", root + "/data/vantrel"},
      {"%desktopdir%", home + "/Desktop"},
      // Linux has no drive, Windows or system folder.
      {"%exevol%%executionvol%%windir%%systemroot%/x", "/x"},
      // Backslashes become separators before the values go in.
      {"%homedir%\\a\\b", home + "/a/b"},
      // Exact letter case only; unknown and unfinished names stay.
      {"%HOMEDIR%", "%HOMEDIR%"},
      {"%Homedir%/%unknown%/100%/%homedir", "%Homedir%/%unknown%/100%/%homedir"},
  };
  for (const Case& k : cases) EXPECT_EQ(ReplaceCmdLineVariablesUTF8(k.text), k.want) << k.text;

  // Dates are safe in file names, and "%datetime%" is not eaten by "%date%".
  const std::string date = ReplaceCmdLineVariablesUTF8("%date%");
  const std::string time = ReplaceCmdLineVariablesUTF8("%time%");
  // Only the shape is compared, so the result does not depend on the clock moving between calls.
  EXPECT_TRUE(looksLike(date, "dddd-dd-dd")) << date;
  EXPECT_TRUE(looksLike(time, "dd_dd_dd")) << time;
  EXPECT_TRUE(looksLike(ReplaceCmdLineVariablesUTF8("%datetime%"), "dddd-dd-dd_dd_dd_dd"));
}

TEST_F(Paths, ValuesAreNotExpandedAgain) {
  // The folder name itself contains a variable. A second expansion pass would turn it into root +
  // "/vantrel" and the comparison below would fail.
  const std::string odd = root + "/%appid%";
  ::mkdir(odd.c_str(), 0700);
  ScopedEnv h("HOME", odd.c_str());
  // HOME has just changed, so the folder variables are read again before expanding. Only the
  // %appid% written in the template becomes "vantrel"; the one that came in with the home path
  // stays literal.
  InitGlobalOSVars(false);
  EXPECT_EQ(ReplaceCmdLineVariablesUTF8("%homedir%/%appid%"), odd + "/vantrel");
}

TEST_F(Paths, XdgFoldersAndTheirFallbacks) {
  {
    ScopedEnv c("XDG_CONFIG_HOME", nullptr);
    // The XDG specification allows only absolute paths, so a relative value has to fall back to
    // the default just like a missing one.
    ScopedEnv d("XDG_DATA_HOME", "relative/ignored");
    InitGlobalOSVars(false);
    EXPECT_EQ(ReplaceCmdLineVariablesUTF8("%userAppConfigDir%"), home + "/.config/vantrel");
    EXPECT_EQ(ReplaceCmdLineVariablesUTF8("%userAppDataDir%"), home + "/.local/share/vantrel");
  }
  // The two overrides ended with the block above; reading the variables again brings back the
  // folders under root that the table expects.
  InitGlobalOSVars(false);
  struct Case {
    TDataWritePathType kind;
    std::string want;
  } cases[] = {
      {dovoUserConfig, root + "/cfg/vantrel/"},     {dovoLogging, root + "/data/vantrel/"},
      {dovoSessionData, root + "/data/vantrel/"},   {dovoSave, home + "/"},
      {dovoDatabase, root + "/data/vantrel/session/"},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(GetAllowedDataWritePath(k.kind), k.want) << DataWritePathTypeName(k.kind);
    // Asking for a path also creates it, including nested levels such as session/ below the data
    // folder.
    EXPECT_TRUE(DirectoryExistsUNC(k.want)) << k.want;
    EXPECT_TRUE(log.has(TLogLevel::INFO, std::string("GetAllowedDataWritePath: forType=") +
                                             DataWritePathTypeName(k.kind) + ", result=" + k.want));
  }
  // Checked once after the loop and not for each kind, since dovoLogging and dovoSessionData share
  // a folder that only the first of them has to create.
  EXPECT_TRUE(log.has(TLogLevel::INFO, "GetAllowedDataWritePath: dir created. Result=1"));
  EXPECT_EQ(DataWritePathTemplateKey(dovoLogging), "dovoLogging_Linux");
}

TEST_F(Paths, UncreatableFolderIsReturnedAllTheSame) {
  writeFile(root + "/file", "x");
  // A regular file stands where a parent folder is needed, so creation fails even for root, which
  // a permission-based setup would not ensure.
  SetDataWritePathTemplate(dovoSessionData, root + "/file/below/");
  EXPECT_EQ(GetAllowedDataWritePath(dovoSessionData), root + "/file/below/");
  EXPECT_TRUE(log.has(TLogLevel::INFO, "GetAllowedDataWritePath: dir created. Result=0"));
}

TEST_F(Paths, TempFolderIsPrivatePerProcessAndRemovedWithoutFollowingLinks) {
  const std::string t = GetAllowedDataWritePath(dovoTempData);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. The
  // rest of the name is left open.
  ASSERT_EQ(t.rfind(root + "/tmp/vantrel-", 0), 0u) << t;
  EXPECT_EQ(GetAllowedDataWritePath(dovoTempData), t) << "one folder per process";
  struct stat st{};
  ASSERT_EQ(::stat(t.c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permissions: access for the owner and nobody
  // else.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Something outside that a link inside points at must survive the removal.
  writeFile(root + "/outside.txt", "keep me");
  ::mkdir((t + "sub").c_str(), 0700);
  writeFile(t + "sub/file", "x");
  ASSERT_EQ(::symlink((root + "/outside.txt").c_str(), (t + "sub/link").c_str()), 0);
  // This link leads to root, which also holds the app folder. A removal that descended through it
  // would delete app, which the last check looks for.
  ASSERT_EQ(::symlink(root.c_str(), (t + "rootlink").c_str()), 0);
  RemoveProcessTempFolder();
  EXPECT_FALSE(DirectoryExistsUNC(t));
  EXPECT_EQ(readFile(root + "/outside.txt"), "keep me");
  EXPECT_TRUE(DirectoryExistsUNC(root + "/app"));
}

TEST_F(Paths, NoRootFolderFromEmptyVariables) {
  // With %windir% empty the template shrinks to "/". The expected answer is an empty string plus
  // an error, so nothing gets written to the file system root.
  SetDataWritePathTemplate(dovoSave, "%windir%/");
  EXPECT_EQ(GetAllowedDataWritePath(dovoSave), "");
  EXPECT_TRUE(log.has(TLogLevel::ERROR, "GetAllowedDataWritePath: %windir%/ expands to no folder")) << log.dump();

  // An unusable $TMPDIR: logged, and the temporary folder goes to /tmp.
  writeFile(root + "/notafolder", "x");
  ScopedEnv t("TMPDIR", (root + "/notafolder").c_str());
  InitGlobalOSVars(false);
  const std::string temp = GetAllowedDataWritePath(dovoTempData);
  EXPECT_EQ(temp.rfind("/tmp/vantrel-", 0), 0u) << temp;
  EXPECT_TRUE(DirectoryExistsUNC(temp));
  EXPECT_TRUE(log.has(TLogLevel::ERROR, "cannot create the temporary folder " + root + "/notafolder/vantrel-"));
  // This folder lies in /tmp, outside root, so the test removes it itself.
  RemoveProcessTempFolder();
  EXPECT_FALSE(DirectoryExistsUNC(temp));
}

// ------------------------------------------------------------------ resource lookup

TEST_F(Paths, ResourceLookupOrder) {
  const std::string dev = root + "/dev";
  const std::string share = root + "/share/vantrel";
  // mkdir makes one level at a time, so each parent is listed before its children.
  for (const std::string& f : {dev, dev + "/lang", app + "/lang", root + "/share", share, share + "/lang", share + "/a",
                               share + "/a/b", app + "/images"})
    ::mkdir(f.c_str(), 0700);
  // de.lif exists in both the developer and the program folder with different paths expected, so
  // the first table row proves precedence and not mere presence.
  writeFile(dev + "/lang/de.lif", "dev");
  writeFile(app + "/lang/de.lif", "app");
  writeFile(app + "/lang/fr.lif", "app");
  writeFile(share + "/lang/it.lif", "share");
  writeFile(share + "/a/b/deep", "share");
  writeFile(app + "/noext", "app");
  writeFile(app + "/images/mainicon.png", "png");

  ScopedEnv d("VANTREL_DEV_PATH", dev.c_str());
  struct Case {
    const char* name;
    const char* ext;
    const char* sub;
    std::string want;
  } cases[] = {
      {"de", "lif", "lang", dev + "/lang/de.lif"},    // the developer folder first
      {"fr", "lif", "lang", app + "/lang/fr.lif"},    // then the program's folder
      {"fr", "lif", "lang/", app + "/lang/fr.lif"},   // a trailing separator is one
      {"it", "lif", "lang", share + "/lang/it.lif"},  // then ../share/vantrel
      {"deep", "", "a\\b", share + "/a/b/deep"},      // backslashes separate
      {"noext", "", "", app + "/noext"},              // no extension, no sub-folder
      {"xx", "lif", "lang", ""},
  };
  for (const Case& k : cases) EXPECT_EQ(GetResourceFilePath(k.name, k.ext, k.sub), k.want) << k.name;
  // The expected message lists each tried path followed by a space, and starts with the program's
  // folder even though a developer folder is set.
  EXPECT_TRUE(log.has(TLogLevel::ERROR, "Cannot find resource (xx, lif, lang) at: " + app + "/lang/xx.lif " + share +
                                            "/lang/xx.lif "))
      << log.dump();
  EXPECT_EQ(GetImageFilePath("mainicon"), app + "/images/mainicon.png");

  // The variable is named after the executable, in capitals.
  SetExePath(app + "/my-Tool.bin");
  // For "my-Tool.bin" the extension is dropped, the letters are capitalised and the hyphen is
  // kept, giving MY-TOOL_DEV_PATH.
  ScopedEnv other("MY-TOOL_DEV_PATH", dev.c_str());
  EXPECT_EQ(GetResourceFilePath("de", "lif", "lang"), dev + "/lang/de.lif");
  // An empty value counts as no developer folder, so the lookup moves on to the program's folder.
  ScopedEnv empty("MY-TOOL_DEV_PATH", "");
  EXPECT_EQ(GetResourceFilePath("de", "lif", "lang"), app + "/lang/de.lif");
}

TEST_F(Paths, DelimiterHelper) {
  EXPECT_EQ(SetPathDelimiters("a/b\\c", '\\'), "a\\b\\c");
  EXPECT_EQ(SetPathDelimiters("a/b\\c", '/'), "a/b/c");
  // A delimiter other than the two slashes leaves the text untouched.
  EXPECT_EQ(SetPathDelimiters("a/b\\c", ':'), "a/b\\c");
}

// ------------------------------------------------------------------ run for another user

TEST_F(Paths, SudoFoldersFollowTheInvokingUser) {
  if (geteuid() != 0) GTEST_SKIP() << "acting for another user needs root (CI runs as root)";
  uid_t uid;
  gid_t gid;
  {
    ScopedEnv s("SUDO_UID", "0");
    EXPECT_FALSE(GetInvokingUser(uid, gid)) << "root through sudo is still root";
  }
  {
    ScopedEnv s("SUDO_UID", "12x");
    // Trailing characters make the whole value invalid; it must not be read as 12.
    EXPECT_FALSE(GetInvokingUser(uid, gid));
  }

  // A uid without a passwd entry keeps $HOME; its folders become its own.
  const uid_t nobodyKnows = 54321;
  ScopedEnv s("SUDO_UID", "54321");
  ScopedEnv g("SUDO_GID", "54322");
  ASSERT_TRUE(GetInvokingUser(uid, gid));
  EXPECT_EQ(uid, nobodyKnows);
  EXPECT_EQ(gid, 54322u);
  // The home and configuration folders are worked out again now that an invoking user is set.
  InitGlobalOSVars(false);
  // The environment's XDG folders may be root's: only the user's home counts.
  EXPECT_EQ(GetAllowedDataWritePath(dovoUserConfig), home + "/.config/vantrel/");
  struct stat st{};
  // Both levels are created by the call above, so both must change owner; handing over just the
  // last one would leave .config belonging to root.
  for (const std::string& f : {home + "/.config", home + "/.config/vantrel"}) {
    ASSERT_EQ(::stat(f.c_str(), &st), 0) << f;
    EXPECT_EQ(st.st_uid, nobodyKnows) << f;
    EXPECT_EQ(st.st_gid, 54322u) << f;
  }
  ASSERT_EQ(::stat(home.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u) << "an existing folder is left as it was";
  // The temporary folder is the process's own.
  ASSERT_EQ(::stat(GetAllowedDataWritePath(dovoTempData).c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);

  writeFile(root + "/saved", "x");
  // The file was written as root, and ownership passes to the user only through this explicit
  // call.
  GiveToInvokingUser(root + "/saved");
  ASSERT_EQ(::stat((root + "/saved").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, nobodyKnows);

  // pkexec names only the uid; a known user's home comes from the passwd database.
  passwd* pw = getpwnam("nobody");
  if (pw) {
    // SUDO_UID is still set from earlier in the test, so it is taken away to leave PKEXEC_UID as
    // the one source of the user.
    ScopedEnv s2("SUDO_UID", nullptr);
    ScopedEnv p("PKEXEC_UID", std::to_string(pw->pw_uid).c_str());
    // Copied before GetHomeDir runs, because getpwnam returns shared storage that a later passwd
    // lookup may overwrite.
    std::string want = pw->pw_dir;
    // GetHomeDir ends its result with a separator, so "/nonexistent" is expected as
    // "/nonexistent/" while "/" stays as it is.
    if (!want.empty() && want.back() != '/') want += '/';
    EXPECT_EQ(GetHomeDir(), want);
  }
}

TEST(PathsPlain, ProgramFolderFromProc) {
  // Clearing the path makes GetExePath find the running program itself. The next check therefore
  // depends on the test binary having tests_foundation in its path.
  SetExePath("");
  const std::string exe = GetExePath();
  EXPECT_NE(exe.find("tests_foundation"), std::string::npos) << exe;
  // The + 1 keeps the final slash, so "/x/tests_foundation" gives "/x/".
  EXPECT_EQ(GetExeDir(), exe.substr(0, exe.rfind('/') + 1));
}

}  // namespace
