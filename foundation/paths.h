// Path variables ("%homedir%", "%date%", ...), the per-user data folders the
// program writes to, and the lookup of the data files that lie beside it.
#pragma once

#include <sys/types.h>

#include <string>

namespace vantrel {

// The folders the program writes to. Each is a template of path variables
// that the default or setup configuration layer may replace (section "main",
// key: the kind's name followed by "_Linux").
enum TDataWritePathType {
  dovoUserConfig,
  dovoLogging,
  dovoSessionData,
  dovoSave,
  dovoDatabase,
  dovoTempData,
};
constexpr int DataWritePathTypeCount = 6;

// "dovoUserConfig", ... as the log lines print the kinds.
const char* DataWritePathTypeName(TDataWritePathType kind);
// The configuration key of a kind's template: "dovoLogging_Linux".
std::string DataWritePathTemplateKey(TDataWritePathType kind);
std::string GetDataWritePathTemplate(TDataWritePathType kind);
void SetDataWritePathTemplate(TDataWritePathType kind, const std::string& pathTemplate);
// Back to the built-in templates.
void ResetDataWritePathTemplates();

// Computes every path variable from the running process, its user and the
// environment. With logIt the values (and failures) are logged at INFO.
void InitGlobalOSVars(bool logIt);

// Turns every "\" into "/", then replaces each path variable (exact letter
// case); an empty text stays empty. A variable's value is never searched for
// further variables.
std::string ReplaceCmdLineVariablesUTF8(const std::string& text);

// With '\\' turns every "/" into "\", with '/' every "\" into "/"; any other
// delimiter leaves the text as it is.
std::string SetPathDelimiters(const std::string& text, char delimiter);

// The folder of a kind with a trailing "/", created (with its parents) when
// missing; a folder that cannot be created is returned all the same.
std::string GetAllowedDataWritePath(TDataWritePathType kind);

// The full path of an existing data file, or "" (and an ERROR line) when it is
// nowhere: first the folder named by the environment variable
// "<EXECUTABLE NAME>_DEV_PATH", then the program's folder, then
// "../share/vantrel" beside it. The file is name, "." and extension (no dot
// when extension is empty) inside subFolder (none when empty).
std::string GetResourceFilePath(const std::string& name, const std::string& extension, const std::string& subFolder);
std::string GetImageFilePath(const std::string& name);

// The executable (from /proc/self/exe), its folder with a trailing "/", the
// user's home and desktop folders with a trailing "/". Run through sudo or
// pkexec, home and desktop are those of the invoking user.
std::string GetExePath();
std::string GetExeDir();
std::string GetHomeDir();
std::string GetDesktopDir();
// Tests point the program elsewhere; an empty path goes back to /proc/self/exe.
// Call InitGlobalOSVars afterwards.
void SetExePath(const std::string& path);

// The user who started the program through sudo or pkexec (SUDO_UID,
// PKEXEC_UID), when it runs as root on their behalf. False otherwise.
bool GetInvokingUser(uid_t& uid, gid_t& gid);
// Makes the invoking user the owner of path (the link itself, not its
// target), so files and folders the program creates in their folders stay
// theirs. Does nothing when there is no invoking user.
void GiveToInvokingUser(const std::string& path);

// Deletes this process's temporary folder (the "%processtempdir%" variable)
// with everything in it, when it was made. Runs at exit by itself as well.
void RemoveProcessTempFolder();

}  // namespace vantrel
