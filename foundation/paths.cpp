/*
 * Expands %name% variables in text and builds on that the per-kind data folders, next to the
 * search for resource files and the handling of a user behind sudo or pkexec. InitGlobalOSVars
 * gathers the values into one shared struct, ReplaceCmdLineVariablesUTF8 reads them, and
 * GetAllowedDataWritePath feeds it a kind's template and creates the folder that comes out. One
 * mutex guards the values, the templates and the executable override, and logging waits until it
 * is released. The temporary folder is made when its variable is first met in a text, and removed
 * on request or at exit by the process that made it.
 */
#include "foundation/paths.h"

#include <ftw.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <vector>

#include "foundation/language.h"
#include "foundation/logger.h"
#include "foundation/unicodestream.h"

namespace vantrel {

namespace {

// ---------------------------------------------------------------- process-wide state

struct PathVars {
  // Taken from the executable's name. It is also the last level of the per-user folders and the
  // start of the temporary folder's name.
  std::string appid;
  std::string date, time, datetime;
  std::string usertempdir, globalTempDir, userAppConfigDir, userAppDataDir, globalAppConfigDir;
  std::string binaryname, binarynameonly, binarypath;
  // An empty executiondir doubles as the sign that InitGlobalOSVars has not run yet;
  // GetAllowedDataWritePath tests it.
  std::string executionvol, executiondir, homedir, desktopdir, windir, systemroot, appPath;
  std::string locale;
  std::string processtempdir;  // made on first use
};

// Indexed by the enum's value, so the order must follow TDataWritePathType. For a program "scan"
// and home /home/u without XDG variables, dovoDatabase becomes /home/u/.local/share/scan/session/.
const char* const kBuiltInTemplates[DataWritePathTypeCount] = {
    "%userAppConfigDir%/",        // dovoUserConfig
    "%userAppDataDir%/",          // dovoLogging
    "%userAppDataDir%/",          // dovoSessionData
    "%homedir%/",                 // dovoSave
    "%userAppDataDir%/session/",  // dovoDatabase
    "%processtempdir%/",          // dovoTempData
};

// Guards all the variables below. It is not recursive, and GetExePath locks it, so neither
// GetExePath nor anything that calls it may run while it is held.
std::mutex gMutex;
PathVars gVars;
std::string gExeOverride;
std::array<std::string, DataWritePathTypeCount> gTemplates = [] {
  std::array<std::string, DataWritePathTypeCount> t;
  for (int i = 0; i < DataWritePathTypeCount; ++i) t[i] = kBuiltInTemplates[i];
  return t;
}();
// A forked child inherits this value but gets another pid from getpid, which is how
// RemoveProcessTempFolder tells the two apart.
pid_t gTempOwnerPid = 0;
// The folder can be removed and made again within one run, while the exit handler needs to be
// registered just once.
bool gAtExitRegistered = false;

// The size test keeps the root folder: "/tmp//" becomes "/tmp", but "/" stays "/".
std::string withoutTrailingSlash(std::string s) {
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// Empty stays empty, so an unknown folder does not turn into the root folder.
std::string withTrailingSlash(const std::string& s) {
  if (s.empty() || s.back() == '/') return s;
  return s + "/";
}

// "/usr/bin/scan" gives "/usr/bin", "/scan" gives "/" and "scan" gives "". Going up step by step
// therefore ends at "/" or "", the two values that stop the loop in createAndGive.
std::string folderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return "";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string fileNameOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// An absolute folder from the environment, or "" (XDG says relative values are to be ignored).
std::string absoluteEnv(const char* name) {
  const char* v = std::getenv(name);
  if (!v || v[0] != '/') return "";
  return withoutTrailingSlash(v);
}

std::string readExePath() {
  std::vector<char> buf(4096);
  // readlink writes no closing zero, so the string is built from the returned length.
  const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n <= 0) return "";
  return std::string(buf.data(), static_cast<size_t>(n));
}

// Accepts plain digits only, because strtoul by itself would also take leading blanks and a sign,
// and would wrap "-1" around to a huge number. UINT_MAX is refused too: as a uid or gid it is -1,
// which the chown calls read as "leave unchanged". When the result is false, id may still have
// been overwritten.
bool parseId(const char* text, unsigned long& id) {
  if (!text || !*text) return false;
  for (const char* p = text; *p; ++p)
    if (*p < '0' || *p > '9') return false;
  // strtoul reports an overflow through errno but does not clear it on success, so an old error
  // would look like a new one.
  errno = 0;
  id = std::strtoul(text, nullptr, 10);
  return errno == 0 && id < static_cast<unsigned long>(UINT_MAX);
}

// Either output may be null when the caller does not want it. The strings in pw point into buf, so
// the home folder is copied out before buf goes away.
bool passwdOf(uid_t uid, std::string* home, gid_t* gid) {
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* result = nullptr;
  // A uid without an entry is no error for getpwuid_r: it returns 0 and leaves result null, so
  // both have to be tested.
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &result) != 0 || !result) return false;
  if (home && result->pw_dir) *home = result->pw_dir;
  if (gid) *gid = result->pw_gid;
  return true;
}

