// File access for everything the program itself creates, reads, lists, moves
// or deletes. Paths are UTF-8 with "/" separators; a leading "\\?\" is accepted
// and ignored. Paths longer than the system's PATH_MAX are walked one folder at
// a time, so deep trees of saved files stay reachable. A path holding a NUL
// byte is refused by every function (it would name a different file).
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/stream.h"

namespace vantrel {

// File modes as the streams take them: bits 0-1 access, bits 4-7 sharing, a
// non-zero high byte creates (an existing file is emptied). Linux has no
// mandatory sharing: the sharing bits are checked for valid values and
// otherwise ignored.
constexpr uint16_t fmOpenRead = 0x0000;
constexpr uint16_t fmOpenWrite = 0x0001;
constexpr uint16_t fmOpenReadWrite = 0x0002;
constexpr uint16_t fmShareExclusive = 0x0010;
constexpr uint16_t fmShareDenyWrite = 0x0020;
constexpr uint16_t fmShareDenyRead = 0x0030;
constexpr uint16_t fmShareDenyNone = 0x0040;
constexpr uint16_t fmCreate = 0xFF00;

// Attribute bits as the enumeration reports them. On Linux only three carry
// meaning: faDirectory, faReadOnly (no write bit in the mode) and faHidden
// (the name begins with "."); system and volume never occur.
constexpr int32_t faReadOnly = 0x01;
constexpr int32_t faHidden = 0x02;
constexpr int32_t faSysFile = 0x04;
constexpr int32_t faVolumeID = 0x08;
constexpr int32_t faDirectory = 0x10;
constexpr int32_t faArchive = 0x20;
constexpr int32_t faNormal = 0x80;
constexpr int32_t faAnyFile = 0x3F;

// A system file handle (a file descriptor); failure is INVALID_HANDLE_VALUE.
using THandle = int;
constexpr THandle INVALID_HANDLE_VALUE = -1;

// The enumeration's "no more entries" code.
constexpr int ERROR_NO_MORE_FILES = 18;

class EFOpenError : public EStreamError {
 public:
  using EStreamError::EStreamError;
};
class EFCreateError : public EStreamError {
 public:
  using EStreamError::EStreamError;
};
// An input/output failure with its code (3 for an empty folder name, else errno).
class EInOutError : public std::runtime_error {
 public:
  EInOutError(int errorCode, const std::string& message) : std::runtime_error(message), errorCode(errorCode) {}
  int errorCode;
};

class THandleStreamUNC : public TStream {
 public:
  explicit THandleStreamUNC(int fd) : fd_(fd) {}
  int64_t read(void* buffer, int64_t count) override;
  int64_t write(const void* buffer, int64_t count) override;
  int64_t seek(int64_t offset, TSeekOrigin origin) override;
  void setSize(int64_t newSize) override;
  int handle() const { return fd_; }
  // fsync; false when the system reports a failure.
  bool flush();

 protected:
  int fd_;
};

// All of count bytes to an open file, retrying short writes; the file stays open.
inline bool WriteWhole(int fd, const void* data, int64_t count) { return THandleStreamUNC(fd).write(data, count) == count; }

class TFileStreamUNC : public THandleStreamUNC {
 public:
  // Raises EFOpenError "Unable to open file \"%s\"" or, for mode fmCreate,
  // EFCreateError "Unable to create file \"%s\"".
  TFileStreamUNC(const std::string& fileName, uint16_t mode);
  ~TFileStreamUNC() override;
  const std::string& fileName() const { return fileName_; }