// The invoking user's password entry comes before HOME, which under sudo may name root's home.
// With SUDO_UID=1000 and HOME=/root the result is the home of user 1000. The entry of the real uid
// is the last resort, and "" means that no home was found.
std::string homeFolder() {
  uid_t uid;
  gid_t gid;
  std::string home;
  if (GetInvokingUser(uid, gid) && passwdOf(uid, &home, nullptr) && !home.empty()) return withoutTrailingSlash(home);
  home = absoluteEnv("HOME");
  if (!home.empty()) return home;
  if (passwdOf(::getuid(), &home, nullptr) && !home.empty()) return withoutTrailingSlash(home);
  return "";
}

// The XDG base folder named by the environment, or its fallback under home.
// Run for another user (sudo, pkexec), the environment may still be root's, so
// only their home counts.
std::string xdgFolder(const char* variable, const char* fallbackUnderHome, const std::string& home) {
  uid_t uid;
  gid_t gid;
  if (!GetInvokingUser(uid, gid)) {
    const std::string v = absoluteEnv(variable);
    if (!v.empty()) return v;
  }
  // Also reached when the variable holds a relative path: XDG_DATA_HOME=data is passed over and
  // gives /home/u/.local/share.
  return home + "/" + fallbackUnderHome;
}

// ---------------------------------------------------------------- the temporary folder

// Goes on past an entry it cannot remove: the rest still goes.
int removeEntry(const char* path, const struct stat*, int, FTW*) {
  ::remove(path);
  // Any other value would make nftw end the walk.
  return 0;
}

void removeTempAtExit() { RemoveProcessTempFolder(); }

// Made with mkdtemp: a fresh folder only this user can enter, so nobody can
// plant a link or files in it ahead of us in a shared /tmp.
// Called under the lock: a failure is handed back for logging after it.
std::string makeProcessTempFolder(const std::string& userTemp, const std::string& appid, std::string& failure) {
  // mkdtemp needs the six X at the very end and overwrites them in place, so the string passed to
  // it holds the real path afterwards.
  const std::string name = (appid.empty() ? "vantrel" : appid) + "-XXXXXX";
  std::string tmpl = withTrailingSlash(userTemp.empty() ? "/tmp" : userTemp) + name;
  if (!::mkdtemp(tmpl.data())) {
    // This text stays set when the second try succeeds, so the log still tells that the preferred
    // folder was passed over.
    failure = Format("cannot create the temporary folder %s: %s", tmpl, std::string(std::strerror(errno)));
    // An unusable $TMPDIR: the system's own temporary folder is the second try.
    tmpl = "/tmp/" + name;
    if (!::mkdtemp(tmpl.data())) return "";
  }
  gTempOwnerPid = ::getpid();
  if (!gAtExitRegistered) {
    gAtExitRegistered = true;
    std::atexit(removeTempAtExit);
  }
  return tmpl;
}

// ---------------------------------------------------------------- expansion

struct VarRef {
  const char* name;
  // A pointer to member lets the table stay constant while the values in gVars change, and it can
  // be compared to recognise one variable under whatever name it was found.
  std::string PathVars::*value;
};

// The order of the variables as they are documented; a single pass over the
// text makes the order matter only for the log.
const VarRef kVariables[] = {
    {"%executionvol%", &PathVars::executionvol},
    {"%executiondir%", &PathVars::executiondir},
    {"%exevol%", &PathVars::executionvol},
    {"%exedir%", &PathVars::executiondir},
    {"%homedir%", &PathVars::homedir},
    {"%desktopdir%", &PathVars::desktopdir},
    {"%usertempdir%", &PathVars::usertempdir},
    {"%globalTempDir%", &PathVars::globalTempDir},
    {"%processtempdir%", &PathVars::processtempdir},
    {"%date%", &PathVars::date},
    {"%time%", &PathVars::time},
    {"%datetime%", &PathVars::datetime},
    {"%binaryname%", &PathVars::binaryname},
    {"%binarynameonly%", &PathVars::binarynameonly},
    {"%binarypath%", &PathVars::binarypath},
    {"%appid%", &PathVars::appid},
    {"%systemroot%", &PathVars::systemroot},
    {"%windir%", &PathVars::windir},
    {"%userAppConfigDir%", &PathVars::userAppConfigDir},
    {"%userAppDataDir%", &PathVars::userAppDataDir},
    {"%globalAppConfigDir%", &PathVars::globalAppConfigDir},
    {"%appPath%", &PathVars::appPath},
    {"%locale%", &PathVars::locale},
    {"%langcodeISO639%", &PathVars::locale},
};

// Notes the missing levels before creating them, since afterwards new and old folders look alike.
// If /home/u/.local/share exists and scan/session below it does not, the list holds
// .../scan/session and .../scan, and only these two can change owner.
void createAndGive(const std::string& folder, bool giveToUser) {
  // The parts that do not exist yet are the ones to hand over afterwards.
  std::vector<std::string> missing;
  for (std::string f = withoutTrailingSlash(folder); !f.empty() && f != "/" && !DirectoryExistsUNC(f);
       f = folderOf(f))
    missing.push_back(f);
  const bool ok = ForceDirectoriesUNC(folder);
  if (TLogger* l = GetLogger()) l->logFmt(TLogLevel::INFO, "GetAllowedDataWritePath: dir created. Result=%d", ok ? 1 : 0);
  if (!ok || !giveToUser) return;
  uid_t uid;
  gid_t gid;
  if (!GetInvokingUser(uid, gid)) return;
  // Only folders inside the invoking user's home become theirs.
  const std::string home = withTrailingSlash(homeFolder());
  for (const std::string& f : missing)
    if (home.size() > 1 && f.compare(0, home.size(), home) == 0) GiveToInvokingUser(f);
}

}  // namespace

// ---------------------------------------------------------------- kinds and templates

const char* DataWritePathTypeName(TDataWritePathType kind) {
  // In the order of the enum. The names are also the first part of the configuration keys, so
  // changing one changes the key its template is looked up under.
  static const char* const names[DataWritePathTypeCount] = {"dovoUserConfig", "dovoLogging",  "dovoSessionData",
                                                            "dovoSave",       "dovoDatabase", "dovoTempData"};
  const int i = static_cast<int>(kind);
  return (i >= 0 && i < DataWritePathTypeCount) ? names[i] : "unknown";
}

std::string DataWritePathTemplateKey(TDataWritePathType kind) {
  return std::string(DataWritePathTypeName(kind)) + "_Linux";
}