 private:
  std::string fileName_;
};

// The path as the system takes it: a leading "\\?\" removed.
std::string SysPath(const std::string& path);

// Handle-level open and create; INVALID_HANDLE_VALUE on failure, never an exception.
THandle FileOpenUNC(const std::string& path, uint16_t mode);
// Creates (or empties) the file for reading and writing, sharing exclusive.
THandle FileCreateUNC(const std::string& path);
// The same with the sharing of bits 4-7 of mode (values above 0x40 fail); rights are ignored.
THandle FileCreateUNC(const std::string& path, uint16_t mode, uint32_t rights);
// Read-write, bypassing the page cache where the file system allows it, else
// written through (O_SYNC). Buffers and sizes must then be sector-aligned.
THandle FileCreateUnbufferedUNC(const std::string& path);
void FileCloseUNC(THandle handle);

bool FileExistsUNC(const std::string& path);
bool DirectoryExistsUNC(const std::string& path);
// True when anything (file, folder, link) exists at the path.
bool PathExistsUNC(const std::string& path);
// Size of a file; 0 for a folder or a missing path.
int64_t FileSizeUNC(const std::string& path);
// Last-write time as Unix seconds (UTC); 0 for a missing path or a time before 1970.
int64_t FileDateUNC(const std::string& path);
// The fa* bits of the path; raises EInOutError when it does not exist.
int32_t FileGetAttrUNC(const std::string& path);
// Bytes of the file system holding the path: total, and free to the caller.
// Both 0 (and false) on failure.
bool GetDiskFreeSpaceUNC(const std::string& path, int64_t& total, int64_t& free);
// Mount points of block devices, "/" first.
std::vector<std::string> GetLogicalDriveRoots();

bool DeleteFileUNC(const std::string& path);
// Never replaces: fails when newPath exists.
bool RenameFileUNC(const std::string& oldPath, const std::string& newPath);
// One level.
bool CreateDirUNC(const std::string& path);
// The folder must be empty.
bool RemoveDirUNC(const std::string& path);
// Deletes the folder and everything in it. Symbolic links are removed, never
// followed; folders of another file system (mount points) are not entered;
// "/" and the home folder are refused. Hidden entries (leading ".") are left
// in place and make the result false, as does any failure.
bool DeleteDirTreeUNC(const std::string& folder);
// Creates the folder and every missing parent; true when it exists afterwards.
// Raises EInOutError (code 3) "Cannot create empty directory" for an empty name.
bool ForceDirectoriesUNC(const std::string& folder);
// The folders of the path that are not there yet, outermost first: those
// ForceDirectoriesUNC makes (to be given to the invoking user once made).
std::vector<std::string> MissingDirectoriesUNC(const std::string& folder);
// Applies faReadOnly as the write bits of the mode (all cleared, or the
// owner's set); other bits are ignored. 0 or the errno.
int FileSetAttrUNC(const std::string& path, int32_t attributes);
// Sets the stream's size to its position.
void TruncateAtPosition(TStream& stream);

// One folder enumeration. Path is a folder followed by a name or a pattern
// with "*" and "?" ("*.*" matches every name). The entries "." and ".." are
// never reported. The record owns its open folder: it closes it when it goes
// and can be moved, not copied.
struct TSearchRecUNC {
  TSearchRecUNC() = default;
  TSearchRecUNC(const TSearchRecUNC&) = delete;
  TSearchRecUNC& operator=(const TSearchRecUNC&) = delete;
  TSearchRecUNC(TSearchRecUNC&& other) noexcept;
  TSearchRecUNC& operator=(TSearchRecUNC&& other) noexcept;
  ~TSearchRecUNC();

  // Last-write time as DOS date (high 16 bits) and time (low 16 bits) of local time; 0 outside 1980..2107.
  int32_t Time = 0;
  int64_t Size = 0;
  int32_t Attr = 0;
  std::string Name;
  int32_t ExcludeAttr = 0;
  // The open folder; null when none.
  void* FindHandle = nullptr;
  // The status of the current entry (of the link itself for a dangling link).
  struct stat FindData {};
  // Private to the enumeration.
  std::string folder_;
  std::string pattern_;
  bool single_ = false;
};
// 0 with the first entry whose attributes hold no ExcludeAttr bit (ExcludeAttr
// = the hidden, system, volume and directory bits attr does not ask for); else
// an errno or ERROR_NO_MORE_FILES. Call FindCloseUNC afterwards in every case.
int FindFirstUNC(const std::string& path, int32_t attr, TSearchRecUNC& searchRec);
int FindNextUNC(TSearchRecUNC& searchRec);
void FindCloseUNC(TSearchRecUNC& searchRec);

// Time stamps and attributes of saved files. Times are FILETIME values (100 ns
// since 1601); 0 leaves that time unchanged. Linux cannot set a creation time:
// it is skipped with a DEBUG line. False when the file cannot be changed; an
// unexpected failure raises std::runtime_error "<function> - Exception".
bool SetFileDateWIN(const std::string& path, int64_t creationTime, int64_t accessTime, int64_t writeTime);
// The same with Unix seconds, and the nanoseconds of the modification and
// access times where the file system keeps them (a value of 1e9 or more
// counts as 0).
bool SetFileDateUnix(const std::string& path, int64_t modified, int64_t created, int64_t accessed,
                     uint32_t modifiedNanoseconds = 0, uint32_t accessedNanoseconds = 0);
// For readers whose times are unsigned 32-bit seconds with 0 for "no time"
// (FAT, exFAT, HFS): a time of 0 leaves the saved file's as the save made
// it, where the Unix-seconds form would date it 1970-01-01.
bool SetFileDateKnownUnix(const std::string& path, uint32_t modified, uint32_t accessed);
// Only faReadOnly has an effect (the write bits of the mode).
bool SetFileAttrWIN(const std::string& path, int32_t attributes);
// Read-only when the owner-write bit 0x80 of mode is clear; no other bit of a
// foreign mode is applied (no set-id bits from a medium).
bool SetFileACLUnix(const std::string& path, uint32_t mode);

// "/", ":", "?", "\", "*", "<", ">", "|", '"', NUL and blank become "_", "(" and
// ")" become "[" and "]"; with dotNames "." and ".." become "_dot_" and "_dotdot_".
std::string MakeSafeFileName(const std::string& name, bool dotNames);
// Replaces path with <path without extension><n><extension> for the first n
// from 0 at which nothing exists; true when one was found.
bool MakeUniqueFileName(std::string& path);
std::string RemoveFileExt(const std::string& path);
std::string ExtractFileNameOnly(const std::string& path);
// Replaces folders after the first "/" with "..." until the path fits maximum;
// unchanged when no cut makes it fit.
std::string ShortenPath(const std::string& path, int maximum);
// For labels: one line break near character 50, cut to 97 characters and "..." above 100.
std::string SplitLongPath(const std::string& path);
std::string QuoteStr(const std::string& text);
// Code page 850 bytes to UTF-8 (bytes below 128 unchanged).
std::string Cp850ToAnsi(const std::string& text);

}  // namespace vantrel