// Returns the unexpanded text as a copy, so the caller holds nothing of the shared array once the
// lock is gone. A kind outside the enum makes at() throw std::out_of_range.
std::string GetDataWritePathTemplate(TDataWritePathType kind) {
  std::lock_guard lock(gMutex);
  return gTemplates.at(static_cast<size_t>(kind));
}

// Takes effect at the next GetAllowedDataWritePath; folders created earlier stay where they are.
// An empty template makes that call return "" and create nothing.
void SetDataWritePathTemplate(TDataWritePathType kind, const std::string& pathTemplate) {
  std::lock_guard lock(gMutex);
  gTemplates.at(static_cast<size_t>(kind)) = pathTemplate;
}

void ResetDataWritePathTemplates() {
  std::lock_guard lock(gMutex);
  for (int i = 0; i < DataWritePathTypeCount; ++i) gTemplates[i] = kBuiltInTemplates[i];
}

// ---------------------------------------------------------------- variables

void InitGlobalOSVars(bool logIt) {
  // The work is done on a copy and published in one step at the end, so readers do not meet a
  // half-updated set. It also keeps the lock free for GetExePath, which takes it itself.
  PathVars v;
  {
    std::lock_guard lock(gMutex);
    v = gVars;
  }
  const std::string exe = GetExePath();
  // An exception ends only its own group and the later ones still run. Values that group had not
  // reached keep what the copy brought along.
  auto guarded = [logIt](const char* group, auto&& body) {
    try {
      body();
    } catch (const std::exception& e) {
      if (logIt)
        LogFmt(TLogLevel::ERROR, std::string("InitGlobalOSVars: ") + group + " - EXCEPTION occured %s at address: %p",
               std::string(e.what()), static_cast<const void*>(nullptr));
    }
  };
  // Must come before the folder group, which appends the appid to its paths.
  guarded("getAppID", [&] { v.appid = ExtractFileNameOnly(exe); });
  guarded("convert time strings", [&] {
    v.date.clear();
    v.time.clear();
    v.datetime.clear();
    // The clock is read here and not at expansion: %time% gives the moment of the last
    // InitGlobalOSVars call, however much later the text is expanded.
    const std::time_t now = std::time(nullptr);
    std::tm tmv{};
    localtime_r(&now, &tmv);
    // Date and time texts must be usable inside file names.
    char buf[64];
    std::strftime(buf, sizeof buf, "%Y-%m-%d", &tmv);
    v.date = MakeSafeFileName(buf, false);
    std::strftime(buf, sizeof buf, "%H:%M:%S", &tmv);
    v.time = MakeSafeFileName(buf, false);
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tmv);
    v.datetime = MakeSafeFileName(buf, false);
  });
  // Declared outside the groups because the folder group fills it and "set folders" uses it again
  // for %homedir%.
  std::string home;
  guarded("getTempDir", [&] {
    home = homeFolder();
    const std::string tmp = absoluteEnv("TMPDIR");
    v.usertempdir = tmp.empty() ? "/tmp" : tmp;
    v.globalTempDir = "/tmp";
    v.userAppConfigDir = xdgFolder("XDG_CONFIG_HOME", ".config", home) + "/" + v.appid;
    v.userAppDataDir = xdgFolder("XDG_DATA_HOME", ".local/share", home) + "/" + v.appid;
    v.globalAppConfigDir = "/etc/xdg/" + v.appid;
  });
  guarded("ExtractFileName", [&] {
    v.binaryname = fileNameOf(exe);
    v.binarynameonly = ExtractFileNameOnly(v.binaryname);
    v.binarypath = folderOf(exe);
  });
  guarded("set folders", [&] {
    // Linux has no drive letters, no Windows and no system folder: these stay
    // empty, so "%exevol%/x" names /x as "C:\x" would on the drive.
    v.executionvol.clear();
    v.windir.clear();
    v.systemroot.clear();
    v.homedir = home;
    v.desktopdir = withoutTrailingSlash(GetDesktopDir());
    v.executiondir = folderOf(exe);
    v.appPath = v.executiondir;
    // Without a language object the locale keeps its earlier value. A later change of language
    // shows in %locale% only after another call.
    if (TLanguage* lang = GetLanguage()) v.locale = lang->currentLocale();
  });
  {
    std::lock_guard lock(gMutex);
    // Read again rather than taken from the copy: another thread may have made the folder in the
    // meantime, and losing its path would leave it behind at exit.
    v.processtempdir = gVars.processtempdir;
    gVars = v;
  }
  if (!logIt) return;
  LogFmt(TLogLevel::INFO, "InitGlobalOSVars: appID=%s, dateStr=%s, timeStr=%s, dateTimeStr=%s", v.appid, v.date, v.time,
         v.datetime);
  LogFmt(TLogLevel::INFO, "userTempDir=%s, globalTempDir=%s", v.usertempdir, v.globalTempDir);
  LogFmt(TLogLevel::INFO, "binaryName=%s, binaryNameOnly=%s, binaryPath=%s", v.binaryname, v.binarynameonly,
         v.binarypath);
  LogFmt(TLogLevel::INFO, "homeDir=%s, desktopDir=%s", v.homedir, v.desktopdir);
  LogFmt(TLogLevel::INFO, "exeDir=%s, exeVol=%s", v.executiondir, v.executionvol);
  LogFmt(TLogLevel::INFO, "windir=%s, systemroot=%s", v.windir, v.systemroot);
  LogFmt(TLogLevel::INFO, "userAppConfigDir=%s, globalAppConfigDir=%s", v.userAppConfigDir, v.globalAppConfigDir);
  LogFmt(TLogLevel::INFO, "userAppDataDir=%s", v.userAppDataDir);
  LogFmt(TLogLevel::INFO, "appPath=%s", v.appPath);
  LogFmt(TLogLevel::INFO, "locale=%s", v.locale);
}

std::string SetPathDelimiters(const std::string& text, char delimiter) {
  std::string r = text;
  if (delimiter == '\\') {
    for (char& c : r)
      if (c == '/') c = '\\';
  } else if (delimiter == '/') {
    for (char& c : r)
      if (c == '\\') c = '/';
  }
  return r;
}

// Copies the text up to each "%", then either a variable's value or the "%" itself. With homedir
// /home/u and appid scan, "%homedir%/50%/%appid%" becomes "/home/u/50%/scan". If an exception cuts
// the work short, the part built so far is returned.
std::string ReplaceCmdLineVariablesUTF8(const std::string& text) {
  if (text.empty()) return "";
  std::string result;
  std::string tempFailure;
  try {
    const std::string t = SetPathDelimiters(text, '/');
    // Declared inside the try block, so it is released before either log call below, also when an
    // exception leaves the block.
    std::unique_lock lock(gMutex);
    size_t pos = 0;
    while (pos < t.size()) {
      const size_t pct = t.find('%', pos);
      if (pct == std::string::npos) {
        result.append(t, pos, std::string::npos);
        break;
      }
      result.append(t, pos, pct - pos);
      const VarRef* hit = nullptr;
      // The names include their closing "%", so "%datetime%" is not mistaken for "%date%". An
      // entry that is a prefix of another would have to come after it.
      for (const VarRef& var : kVariables)
        if (t.compare(pct, std::strlen(var.name), var.name) == 0) {
          hit = &var;
          break;
        }
      if (!hit) {
        // Only this one character is passed over, because the next "%" may open a real variable:
        // in "100%%appid%" the first stays and the second starts the match.
        result += '%';
        pos = pct + 1;
        continue;
      }
      // Made under the lock, so two threads cannot each make one. After a failure the value stays
      // empty, the variable expands to nothing, and the next use tries again.
      if (hit->value == &PathVars::processtempdir && gVars.processtempdir.empty())
        gVars.processtempdir = makeProcessTempFolder(gVars.usertempdir, gVars.appid, tempFailure);
      result += gVars.*(hit->value);
      pos = pct + std::strlen(hit->name);
    }
  } catch (const std::exception& e) {
    LogFmt(TLogLevel::ERROR, "ReplaceCmdLineVariablesUTF8: EXCEPTION occured %s at address: %p", std::string(e.what()),
           static_cast<const void*>(nullptr));
  }
  if (!tempFailure.empty()) LogText(TLogLevel::ERROR, tempFailure);
  return result;
}

// ---------------------------------------------------------------- data folders

std::string GetAllowedDataWritePath(TDataWritePathType kind) {
  std::string result;
  try {
    bool fresh;
    {
      std::lock_guard lock(gMutex);
      // Read in a block of its own, because InitGlobalOSVars locks the same mutex.
      fresh = gVars.executiondir.empty();
    }
    if (fresh) InitGlobalOSVars(false);
    // If no temporary folder can be made, "%processtempdir%/" comes out as "/", which the check
    // below turns into "".
    result = withTrailingSlash(ReplaceCmdLineVariablesUTF8(GetDataWritePathTemplate(kind)));
    if (TLogger* l = GetLogger())
      l->logFmt(TLogLevel::INFO, "GetAllowedDataWritePath: forType=%s, result=%s", DataWritePathTypeName(kind), result);
    // A template that expands to nothing must not turn the root folder into a data folder.
    if (result == "/") {
      LogFmt(TLogLevel::ERROR, "GetAllowedDataWritePath: %s expands to no folder", GetDataWritePathTemplate(kind));
      return "";
    }
    // Temporary data is not handed over: RemoveProcessTempFolder leaves a folder alone that the
    // effective user does not own.
    if (!result.empty() && !DirectoryExistsUNC(result)) createAndGive(result, kind != dovoTempData);
  } catch (const std::exception& e) {
    if (TLogger* l = GetLogger())
      l->logFmt(TLogLevel::ERROR, "GetAllowedDataWritePath: result=%s, EXCEPTION: %s at address: %p", result,
                std::string(e.what()), static_cast<const void*>(nullptr));
  }
  return result;
}

// ---------------------------------------------------------------- resources

std::string GetResourceFilePath(const std::string& name, const std::string& extension, const std::string& subFolder) {
  const std::string file = extension.empty() ? name : name + "." + extension;
  // "images/" becomes "images", while a lone slash survives the trimming and is then taken as no
  // subfolder.
  std::string sub = withoutTrailingSlash(SetPathDelimiters(subFolder, '/'));
  if (sub == "/") sub.clear();
  const std::string inSub = sub.empty() ? file : sub + "/" + file;

  // An executable "scan" gives SCAN_DEV_PATH. Only a to z are raised, whatever the locale; other
  // characters stay.
  std::string devVar = ExtractFileNameOnly(GetExePath());
  for (char& c : devVar)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  devVar += "_DEV_PATH";
  const char* dev = std::getenv(devVar.c_str());
  if (dev && *dev) {
    // A file missing here is no error, so the development folder may hold just some of the
    // resources and the rest come from the usual places.
    const std::string candidate = withTrailingSlash(dev) + inSub;
    if (FileExistsUNC(candidate)) return candidate;
  }
  const std::string beside = GetExeDir() + inSub;
  if (FileExistsUNC(beside)) return beside;
  // For /usr/bin/scan this gives /usr/share/vantrel/images/logo.png. The ".." is resolved in the
  // text alone, without looking at the disk or following links.
  const std::string shared =
      std::filesystem::path(GetExeDir() + "../share/vantrel/" + inSub).lexically_normal().string();
  if (FileExistsUNC(shared)) return shared;
  LogFmt(TLogLevel::ERROR, "Cannot find resource (%s, %s, %s) at: %s", name, extension, subFolder,
         beside + " " + shared + " ");
  return "";
}

std::string GetImageFilePath(const std::string& name) { return GetResourceFilePath(name, "png", "images"); }

std::string GetExePath() {
  {
    std::lock_guard lock(gMutex);
    if (!gExeOverride.empty()) return gExeOverride;
  }
  return readExePath();
}

std::string GetExeDir() { return withTrailingSlash(folderOf(GetExePath())); }

std::string GetHomeDir() { return withTrailingSlash(homeFolder()); }

// An unknown home gives "" even when XDG_DESKTOP_DIR is set. The fallback is not checked for
// existence.
std::string GetDesktopDir() {
  const std::string home = homeFolder();
  if (home.empty()) return "";
  uid_t uid;
  gid_t gid;
  if (!GetInvokingUser(uid, gid)) {
    const std::string d = absoluteEnv("XDG_DESKTOP_DIR");
    if (!d.empty()) return withTrailingSlash(d);
  }
  return home + "/Desktop/";
}

void SetExePath(const std::string& path) {
  // Only the override changes here; variables computed from the former path stay until
  // InitGlobalOSVars runs again.
  std::lock_guard lock(gMutex);
  gExeOverride = path;
}

// ---------------------------------------------------------------- the invoking user

bool GetInvokingUser(uid_t& uid, gid_t& gid) {
  // Only root acts for somebody else; for anybody else these variables are just text.
  if (::geteuid() != 0) return false;
  unsigned long id = 0;
  // SUDO_UID is asked before PKEXEC_UID. An id of 0 is skipped, since root acting for root is not
  // another user.
  if (parseId(std::getenv("SUDO_UID"), id) && id != 0) {
    uid = static_cast<uid_t>(id);
    // The group comes from SUDO_GID, else from the password entry. Failing both it is -1, with
    // which lchown changes the owner and leaves the group.
    unsigned long g = 0;
    if (parseId(std::getenv("SUDO_GID"), g))
      gid = static_cast<gid_t>(g);
    else if (!passwdOf(uid, nullptr, &gid))
      gid = static_cast<gid_t>(-1);
    return true;
  }
  if (parseId(std::getenv("PKEXEC_UID"), id) && id != 0) {
    uid = static_cast<uid_t>(id);
    if (!passwdOf(uid, nullptr, &gid)) gid = static_cast<gid_t>(-1);
    return true;
  }
  // uid and gid are untouched on false, so callers must test the result before using them.
  return false;
}

void GiveToInvokingUser(const std::string& path) {
  uid_t uid;
  gid_t gid;
  if (!GetInvokingUser(uid, gid)) return;
  if (::lchown(SysPath(path).c_str(), uid, gid) != 0)
    LogFmt(TLogLevel::WARNING, "cannot give %s to the invoking user %d: %s", path, static_cast<int64_t>(uid),
           std::string(std::strerror(errno)));
}

void RemoveProcessTempFolder() {
  std::string folder;
  {
    std::lock_guard lock(gMutex);
    // A forked child that exits must not take its parent's folder with it.
    if (gVars.processtempdir.empty() || gTempOwnerPid != ::getpid()) return;
    folder = gVars.processtempdir;
    // Cleared before the deletion, so the call at exit finds nothing left to do after an explicit
    // one, and a later use of the variable makes a new folder.
    gVars.processtempdir.clear();
  }
  struct stat st{};
  // lstat looks at the path itself, so a link put in the folder's place is left alone, as is a
  // folder with another owner.
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return;
  // Depth first, links removed as links, never into another file system.
  // Not DeleteDirTreeUNC: it leaves hidden entries (and so the folder) in
  // place, and everything in this folder is ours to remove.
  ::nftw(folder.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS | FTW_MOUNT);
}

}  // namespace vantrel
