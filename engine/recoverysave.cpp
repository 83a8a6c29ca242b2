#include "engine/recoverysave.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/xattr.h>
#include <locale.h>
#include <unistd.h>
#include <wctype.h>

#include <algorithm>
#include <limits>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>
#include <utility>

#include "engine/imagefileruns.h"
#include "engine/recovery.h"
#include "engine/volumes.h"
#include "foundation/openfilescope.h"
#include "foundation/paths.h"
#include "foundation/unicodestream.h"
#include "foundation/utf8.h"

namespace vantrel {

namespace {

constexpr int64_t MB = 1048576;
// Data moves through the working buffer in steps of this size: a copy that
// stays in the processor's caches between the read and the write is much
// faster than one through the whole 4 MiB buffer.
constexpr int64_t kSaveStep = 1048576;
// A run the kernel copies (copy_file_range) goes in steps of this size, so
// that progress and a cancel still come through.
constexpr int64_t kKernelCopyStep = kDataRunLimit;
const char* const kIncompleteSuffix = ".incomplete";

// The engine whose save runs on this thread: its lock guards the tree while a
// folder is filled or its children are read (views expand folders too).
thread_local TRecovery* tlsSaveEngine = nullptr;

std::unique_lock<std::recursive_mutex> treeLock() {
  if (tlsSaveEngine) return tlsSaveEngine->lockTree();
  return {};
}

struct TSaveEngineScope {
  explicit TSaveEngineScope(TRecovery* engine) : previous(tlsSaveEngine) { tlsSaveEngine = engine; }
  ~TSaveEngineScope() { tlsSaveEngine = previous; }
  TRecovery* previous;
};

// The user the files of the save running on this thread are given to (root
// acting for a sudo or pkexec user), looked up once per save.
struct TSaveOwner {
  bool give = false;
  uid_t uid = 0;
  gid_t gid = 0;
  // Whether a file could not be given away yet: a destination that keeps no
  // owners (FAT or exFAT mounted by root) refuses every file alike, and one
  // warning of a save says so.
  bool refused = false;
};
thread_local TSaveOwner* tlsSaveOwner = nullptr;

struct TSaveOwnerScope {
  TSaveOwnerScope() : previous(tlsSaveOwner) {
    owner.give = GetInvokingUser(owner.uid, owner.gid);
    tlsSaveOwner = &owner;
  }
  ~TSaveOwnerScope() { tlsSaveOwner = previous; }
  TSaveOwner owner;
  TSaveOwner* previous;
};

// The permission bits a file made new in a folder that keeps the mode it is
// asked for gets (0666 less the umask), for the save running on this thread:
// -1 until the first such file is made, whose bits tell it. The umask is the
// process's (umask() would set it, for a moment, for every thread); a save
// takes it once, so every file of one save is made alike.
thread_local int tlsSaveNewFileMode = -1;

struct TSaveNewFileModeScope {
  TSaveNewFileModeScope() : previous(tlsSaveNewFileMode) { tlsSaveNewFileMode = -1; }
  ~TSaveNewFileModeScope() { tlsSaveNewFileMode = previous; }
  int previous;
};

constexpr mode_t kNewFileMode = 0666;

// Whether a file made in the folder gets exactly the mode asked for less the
// umask: on file systems that keep the mode they are given, and where no
// default ACL of the folder decides it instead. Others (FAT, NTFS, network
// and FUSE file systems) may give any mode.
bool folderKeepsCreationMode(int folder) {
  struct statfs fs {};
  if (::fstatfs(folder, &fs) != 0) return false;
  switch (static_cast<unsigned long>(fs.f_type)) {
    case EXT4_SUPER_MAGIC:  // ext2, ext3 and ext4 share it
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case TMPFS_MAGIC:
    case F2FS_SUPER_MAGIC:
      break;
    default:
      return false;
  }
  if (::fgetxattr(folder, "system.posix_acl_default", nullptr, 0) >= 0) return false;
  return errno == ENODATA || errno == EOPNOTSUPP;
}

// The folder whose files the save is making, held open while they are made:
// each file is made relative to it, without the whole path being walked again
// for every file. Per thread; folders nest (the innermost holds).
struct TSaveFolder {
  const std::string* path = nullptr;  // with a trailing "/"
  int fd = -1;
  // Whether a file made new in it gets the mode asked for less the umask
  // (then tlsSaveNewFileMode tells the bits once a first file has shown them).
  bool keepsMode = false;
};
thread_local const TSaveFolder* tlsSaveFolder = nullptr;
// Folders held open at once on this thread: deeper ones are not held, so that
// a deep tree never uses up the descriptors its files need.
thread_local int tlsSaveFoldersHeld = 0;
constexpr int kMaxSaveFoldersHeld = 32;

class TSaveFolderScope {
 public:
  // folder: with a trailing "/"; it must outlive the scope. A folder that
  // does not open (a path too long for one call, no read permission) leaves
  // its files to be made by their whole paths.
  // madeInHeld: the name of the folder when the save has just made it in
  // the one held above it, so it lies on that folder's file system and has
  // the default ACL that one has, if any: a new file's mode is known exactly
  // when it is known there. It is opened by that name, relative to the
  // folder above, without its whole path being walked again.
  explicit TSaveFolderScope(const std::string& folder, const char* madeInHeld = nullptr)
      : previous_(tlsSaveFolder) {
    folder_.path = &folder;
    tlsSaveFolder = &folder_;
    if (tlsSaveFoldersHeld >= kMaxSaveFoldersHeld) return;
    const bool inHeld = madeInHeld && previous_ && previous_->fd >= 0;
    do {
      folder_.fd = inHeld ? ::openat(previous_->fd, madeInHeld, O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                          : ::open(SysPath(folder).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (folder_.fd < 0 && errno == EINTR);
    if (folder_.fd < 0) return;
    ++tlsSaveFoldersHeld;
    folder_.keepsMode = inHeld ? previous_->keepsMode : folderKeepsCreationMode(folder_.fd);
  }
  // The folder's descriptor; -1 when it is not held.
  int fd() const { return folder_.fd; }
  ~TSaveFolderScope() {
    tlsSaveFolder = previous_;
    if (folder_.fd < 0) return;
    ::close(folder_.fd);
    --tlsSaveFoldersHeld;
  }
  TSaveFolderScope(const TSaveFolderScope&) = delete;
  TSaveFolderScope& operator=(const TSaveFolderScope&) = delete;

 private:
  TSaveFolder folder_;
  const TSaveFolder* previous_;
};

// GiveToInvokingUser with the user looked up once per save: for a file the
// save just made and holds open (fd), or a folder it made (fd < 0).
void giveToInvokingUser(const std::string& path, THandle fd = -1) {
  if (!tlsSaveOwner) {
    GiveToInvokingUser(path);
    return;
  }
  if (!tlsSaveOwner->give) return;
  const int given = fd >= 0 ? ::fchown(fd, tlsSaveOwner->uid, tlsSaveOwner->gid)
                            : ::lchown(SysPath(path).c_str(), tlsSaveOwner->uid, tlsSaveOwner->gid);
  if (given == 0) return;
  const int error = errno;
  if (!std::exchange(tlsSaveOwner->refused, true))
    LogFmt(TLogLevel::WARNING,
           "cannot give %s to the invoking user %d: %s (files after it that cannot be given either are not "
           "warned of again)",
           path, static_cast<int64_t>(tlsSaveOwner->uid), std::string(std::strerror(error)));
  else
    LogFmt(TLogLevel::DEBUG, "cannot give %s to the invoking user %d: %s", path,
           static_cast<int64_t>(tlsSaveOwner->uid), std::string(std::strerror(error)));
}

// ForceDirectoriesUNC, with every folder it made on the way given to the
// invoking user, not only the deepest: a destination or a new destination's
// folder several levels below the nearest folder that is there.
bool forceFoldersForUser(const std::string& folder) {
  const std::vector<std::string> missing = MissingDirectoriesUNC(folder);
  const bool made = ForceDirectoriesUNC(folder);
  for (const std::string& level : missing)
    if (DirectoryExistsUNC(level)) giveToInvokingUser(level);
  return made;
}

// The name of path relative to the folder the save holds open when path
// names an entry right in it; nullptr otherwise (or when the folder is not
// held).
const char* nameInHeldFolder(const std::string& path) {
  const TSaveFolder* folder = tlsSaveFolder;
  if (!folder || folder->fd < 0) return nullptr;
  const size_t prefix = folder->path->size();
  if (path.size() <= prefix || path.compare(0, prefix, *folder->path) != 0 ||
      path.find('/', prefix) != std::string::npos)
    return nullptr;
  return path.c_str() + prefix;
}

// Makes a new folder right in the folder held open with one call; false
// (nothing made) when path is no entry of it, the name is taken or the
// call fails otherwise: the caller then takes the whole path, which finds
// what is there and reports why it cannot be made.
// error: the call's errno when it failed; 0 when it was not made.
bool makeFolderInHeld(const std::string& path, int& error) {
  error = 0;
  const char* name = nameInHeldFolder(path);
  if (!name) return false;
  int made;
  do {
    made = ::mkdirat(tlsSaveFolder->fd, name, 0777);
  } while (made != 0 && errno == EINTR);
  if (made != 0) error = errno;
  return made == 0;
}

void fillChildren(TVolumeItem& item) {
  auto lock = treeLock();
  if (item.children.count() == 0) item.addChildren(0);
}

int64_t childCount(TVolumeItem& item) {
  auto lock = treeLock();
  return item.children.count();
}

TVolumeItem* childAt(TVolumeItem& item, int64_t index) {
  auto lock = treeLock();
  return item.getChild(index, true);
}

// Whether a folder is one that the walk is already inside: the same item id
// on the same volume. Items without an id (0) are never taken for another.
bool leadsBack(const TGeneralParams& params, TVolumeItem& folder) {
  const int64_t id = folder.getID();
  if (id <= 0 || !folder.volume) return false;
  for (const auto& [volume, above] : params.folderPath)
    if (volume == folder.volume && above == id) return true;
  return false;
}

// The folder is on the walk's path while the scope lasts.
class TFolderOnPath {
 public:
  TFolderOnPath(TGeneralParams& params, TVolumeItem& folder) : params_(params) {
    params_.folderPath.emplace_back(folder.volume, folder.getID());
  }
  ~TFolderOnPath() { params_.folderPath.pop_back(); }
  TFolderOnPath(const TFolderOnPath&) = delete;
  TFolderOnPath& operator=(const TFolderOnPath&) = delete;

 private:
  TGeneralParams& params_;
};

// Logs and counts a folder that is not entered because it leads back.
void skipLeadingBack(TVolumeItem& folder, TGeneralParams& params, const std::string& path) {
  folder.logFmt(TLogLevel::WARNING, "folder %s leads back to a folder above it: not entered", path);
  ++params.foldersLeadingBack;
}

// Whether an entry of a folder is only shown there: the folder does not own
// its entries (the search results list items that stay in their own folders)
// and the item is reached by this walk anyway, as one of the items it was
// started on or below one of them. Saving the root with search results present
// would otherwise write every hit twice.
bool shownHereOnly(const TGeneralParams& params, const TVolumeItem& folder, const TVolumeItem& entry) {
  if (folder.children.ownsItems || params.listedItems.empty()) return false;
  for (const TVolumeItem* above = &entry; above && above != &folder; above = above->parent)
    if (std::find(params.listedItems.begin(), params.listedItems.end(), above) != params.listedItems.end())
      return true;
  return false;
}

// Whether a folder met in a walk only shows items the walk reaches in their
// own folders anyway (an empty list of search results too): it is left out
// instead of being made as a copy of them.
bool onlyShowsItemsReachedElsewhere(const TGeneralParams& params, TVolumeItem& folder) {
  auto lock = treeLock();
  if (!folder.isContainer() || folder.children.ownsItems || params.listedItems.empty()) return false;
  for (uint32_t i = 0; i < folder.children.count(); ++i) {
    const TVolumeItem* entry = folder.children.get(i);
    if (entry && !shownHereOnly(params, folder, *entry)) return false;
  }
  return true;
}

// An entry of a folder in a walk that the walk saves (or counts) elsewhere:
// a search hit, or the list of search results that holds only such hits.
bool savedElsewhere(const TGeneralParams& params, TVolumeItem& folder, TVolumeItem& entry) {
  {
    auto lock = treeLock();
    if (shownHereOnly(params, folder, entry)) return true;
  }
  return onlyShowsItemsReachedElsewhere(params, entry);
}

// The items a list walk starts on, which entries that folders only show are
// checked against.
void noteListedItems(const TVolumeItemList& items, TGeneralParams& params) {
  params.listedItems.clear();
  for (uint32_t i = 0; i < items.count(); ++i)
    if (items.get(i)) params.listedItems.push_back(items.get(i));
}

std::string withTrailingSlash(const std::string& folder) {
  if (folder.empty() || folder.back() == '/') return folder;
  return folder + "/";
}

// The parent of a folder path with a trailing "/" ("a/b/c/" -> "a/b/"); empty when it has none.
std::string parentFolder(const std::string& folder) {
  std::string path = folder;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::string fileNameOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string folderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

bool isSymlink(const std::string& path) {
  struct stat st {};
  return ::lstat(SysPath(path).c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// All of count bytes, retrying short writes; the number written.
int64_t writeAll(int fd, const uint8_t* data, int64_t count, int& error) {
  int64_t done = 0;
  while (done < count) {
    const ssize_t n = ::write(fd, data + done, static_cast<size_t>(count - done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = n < 0 ? errno : ENOSPC;
      break;
    }
    done += n;
  }
  return done;
}

// The target made for reading and writing only when nothing, a link
// included, has its name yet; INVALID_HANDLE_VALUE (errno set) otherwise.
// A file of the folder held open is made relative to it; mode is then the
// new file's permission bits when the folder knows them (else -1): the
// first file of a save made in such a folder is asked for them, and every
// later one gets the same. Paths too long for one call take the ordinary
// way (ChooseSaveTarget and FileCreateUNC).
THandle createNew(const std::string& path, int& mode) {
  constexpr int kFlags = O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY;
  const char* name = nameInHeldFolder(path);
  int fd;
  do {
    fd = name ? ::openat(tlsSaveFolder->fd, name, kFlags, kNewFileMode)
              : ::open(SysPath(path).c_str(), kFlags, kNewFileMode);
  } while (fd < 0 && errno == EINTR);
  mode = -1;
  if (fd < 0 || !name || !tlsSaveFolder->keepsMode) return fd;
  if (tlsSaveNewFileMode < 0) {
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) tlsSaveNewFileMode = static_cast<int>(st.st_mode & 07777);
  }
  mode = tlsSaveNewFileMode;
  return fd;
}

// A file made new at path for reading and writing (nothing there replaced,
// no link followed); INVALID_HANDLE_VALUE (errno set) otherwise.
THandle openNewFile(const std::string& path) {
  int fd;
  do {
    fd = ::open(SysPath(path).c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, kNewFileMode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Adds a size a volume claims to a running total: a damaged file may claim
// up to the largest 64-bit size, and the total stops there instead of wrapping.
void addSaturated(int64_t& total, int64_t size) {
  if (size <= 0) return;
  total = size > std::numeric_limits<int64_t>::max() - total ? std::numeric_limits<int64_t>::max() : total + size;
}

struct TKernelCopy {
  enum { copied, notPossible, writeFailed } outcome = notPossible;
  int64_t bytes = 0;
};

// One step of the item's data from offset copied by the kernel from the file
// that holds it into fd (copy_file_range: no trip through this process, and
// a reflink where the file system shares extents). notPossible when the item
// has no such run or the kernel does not copy between these two files (other
// file systems on old kernels, special files); the caller reads instead.
// writeFailed (error set) when the destination is full.
TKernelCopy copyRun(TVolumeItem& item, int fd, int64_t offset, int64_t remaining, int& error) {
  TKernelCopy result;
  int source = -1;
  int64_t sourceOffset = 0, run = 0;
  if (!item.getDataRun(offset, source, sourceOffset, run) || source < 0 || run <= 0) return result;
  const int64_t want = std::min({run, remaining, kKernelCopyStep});
  loff_t in = sourceOffset;
  ssize_t n;
  do {
    n = ::copy_file_range(source, &in, fd, nullptr, static_cast<size_t>(want), 0);
  } while (n < 0 && errno == EINTR);
  if (n > 0) {
    result.outcome = TKernelCopy::copied;
    result.bytes = n;
  } else if (n < 0 && (errno == ENOSPC || errno == EDQUOT)) {
    error = errno;
    result.outcome = TKernelCopy::writeFailed;
  }
  return result;
}

// Free bytes where the folder is, or where it will be made.
bool freeSpaceOf(const std::string& folder, int64_t& total, int64_t& free) {
  std::string path = folder;
  for (int i = 0; i < 4096 && !path.empty(); ++i) {
    if (GetDiskFreeSpaceUNC(path, total, free)) return true;
    const std::string parent = parentFolder(path);
    if (parent == path) break;
    path = parent;
  }
  total = free = 0;
  return false;
}

// Whether a file the reader wrote beside the item in its PostSave (a named
// stream, a resource fork) through SaveSideFile was not made or not written
// whole: the item is then not saved whole either, whether or not the reader
// says so. Per thread; cleared before each PostSave.
thread_local bool tlsSideFileFailed = false;
// The files written beside the item whose PostSave runs on this thread (its
// named streams): two names of them may come out alike once made safe or
// cut to the longest name ("x?y" and "x*y", two long names alike in their
// first bytes), and the later one must not replace the earlier. Per thread;
// cleared with tlsSideFileFailed before each PostSave.
thread_local std::set<std::string> tlsSideFilePaths;

// Clears what the files written beside an item tell, before its PostSave.
void beginSideFiles() {
  tlsSideFileFailed = false;
  tlsSideFilePaths.clear();
}

// Asks the user's cancel unless the save is cancelled already (a cancel,
// once given, stands); whether it is.
bool askCancel(TVolumeItem& item, TGeneralParams& params) {
  if (!params.cancelled && params.onCheckCancel) params.cancelled = params.onCheckCancel(&item, params);
  return params.cancelled;
}

void progressStep(TVolumeItem& item, TGeneralParams& params) {
  const bool cancelled = askCancel(item, params);
  if (params.onProgress) params.onProgress(&item, params);
  // A progress report answers for the user's cancel button only: a cancel
  // the save decided on (an answer to a question) stands.
  if (cancelled) params.cancelled = true;
}

// The name a file not written whole is kept under: its own with
// ".incomplete" added, numbered when taken; empty when none is free.
std::string incompleteNameFor(const std::string& path) {
  std::string target =
      folderOf(path) + ShortenFileName(fileNameOf(path), kSaveMaxNameLength - std::strlen(kIncompleteSuffix) - 10) +
      kIncompleteSuffix;
  if (PathExistsUNC(target) && !MakeUniqueFileName(target)) target.clear();
  return target;
}

// A file that was not written whole keeps its data but never its plain name:
// nobody is to take it for a complete copy.
void markIncomplete(TVolumeItem& item, const std::string& path) {
  const std::string target = incompleteNameFor(path);
  if (!target.empty() && RenameFileUNC(path, target)) {
    item.logFmt(TLogLevel::WARNING, "file saved incompletely, renamed to %s", target);
    return;
  }
  item.logFmt(TLogLevel::ERROR, "file saved incompletely and could not be renamed: %s", path);
}

// The destination folder of the save running on this thread, as it was when
// the save began writing there: a later path that no longer leads to that
// folder (its disk unplugged and unmounted, a FUSE volume ended) must not be
// made again on whatever file system lies under the old mount point.
struct TSaveDestination {
  std::string folder;  // with a trailing "/"; empty when not known
  dev_t device = 0;
  ino_t inode = 0;
};
thread_local TSaveDestination* tlsSaveDestination = nullptr;

struct TSaveDestinationScope {
  TSaveDestinationScope() : previous(tlsSaveDestination) { tlsSaveDestination = &destination; }
  ~TSaveDestinationScope() { tlsSaveDestination = previous; }
  TSaveDestinationScope(const TSaveDestinationScope&) = delete;
  TSaveDestinationScope& operator=(const TSaveDestinationScope&) = delete;
  TSaveDestination destination;
  TSaveDestination* previous;
};

// Takes the folder as the save's destination; false (errno set) when it is
// no folder that answers.
bool noteDestination(const std::string& folder) {
  if (!tlsSaveDestination) return true;
  TSaveDestination& d = *tlsSaveDestination;
  d.folder.clear();
  struct stat st {};
  if (::stat(SysPath(folder).c_str(), &st) != 0) return false;
  if (!S_ISDIR(st.st_mode)) {
    errno = ENOTDIR;
    return false;
  }
  d.folder = folder;
  d.device = st.st_dev;
  d.inode = st.st_ino;
  return true;
}

// Whether the destination folder (with a trailing "/") takes a new file: a
// probe file is made there and removed. error: why not.
bool destinationTakesFiles(const std::string& folder, int& error) {
  static std::atomic<uint32_t> probes{0};
  const std::string probe = folder + Format(".vantrel-write-probe-%d-%d", static_cast<int64_t>(::getpid()),
                                            static_cast<int64_t>(probes.fetch_add(1)));
  int fd;
  do {
    fd = ::open(SysPath(probe).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (errno == EEXIST) return true;  // a leftover of another save: the folder takes files
    error = errno;
    return false;
  }
  ::close(fd);
  ::unlink(SysPath(probe).c_str());
  return true;
}

// Whether the destination the save began in is gone from its path: the path
// fails, or leads to another folder (another file system mounted there, or
// none: the folder below the old mount point). error: how. A destination
// changed by the user (a new one after a full disk) is taken as it is.
bool destinationGone(const TSaveParams& params, int& error) {
  if (!tlsSaveDestination) return false;
  TSaveDestination& d = *tlsSaveDestination;
  if (d.folder != params.destinationFolder) {
    // Chosen since: known from now on, as far as it is there yet.
    noteDestination(params.destinationFolder);
    return false;
  }
  struct stat st {};
  if (::stat(SysPath(d.folder).c_str(), &st) != 0) {
    error = errno;
    return true;
  }
  if (st.st_dev != d.device || st.st_ino != d.inode) {
    error = ENODEV;
    return true;
  }
  return false;
}

// Ends the save for its destination: one line that says why, and the save
// stops instead of failing every item left in the same way.
void stopAtDestination(TSaveParams& params, const std::string& folder, int error, bool gone) {
  LogFmt(TLogLevel::ERROR,
         gone ? "the destination %s is gone (its disk was removed or unmounted: %s): the save stops here"
              : "the destination %s cannot be written to (%s): the save stops here",
         folder, std::string(std::strerror(error)));
  params.destinationLost = error != 0 ? error : EIO;
  params.cancelled = true;
}

// After an entry could not be made or written (not for a full disk, which
// asks the user): whether the destination as a whole no longer takes
// files (read-only now, unplugged, unmounted, its FUSE server ended); the
// save is then stopped. A failure of one name or one file leaves it going.
bool destinationLost(TSaveParams& params) {
  if (params.destinationLost != 0) return true;
  if (params.destinationFolder.empty()) return false;
  int error = 0;
  if (destinationGone(params, error)) {
    stopAtDestination(params, params.destinationFolder, error, true);
    return true;
  }
  if (destinationTakesFiles(params.destinationFolder, error)) return false;
  stopAtDestination(params, params.destinationFolder, error, false);
  return true;
}

// 1 enough space; 2 not enough and the user goes on (maybe with a new
// destination); 0 not enough and the user cancelled. knownFull: the system
// said so already, whatever the free bytes look like now.
int32_t checkFreeSpace(TVolumeItem& item, TSaveParams& params, int64_t size, bool knownFull) {
  int64_t total = 0, free = 0;
  GetDiskFreeSpaceUNC(params.destinationFolder, total, free);
  if (!knownFull && free >= size) return 1;
  item.logFmt(TLogLevel::INFO, "Not enough space: itemSize=%d MB; freeSpace=%d MB; totalSpace=%d MB", size / MB,
              free / MB, total / MB);
  const int32_t answer = params.onDiskFull ? params.onDiskFull(&item, params) : 1;
  return answer == 0 ? 2 : 0;
}

// Whether names that differ only in letter case name two files in the
// folder: a probe file with upper-case letters is made, and its lower-case
// spelling must name nothing. Anything that goes wrong answers no, which
// keeps the suffixes the names were given.
bool folderIsCaseSensitive(const std::string& folder) {
  static std::atomic<uint32_t> probes{0};
  const std::string name = Format(".VANTREL-CASE-PROBE-%d-%d", static_cast<int64_t>(::getpid()),
                                  static_cast<int64_t>(probes.fetch_add(1)));
  std::string lower = name;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const std::string upperPath = withTrailingSlash(folder) + name;
  const std::string lowerPath = withTrailingSlash(folder) + lower;
  if (PathExistsUNC(upperPath) || PathExistsUNC(lowerPath)) return false;
  const THandle fd = FileCreateUNC(upperPath);
  if (fd == INVALID_HANDLE_VALUE) return false;
  FileCloseUNC(fd);
  const bool sensitive = !PathExistsUNC(lowerPath);
  DeleteFileUNC(upperPath);
  return sensitive;
}

// The names the items saved into one folder are saved under, by item: an
// item whose name was given a suffix only because a sibling's differed from
// it in letter case keeps its own name in a case-sensitive folder; names
// equal byte for byte keep their suffixes. Empty when every item keeps the
// name it shows.
std::vector<std::string> caseKeptNames(const std::vector<TVolumeItem*>& items, const std::string& folder) {
  bool any = false;
  for (TVolumeItem* c : items) any = any || (c && !c->uniqueFrom.empty());
  if (!any || !folderIsCaseSensitive(folder)) return {};
  std::vector<std::string> names(items.size());
  std::set<std::string> taken;
  for (TVolumeItem* c : items)
    if (c && c->uniqueFrom.empty()) taken.insert(SaveFileName(c->getName()));
  for (size_t i = 0; i < items.size(); ++i) {
    TVolumeItem* c = items[i];
    if (!c || c->uniqueFrom.empty()) continue;
    const std::string own = SaveFileName(c->uniqueFrom);
    if (taken.insert(own).second) {
      names[i] = c->uniqueFrom;
    } else {
      taken.insert(SaveFileName(c->getName()));
    }
  }
  return names;
}

// caseKeptNames of the children of a folder item.
std::vector<std::string> caseKeptNames(TVolumeItem& item, const std::string& folder) {
  const int64_t n = childCount(item);
  std::vector<TVolumeItem*> children(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) children[static_cast<size_t>(i)] = childAt(item, i);
  return caseKeptNames(children, folder);
}

// A name with its letters folded to one case, as a destination that does not
// tell letter case apart (exFAT, FAT, shares of Windows machines) compares
// names: UTF-8 characters through the C.UTF-8 locale's simple case mapping,
// bytes that are no character as they are. Those compare the capitals of
// names, so a letter is taken to its capital first: the final sigma of
// "λογος" and the sigma of "ΛΟΓΟΣ" have one capital, and such a stick takes
// the two names for one.
std::string foldedName(const std::string& name) {
  static const locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  std::string out;
  out.reserve(name.size());
  for (size_t i = 0; i < name.size();) {
    const auto lead = static_cast<unsigned char>(name[i]);
    if (lead < 0x80) {
      out += static_cast<char>(lead >= 'A' && lead <= 'Z' ? lead + 32 : lead);
      ++i;
      continue;
    }
    const size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    bool whole = length > 1 && lead < 0xF8 && i + length <= name.size();
    uint32_t code = length == 4 ? lead & 0x07 : length == 3 ? lead & 0x0F : lead & 0x1F;
    for (size_t k = 1; whole && k < length; ++k) {
      const auto next = static_cast<unsigned char>(name[i + k]);
      whole = (next & 0xC0) == 0x80;
      code = code << 6 | (next & 0x3F);
    }
    if (!whole || !utf8) {
      out += name[i];
      ++i;
      continue;
    }
    const auto lower =
        static_cast<uint32_t>(::towlower_l(::towupper_l(static_cast<wint_t>(code), utf8), utf8));
    if (lower < 0x800 && lower >= 0x80) {
      out += static_cast<char>(0xC0 | lower >> 6);
      out += static_cast<char>(0x80 | (lower & 0x3F));
    } else if (lower < 0x10000 && lower >= 0x800) {
      out += static_cast<char>(0xE0 | lower >> 12);
      out += static_cast<char>(0x80 | (lower >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (lower & 0x3F));
    } else if (lower >= 0x10000 && lower < 0x110000) {
      out += static_cast<char>(0xF0 | lower >> 18);
      out += static_cast<char>(0x80 | (lower >> 12 & 0x3F));
      out += static_cast<char>(0x80 | (lower >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (lower & 0x3F));
    } else {
      out.append(name, i, length);  // a lower case below 0x80 stands for no character here
    }
    i += length;
  }
  return out;
}

// The names the items saved into one folder by this save have taken. Two
// items whose names end up alike once made safe or cut to the longest name
// (255 CJK characters share their first 85; "a b" and "a_b") would
// otherwise meet at one path: a folder would be filled with another's
// files, and a file would face the overwrite policy meant for files that
// were there before the save, and could replace one saved a moment ago.
// So would names that differ only in letter case ("Docs" and "docs" of an
// ext4 volume) in a folder that does not tell case apart: the folder is
// asked (a probe file) the first time two names meet that way.
// The later item gets the first numbered name no earlier item took; what
// lies in the folder from before is left to that policy, as for any item.
class TSiblingNames {
 public:
  // folder: where the items go (with or without a trailing "/").
  explicit TSiblingNames(std::string folder) : folder_(std::move(folder)) {}

  // The name to save the item under: empty when it keeps its own (name).
  std::string claim(TVolumeItem& item, const std::string& name) {
    const std::string safe = SaveFileName(name);
    if (take(safe)) return {};
    const std::string numbered = another(safe);
    if (!numbered.empty())
      item.logFmt(TLogLevel::INFO, "%s saved as %s: an item saved before it in the folder took the name", name,
                  numbered);
    return numbered;
  }
  // The name an item whose own the destination refused is saved under in
  // its stead (safe: a name made safe already): itself when no item took
  // it, else the first numbered one free.
  std::string claimInstead(const std::string& safe) {
    if (take(safe)) return safe;
    const std::string numbered = another(safe);
    return numbered.empty() ? safe : numbered;
  }

 private:
  // Takes the name when no item took it, nor, in a folder that does not
  // tell letter case apart, one alike but for case.
  bool take(const std::string& safe) {
    if (taken_.count(safe)) return false;
    std::string folded = foldedName(safe);
    if (folded_.count(folded) && !caseSensitive()) return false;
    taken_.insert(safe);
    folded_.insert(std::move(folded));
    return true;
  }
  bool caseSensitive() {
    if (!caseSensitive_) caseSensitive_ = folderIsCaseSensitive(folder_);
    return *caseSensitive_;
  }
  std::string another(const std::string& safe) {
    const std::string base = ShortenFileName(safe, kSaveMaxNameLength - 10);
    size_t dot = base.rfind('.');
    if (dot == std::string::npos) dot = base.size();
    for (int64_t n = 0; n < std::numeric_limits<int32_t>::max(); ++n) {
      std::string numbered = base.substr(0, dot) + std::to_string(n) + base.substr(dot);
      if (take(numbered)) return numbered;
    }
    return {};
  }

  std::string folder_;
  std::set<std::string> taken_;
  std::set<std::string> folded_;
  std::optional<bool> caseSensitive_;
};

// The names taken in the folder whose items the save on this thread is
// saving: a name given in place of one the destination refused is claimed
// there too. Null outside a folder's walk.
thread_local TSiblingNames* tlsSiblings = nullptr;

struct TSiblingNamesScope {
  explicit TSiblingNamesScope(TSiblingNames* names) : previous(tlsSiblings) { tlsSiblings = names; }
  ~TSiblingNamesScope() { tlsSiblings = previous; }
  TSiblingNamesScope(const TSiblingNamesScope&) = delete;
  TSiblingNamesScope& operator=(const TSiblingNamesScope&) = delete;
  TSiblingNames* previous;
};

// Whether the name is one of the device names Windows keeps for itself
// (CON, PRN, AUX, NUL, COM1..COM9, LPT1..LPT9), with any extension.
bool isWindowsDeviceName(const std::string& name) {
  std::string stem = name.substr(0, name.find('.'));
  for (char& c : stem) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL") return true;
  return stem.size() == 4 && (stem.compare(0, 3, "COM") == 0 || stem.compare(0, 3, "LPT") == 0) && stem[3] >= '1' &&
         stem[3] <= '9';
}

// The name as the file systems of Windows take it (FAT and exFAT sticks,
// NTFS mounted with windows_names as desktops mount it, shares of Windows
// machines): control characters and the characters they reserve become "_",
// as do trailing dots and blanks, and a device name gets a "_" after its
// stem ("aux.c" -> "aux_.c"). They keep names in UTF-16, so a byte that is
// no UTF-8 (an ext4 name written in Latin-1) becomes U+FFFD, as the name
// is shown. Unchanged when they take it as it is.
std::string WindowsSafeName(const std::string& name) {
  std::string out = RepairUTF8(name);
  for (char& c : out) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || std::strchr("\"*/:<>?\\|", c)) c = '_';
  }
  for (size_t i = out.size(); i > 0 && (out[i - 1] == '.' || out[i - 1] == ' '); --i) out[i - 1] = '_';
  if (isWindowsDeviceName(out)) out.insert(std::min(out.find('.'), out.size()), "_");
  return ShortenFileName(out, kSaveMaxNameLength);
}

// Whether a failure to make an entry says that the destination refused its
// name: FAT and exFAT drivers and NTFS with windows_names answer EINVAL,
// exfat-fuse ENOENT, others EPERM or EILSEQ. A name taken, a full or
// read-only disk or a folder without write permission say otherwise.
bool nameRefused(int error) { return error == EINVAL || error == ENOENT || error == EPERM || error == EILSEQ; }

// The path to make an entry under once the destination refused the one
// asked (its name held characters or a form the file systems of Windows
// refuse): the name those take, claimed among the folder's names so that
// it meets no sibling's; empty when the name holds nothing they refuse.
std::string pathInsteadOfRefused(TVolumeItem& item, const std::string& path) {
  const std::string name = fileNameOf(path);
  const std::string windowsSafe = WindowsSafeName(name);
  if (windowsSafe == name) return {};
  const std::string instead = tlsSiblings ? tlsSiblings->claimInstead(windowsSafe) : windowsSafe;
  item.logFmt(TLogLevel::INFO, "%s saved as %s: the destination refuses the name", name, instead);
  return folderOf(path) + instead;
}

bool saveFolder(TVolumeItem& item, TSaveParams& params, const std::string& asked) {
  if (leadsBack(params, item)) {
    skipLeadingBack(item, params, asked);
    return true;
  }
  // Each folder is made only while the destination's path still leads to
  // the folder the save began in: a disk unplugged and unmounted (or lazily
  // unmounted, its files still taken by the folders held open) ends the
  // save, and nothing is made again under its old mount point, on the
  // machine's own disk. One look at the path per folder.
  int goneError = 0;
  if (destinationGone(params, goneError)) {
    stopAtDestination(params, params.destinationFolder, goneError, true);
    return false;
  }
  TFolderOnPath onPath(params, item);
  bool result = false;
  std::string path = asked;
  bool ready = false;
  bool madeInHeld = false;
  for (;;) {
    // Most folders are new in the folder being saved into: made there with
    // one call instead of a walk of the whole path.
    int error = 0;
    madeInHeld = makeFolderInHeld(path, error);
    if (madeInHeld) {
      item.logFmt(TLogLevel::INFO, "creating dir: %s", path);
      giveToInvokingUser(path);
      ready = true;
    } else if (DirectoryExistsUNC(path)) {
      // A link that leads to a folder is not that folder: the save would
      // write wherever it leads, outside the destination (and, run for a
      // sudo user, hand what it made there to that user). As a link at a
      // file's name, it is never written through.
      ready = !isSymlink(path);
      if (!ready) item.logFmt(TLogLevel::ERROR, "%s is a link to a folder: nothing is saved through it", path);
    } else {
      item.logFmt(TLogLevel::INFO, "creating dir: %s", path);
      if (forceFoldersForUser(path)) ready = true;
    }
    if (ready || path != asked) break;
    // A destination that refuses the name (a control character on exFAT, a
    // trailing dot on NTFS mounted with windows_names): the folder is made
    // under a name it takes. Unless held, nothing in the way and the folder
    // above there tell a refused name from a name taken.
    const bool refused = error != 0 ? nameRefused(error)
                                    : !PathExistsUNC(path) && DirectoryExistsUNC(folderOf(path));
    const std::string instead = refused ? pathInsteadOfRefused(item, path) : std::string();
    if (instead.empty()) break;
    path = instead;
    params.currentName = path;
  }
  params.currentTargetFolder = withTrailingSlash(path);
  if (!ready) {
    item.logFmt(TLogLevel::ERROR, "error creating dir: %s", asked);
    ++params.errorCounter;
    if (!params.cancelled) destinationLost(params);
  }
  if (ready) {
    fillChildren(item);
    result = true;
    const std::string heldFolder = params.currentTargetFolder;
    TSaveFolderScope held(heldFolder, madeInHeld ? fileNameOf(path).c_str() : nullptr);
    const std::vector<std::string> keptNames = caseKeptNames(item, path);
    TSiblingNames siblings(path);
    TSiblingNames* const aside = tlsSiblings;  // the names beside the folder
    std::optional<TSiblingNamesScope> siblingsHere(std::in_place, &siblings);
    for (int64_t i = 0; i < childCount(item); ++i) {
      ++params.depth;
      if (params.depth >= kSaveMaxDepth) {
        item.logFmt(TLogLevel::ERROR, "maximum recursion depth=%d reached. Going back to next item in level 1.",
                    params.depth);
        params.depthLimitReached = true;
        --params.depth;
        ++params.errorCounter;
        result = false;
        break;
      }
      try {
        TVolumeItem* child = childAt(item, i);
        // An item the user marked "skip" stays out of the save with all below it.
        if (child && child->hasStatus(TVolumeItemStatus::SKIPFOREACH)) {
          child->logFmt(TLogLevel::DEBUG, "skipped (marked by the user): %s", child->getName());
        } else if (child && savedElsewhere(params, item, *child)) {
          child->logFmt(TLogLevel::INFO, "not saved again: %s (or what it lists) is saved where it lives",
                        child->getName());
        } else if (child && (params.recursive || !child->isContainer())) {
          if (static_cast<size_t>(i) < keptNames.size() && !keptNames[static_cast<size_t>(i)].empty())
            params.destinationName = keptNames[static_cast<size_t>(i)];
          const std::string numbered =
              siblings.claim(*child, params.destinationName.empty() ? child->getName() : params.destinationName);
          if (!numbered.empty()) params.destinationName = numbered;
          if (!child->saveItem(params)) result = false;
        }
      } catch (const std::exception& e) {
        ++params.errorCounter;
        item.logCaughtException(e);
        result = false;
      }
      --params.depth;
      if (params.depthLimitReached) {
        if (params.depth > 1) {
          result = false;
          break;
        }
        params.depthLimitReached = false;
      }
      progressStep(item, params);
      if (params.cancelled) {
        result = false;
        break;
      }
    }
    // The folder's own times, attributes and streams, as a file's: once its
    // children are in it, since writing them changes the folder's times.
    // What the reader writes beside the folder takes its name among the
    // folder's siblings.
    siblingsHere.reset();
    TSiblingNamesScope besideFolder(aside);
    if (!params.cancelled) {
      item.logFmt(TLogLevel::DEBUG, "PostSave");
      // Set through the folder held open, without its path being looked up again.
      const std::optional<TOpenFileScope> open =
          held.fd() >= 0 ? std::optional<TOpenFileScope>(std::in_place, path, held.fd()) : std::nullopt;
      beginSideFiles();
      item.PostSaveWithParams(path, params);
      if (std::exchange(tlsSideFileFailed, false)) {
        item.logFmt(TLogLevel::ERROR, "%s: a stream written beside the folder is missing or incomplete", path);
        ++params.errorCounter;
        result = false;
      }
    }
  }
  // Back to the parent, in whichever destination the children ended up.
  const std::string parent = parentFolder(params.currentTargetFolder);
  if (!parent.empty()) params.currentTargetFolder = parent;
  return result;
}

bool saveFile(TVolumeItem& item, TSaveParams& params, std::string safeName, std::string path) {
  for (;;) {
    item.logFmt(TLogLevel::DEBUG, "file: %s", path);
    if (params.onStatusText) params.onStatusText(&item, params);

    const int64_t size = std::max<int64_t>(item.getSize(), 0);
    uint8_t* buffer = params.workingBuffer;
    const int64_t bufferSize = buffer ? params.workingBufferSize : 0;
    // Most targets do not exist yet. Made exclusively (nothing replaced, no
    // link followed) they need no look into the folder first: only a name
    // that is taken goes through the overwrite policy.
    int madeMode = -1;
    THandle made = bufferSize > 0 || size == 0 ? createNew(path, madeMode) : INVALID_HANDLE_VALUE;
    if (made == INVALID_HANDLE_VALUE && (bufferSize > 0 || size == 0) && nameRefused(errno)) {
      // A destination that refuses the name (a control character on exFAT,
      // "aux.c" or a trailing dot on NTFS mounted with windows_names): the
      // file is saved under a name it takes.
      const std::string instead = pathInsteadOfRefused(item, path);
      if (!instead.empty()) {
        path = instead;
        safeName = fileNameOf(path);
        params.currentName = path;
        made = createNew(path, madeMode);
      }
    }
    if (made == INVALID_HANDLE_VALUE) {
      const std::string asked = path;
      const TSaveTargetChoice choice = ChooseSaveTarget(item, params, path);
      if (choice == TSaveTargetChoice::stop) return false;
      if (choice == TSaveTargetChoice::skip) return true;
      if (path != asked) params.currentName = path;
    }
    // A reader that writes the target its own way finds the name free, as it was.
    const auto unmake = [&] {
      if (made == INVALID_HANDLE_VALUE) return;
      ::close(made);
      made = INVALID_HANDLE_VALUE;
      DeleteFileUNC(path);
    };

    item.logFmt(TLogLevel::DEBUG, "Saving now, file size=%d", size);
    int64_t remaining = size;
    uint8_t preSave = 1;
    try {
      preSave = item.PreSave(path);
    } catch (...) {
      unmake();
      throw;
    }
    item.logFmt(TLogLevel::DEBUG, "PreSave result: %d (1=save main data allowed)", static_cast<int32_t>(preSave));
    if (preSave == 0) unmake();

    bool created = false;
    bool postSaved = false;
    std::exception_ptr postSaveError;  // raised once the file is counted, as before the close
    bool failed = false;
    bool writeError = false;
    bool createFailed = false;
    std::string heldAs;  // the ".incomplete" name the file lies under while it is written
    // Keeps what was written under a name that says it is not whole.
    const auto leaveIncomplete = [&] {
      if (!created) return;
      if (heldAs.empty())
        markIncomplete(item, path);
      else
        item.logFmt(TLogLevel::WARNING, "file saved incompletely, renamed to %s", heldAs);
    };
    int writeErrno = 0;
    int64_t lastRead = 0;
    int64_t lastWritten = 0;
    if (preSave != 0 && bufferSize <= 0 && remaining > 0) throw EFatalError("saveItem: no working buffer");
    if (preSave != 0) {
      THandle fd = made;
      if (fd == INVALID_HANDLE_VALUE) {
        madeMode = -1;
        // An existing link is replaced, never written through.
        if (isSymlink(path)) DeleteFileUNC(path);
        fd = FileCreateUNC(path);
      }
      if (fd == INVALID_HANDLE_VALUE) {
        item.logFmt(TLogLevel::ERROR, "Error creating file %s. Wrong path/filename or diskfull.", path);
        failed = true;
        createFailed = true;
      } else {
        created = true;
        giveToInvokingUser(path, fd);
        struct TCloser {
          THandle fd;
          ~TCloser() {
            if (fd != INVALID_HANDLE_VALUE) ::close(fd);
          }
        } closer{fd};
        // A file written in more than one step lies under its ".incomplete"
        // name until it is whole: a save that ends without its clean-up (the
        // process killed, the machine switched off) leaves no part of it under
        // the name of a whole copy. A small file is one write, and keeps
        // its name (two more renames a file would cost a save of many).
        if (size > kSaveStep) {
          const std::string target = incompleteNameFor(path);
          if (!target.empty() && RenameFileUNC(path, target)) heldAs = target;
        }
        item.logFmt(TLogLevel::DEBUG, "TotalBytesProcessed=%d; item size=%d", params.bytesProcessed, size);
        int64_t offset = 0;
        bool kernelCopy = true;
        // The disk hands back unreadable sectors as zeros: a copy that got
        // any is not the file whole.
        const int64_t unreadBefore = UnreadBytesOnThisThread();
        while (remaining > 0 && !params.cancelled) {
          if (kernelCopy) {
            const TKernelCopy copied = copyRun(item, fd, offset, remaining, writeErrno);
            if (copied.bytes > 0) {
              offset += copied.bytes;
              remaining -= copied.bytes;
              params.bytesProcessed += copied.bytes;
              progressStep(item, params);
              continue;
            }
            if (copied.outcome == TKernelCopy::writeFailed) {
              writeError = true;
              break;
            }
            // No run, or one the kernel cannot copy: the reader hands the rest.
            kernelCopy = false;
          }
          const auto count = static_cast<int32_t>(std::min({bufferSize, remaining, kSaveStep}));
          int64_t got = item.readFileAt(buffer, count, offset);
          lastRead = got;
          if (got <= 0) {
            item.logFmt(TLogLevel::ERROR, "readFileAt failed at %d of %d bytes: %s", offset, size, path);
            failed = true;
            break;
          }
          got = std::min<int64_t>(got, count);  // a reader never hands more than it was asked for
          lastWritten = writeAll(fd, buffer, got, writeErrno);
          if (lastWritten < got) {
            writeError = true;
            break;
          }
          offset += got;
          remaining -= got;
          params.bytesProcessed += got;
          progressStep(item, params);
        }
        if (!writeError && !failed && remaining == 0 && UnreadBytesOnThisThread() != unreadBefore) {
          item.logFmt(TLogLevel::ERROR, "%s could not be read whole: unreadable sectors of the disk are zeros in it",
                      path);
          failed = true;
        }
        if (!writeError && !failed && remaining == 0 && !params.cancelled && !heldAs.empty()) {
          if (RenameFileUNC(heldAs, path)) {
            heldAs.clear();
          } else {
            item.logFmt(TLogLevel::ERROR, "%s is written whole but cannot be given its name: %s", heldAs,
                        std::string(std::strerror(errno)));
            failed = true;
          }
        }
        if (!writeError && !failed && remaining == 0 && !params.cancelled) {
          // The data is all written: the times and attributes go through the
          // open file, without looking its path up again.
          TOpenFileScope open(path, fd, madeMode);
          item.logFmt(TLogLevel::DEBUG, "PostSave");
          beginSideFiles();
          try {
            item.PostSaveWithParams(path, params);
          } catch (...) {
            postSaveError = std::current_exception();
          }
          postSaved = true;
        }
        item.logFmt(TLogLevel::DEBUG, "Closing file");
        closer.fd = INVALID_HANDLE_VALUE;
        if (::close(fd) != 0 && !writeError && !failed) {
          // Delayed allocation reports a full disk only now.
          writeErrno = errno;
          writeError = true;
        }
      }
    } else {
      // The reader writes the data itself in PostSave.
      remaining = 0;
      params.bytesProcessed += size;
      progressStep(item, params);
    }
    ++params.itemsProcessed;

    // A write that failed for another reason than room (a read-only, gone or
    // failing destination) asks first whether the destination still takes
    // files at all: a gone one has no free space to ask the user about.
    const bool roomOrSize = writeErrno == ENOSPC || writeErrno == EDQUOT || writeErrno == EFBIG;
    if (writeError && !roomOrSize && !params.cancelled && destinationLost(params)) {
      item.logFmt(TLogLevel::ERROR, "Write error occured saving file %s. Ofs=%d/%d: %s", path, size - remaining, size,
                  std::string(std::strerror(writeErrno != 0 ? writeErrno : EIO)));
      writeError = false;
      failed = true;
    }
    if (writeError && writeErrno == EFBIG)
      item.logFmt(TLogLevel::ERROR,
                  "%s is larger than one file of the destination's file system can be (FAT32: 4 GiB less one byte): "
                  "only its first %d of %d bytes were written",
                  path, size - remaining, size);
    if (writeError) {
      const std::string& destination = params.destinationFolder;
      const std::string relative =
          params.currentTargetFolder.size() > destination.size() &&
                  params.currentTargetFolder.compare(0, destination.size(), destination) == 0
              ? params.currentTargetFolder.substr(destination.size())
              : std::string();
      const std::string oldDestination = withTrailingSlash(destination);
      const bool full = writeErrno == ENOSPC || writeErrno == EDQUOT;
      const int32_t dfRes = checkFreeSpace(item, params, size, full);
      item.logFmt(TLogLevel::ERROR,
                  "Write error occured saving file %s. Ofs=%d/%d. bytesRead=%d, byteswritten=%d. DiskFull checking: "
                  "dfRes=%d",
                  path, size - remaining, size, lastRead, lastWritten, dfRes);
      if (writeErrno != 0 && !full)
        item.logFmt(TLogLevel::ERROR, "write error: %s", std::string(std::strerror(writeErrno)));
      failed = true;
      if (dfRes == 2) {
        params.destinationFolder = withTrailingSlash(params.destinationFolder);
        if (params.destinationFolder != oldDestination) {
          // A new destination: the same file again, in the same relative folder there.
          leaveIncomplete();
          params.bytesProcessed -= size - remaining;
          --params.itemsProcessed;
          params.currentTargetFolder = params.destinationFolder + relative;
          path = params.currentTargetFolder + safeName;
          params.currentName = path;
          if (!DirectoryExistsUNC(params.currentTargetFolder)) {
            item.logFmt(TLogLevel::INFO, "creating dir: %s", params.currentTargetFolder);
            if (!forceFoldersForUser(params.currentTargetFolder)) {
              item.logFmt(TLogLevel::ERROR, "error creating dir: %s", params.currentTargetFolder);
              ++params.errorCounter;
              return false;
            }
          }
          continue;
        }
        // Ignored: this file stays incomplete and the save goes on with the next one.
      } else if (dfRes == 0) {
        item.logFmt(TLogLevel::INFO, "DoCheckDiskFull user result=cancel");
        params.cancelled = true;
      }
    }
    if (!failed && remaining > 0) failed = true;  // cancelled in the middle of the file

    if (failed) {
      leaveIncomplete();
      if (!params.cancelled || writeError || params.destinationLost != 0) ++params.errorCounter;
      if (createFailed && !params.cancelled) destinationLost(params);
      if (!params.cancelled && item.volume && item.volume->disk && item.volume->disk->hasVanished()) {
        // Every further file would fail the same way, each after the device's time-out.
        item.logFmt(TLogLevel::ERROR, "the disk %s does not answer any more: the save stops here",
                    item.volume->disk->getName());
        params.cancelled = true;
      }
      return false;
    }
    if (params.cancelled) return false;
    if (postSaveError) {
      tlsSideFileFailed = false;  // the raised failure is counted for the file
      std::rethrow_exception(postSaveError);
    }
    if (!postSaved) {
      item.logFmt(TLogLevel::DEBUG, "PostSave");
      beginSideFiles();
      item.PostSaveWithParams(path, params);
    }
    if (std::exchange(tlsSideFileFailed, false)) {
      // Its data is whole, but what the reader wrote beside it is not: the
      // file counts as not saved whole and is not reported saved.
      item.logFmt(TLogLevel::ERROR, "%s: a stream or fork written beside it is missing or incomplete", path);
      ++params.errorCounter;
      return false;
    }
    if (params.onFileSaved) {
      params.currentName = path;
      params.onFileSaved(&item, params);
    }
    return true;
  }
}

}  // namespace

// ---------------------------------------------------------------------------

TSaveTargetChoice ChooseSaveTarget(TVolumeItem& item, TSaveParams& params, std::string& path) {
  if (!PathExistsUNC(path)) return TSaveTargetChoice::write;
  const bool autoRename = (params.options & TRecoveryOption::autoRename) != 0;
  const bool overwriteSilently = (params.options & TRecoveryOption::overwriteSilently) != 0;
  // A file of the source at the path is never written; a save that renames
  // takes a free name beside it instead, as beside any file there.
  if ((overwriteSilently || !autoRename) && params.refusesTarget && params.refusesTarget(path)) {
    item.logFmt(TLogLevel::ERROR, "%s is a file of the source; it is not overwritten", path);
    ++params.errorCounter;
    return TSaveTargetChoice::stop;
  }
  item.logFmt(TLogLevel::DEBUG, "file exists; AutoRenameFiles=%d, AutoOverwriteFiles=%d", autoRename ? 1 : 0,
              overwriteSilently ? 1 : 0);
  if (overwriteSilently) {
    // The file is wanted under exactly this name (it is opened right after).
    item.logFmt(TLogLevel::DEBUG, "Overwrite confirmed");
    return TSaveTargetChoice::write;
  }
  if (autoRename) {
    // Room for the number the free name gets.
    std::string renamed = folderOf(path) + ShortenFileName(fileNameOf(path), kSaveMaxNameLength - 10);
    if (!MakeUniqueFileName(renamed)) {
      item.logFmt(TLogLevel::ERROR, "no free name for %s", path);
      ++params.errorCounter;
      return TSaveTargetChoice::stop;
    }
    path = renamed;
    item.logFmt(TLogLevel::DEBUG, "file auto-renamed to %s", path);
    return TSaveTargetChoice::write;
  }
  const int32_t answer = params.onAskOverwrite ? params.onAskOverwrite(&item, params) : 1;
  if (answer == 3) {
    item.logFmt(TLogLevel::DEBUG, "overwrite- canceled by user");
    params.cancelled = true;
    return TSaveTargetChoice::stop;
  }
  if (answer == 2 || answer == 5) {
    item.logFmt(TLogLevel::DEBUG, "file skipped by user");
    return TSaveTargetChoice::skip;
  }
  item.logFmt(TLogLevel::DEBUG, "Overwrite confirmed");
  return TSaveTargetChoice::write;
}

TSideFileResult WriteSideFile(const std::string& path, int64_t size, int64_t pieceSize, const TSideFileReader& read,
                              const std::function<bool()>& cancelled) {
  TSideFileResult result;
  result.path = path;
  if (isSymlink(path)) DeleteFileUNC(path);
  THandle fd = FileCreateUNC(path);
  if (fd == INVALID_HANDLE_VALUE && nameRefused(errno)) {
    // A destination that refuses the name (the ":" of "file:stream" on exFAT,
    // FAT or NTFS mounted with windows_names): the name it takes, made new,
    // numbered when a file has it already; nothing there is replaced.
    const std::string windowsSafe = WindowsSafeName(fileNameOf(path));
    // Claimed among the item's siblings: one saved later under that name is
    // numbered instead of meeting it.
    std::string instead = folderOf(path) + (windowsSafe != fileNameOf(path) && tlsSiblings
                                                ? tlsSiblings->claimInstead(windowsSafe)
                                                : windowsSafe);
    if (instead != path) {
      for (int tries = 0; fd == INVALID_HANDLE_VALUE && tries < 2; ++tries) {
        if (tries == 1 && !MakeUniqueFileName(instead)) break;
        fd = openNewFile(instead);
      }
      if (fd != INVALID_HANDLE_VALUE) {
        LogFmt(TLogLevel::INFO, "%s saved as %s: the destination refuses the name", path, instead);
        result.path = instead;
      }
    }
  }
  if (fd == INVALID_HANDLE_VALUE) {
    result.error = errno;
    result.stop = TSideFileResult::create;
    return result;
  }
  giveToInvokingUser(result.path);
  std::vector<uint8_t> piece(static_cast<size_t>(std::max<int64_t>(pieceSize, 1)));
  int64_t nextCancelCheck = 0;
  while (result.written < size) {
    if (cancelled && result.written >= nextCancelCheck) {
      if (cancelled()) {
        result.stop = TSideFileResult::cancelled;
        break;
      }
      nextCancelCheck = result.written + kSaveStep;
    }
    const int64_t count = std::min<int64_t>(static_cast<int64_t>(piece.size()), size - result.written);
    const int64_t got = std::min(read(piece.data(), count, result.written), count);
    if (got <= 0) {
      result.stop = TSideFileResult::read;
      break;
    }
    const int64_t written = writeAll(fd, piece.data(), got, result.error);
    result.written += written;
    if (written < got) {
      result.stop = TSideFileResult::write;
      break;
    }
  }
  if (::close(fd) != 0 && result.stop == TSideFileResult::none) {
    result.error = errno;
    result.stop = TSideFileResult::close;
  }
  return result;
}

TSideFileResult SaveSideFile(TVolumeItem& item, TSaveParams& params, const std::string& path, int64_t size,
                             int64_t pieceSize, const TSideFileReader& read) {
  std::string target = path;
  if (tlsSideFilePaths.count(target)) {
    // Another file beside the item came out under this name: this one is
    // numbered at its end, never written over that one.
    const std::string name = fileNameOf(path);
    size_t cut = std::min(name.size(), kSaveMaxNameLength - 10);
    while (cut > 0 && cut < name.size() && (static_cast<uint8_t>(name[cut]) & 0xC0) == 0x80) --cut;
    const std::string base = folderOf(path) + name.substr(0, cut);
    for (int64_t n = 0; n < std::numeric_limits<int32_t>::max(); ++n) {
      target = base + std::to_string(n);
      if (!tlsSideFilePaths.count(target) && !PathExistsUNC(target)) break;
    }
    item.logFmt(TLogLevel::INFO, "%s saved as %s: another file beside the item took the name", path, target);
  } else if (item.isContainer() && PathExistsUNC(target)) {
    const TSaveTargetChoice choice = ChooseSaveTarget(item, params, target);
    if (choice != TSaveTargetChoice::write) {
      TSideFileResult kept;
      kept.path = path;
      kept.kept = true;
      if (params.cancelled) kept.stop = TSideFileResult::cancelled;
      return kept;
    }
  }
  const TSideFileResult result =
      WriteSideFile(target, size, pieceSize, read, [&item, &params] { return askCancel(item, params); });
  tlsSideFilePaths.insert(target);
  tlsSideFilePaths.insert(result.path);
  switch (result.stop) {
    case TSideFileResult::none:
      break;
    case TSideFileResult::cancelled:
      markIncomplete(item, result.path);
      break;
    case TSideFileResult::create:
      tlsSideFileFailed = true;
      break;
    case TSideFileResult::read:
    case TSideFileResult::write:
    case TSideFileResult::close:
      // Cut short (a full disk, an unreadable run): never to be taken for a whole copy.
      markIncomplete(item, result.path);
      tlsSideFileFailed = true;
      break;
  }
  return result;
}

std::string ShortenFileName(const std::string& name, size_t maxBytes) {
  if (name.size() <= maxBytes) return name;
  std::string extension;
  const size_t dot = name.rfind('.');
  if (dot != std::string::npos && dot > 0 && name.size() - dot <= 32 && name.size() - dot < maxBytes / 2)
    extension = name.substr(dot);
  size_t cut = maxBytes - extension.size();
  // Never between the bytes of one character.
  while (cut > 0 && (static_cast<uint8_t>(name[cut]) & 0xC0) == 0x80) --cut;
  return name.substr(0, cut) + extension;
}

std::string SaveFileName(const std::string& name) {
  std::string safe = MakeSafeFileName(name, true);
  if (safe.empty()) safe = "_";
  return ShortenFileName(safe, kSaveMaxNameLength);
}

bool TVolumeItem::saveItem(TSaveParams& params) {
  try {
    std::string name = std::exchange(params.destinationName, std::string());
    if (name.empty()) name = getName();
    const std::string safeName = SaveFileName(name);
    const std::string path = params.currentTargetFolder + safeName;
    logFmt(TLogLevel::INFO, "saveItem: %s", path);
    params.currentItem = this;
    params.currentName = path;
    if (isContainer()) return saveFolder(*this, params, path);
    return saveFile(*this, params, safeName, path);
  } catch (const std::exception& e) {
    ++params.errorCounter;
    logCaughtException(e);
    return false;
  }
}

void saveItemList(const TVolumeItemList& items, TSaveParams& params) {
  if (params.destinationFolder.empty()) {
    // Never relative to whatever folder the process happens to be in.
    LogFmt(TLogLevel::ERROR, "TRecovery > saveItemList: no destination folder");
    return;
  }
  params.destinationFolder = withTrailingSlash(params.destinationFolder);
  params.currentTargetFolder = params.destinationFolder;
  TSaveOwnerScope owner;
  int unwritable = 0;
  if (!DirectoryExistsUNC(params.destinationFolder)) {
    if (!forceFoldersForUser(params.destinationFolder)) {
      LogFmt(TLogLevel::ERROR, "TRecovery > error creating dir: %s", params.destinationFolder);
      // Why: the folder nearest to it that is there tells (read-only, no
      // write permission); else the first folder missing below it, made
      // once more, tells (a disk too full for a folder, a file in the way);
      // else that its path does not lead there.
      unwritable = ENOENT;
      const std::vector<std::string> missingLevels = MissingDirectoriesUNC(params.destinationFolder);
      const std::string missing = missingLevels.empty() ? std::string() : missingLevels.front();
      const std::string above = missing.empty() ? std::string() : parentFolder(missing);
      if (!above.empty() && DirectoryExistsUNC(above) && destinationTakesFiles(above, unwritable)) {
        if (CreateDirUNC(missing)) {
          RemoveDirUNC(missing);
          unwritable = ENOENT;
        } else {
          unwritable = errno == EEXIST ? ENOTDIR : errno != 0 ? errno : ENOENT;
        }
      }
    }
  }
  // A destination that takes no file (a read-only volume or folder, a full
  // one, a folder that could not be made) fails the save at once with one
  // line, instead of every item failing on its own.
  TSaveDestinationScope destinationHere;
  if (unwritable == 0 && destinationTakesFiles(params.destinationFolder, unwritable) &&
      !noteDestination(params.destinationFolder))
    unwritable = errno;
  if (unwritable != 0) {
    stopAtDestination(params, params.destinationFolder, unwritable, false);
    params.destinationName.clear();
    return;
  }
  // A name chosen for the destination belongs to a save of one item.
  if (items.count() != 1) params.destinationName.clear();
  noteListedItems(items, params);
  TSaveNewFileModeScope newFileMode;
  const std::string destination = params.destinationFolder;
  TSaveFolderScope held(destination);
  TSiblingNames siblings(destination);
  TSiblingNamesScope siblingsHere(&siblings);
  // Items picked from a listing whose names it made unique get their own
  // back on a case-sensitive destination, as the children of a saved folder.
  std::vector<std::string> keptNames;
  if (params.destinationName.empty()) {
    std::vector<TVolumeItem*> picked(items.count());
    for (uint32_t i = 0; i < items.count(); ++i) picked[i] = items.get(i);
    keptNames = caseKeptNames(picked, destination);
  }
  for (uint32_t i = 0; i < items.count() && !params.cancelled; ++i) {
    TVolumeItem* item = items.get(i);
    if (!item) continue;
    try {
      if (i < keptNames.size() && !keptNames[i].empty()) params.destinationName = keptNames[i];
      const std::string numbered =
          siblings.claim(*item, params.destinationName.empty() ? item->getName() : params.destinationName);
      if (!numbered.empty()) params.destinationName = numbered;
      item->saveItem(params);
    } catch (const std::exception& e) {
      ++params.errorCounter;
      item->logCaughtException(e);
    }
  }
  params.destinationName.clear();
}

void traverseItem(TVolumeItem* item, TCalcOverAllSizeParams& params) {
  if (!item) return;
  params.currentItem = item;
  params.currentName = item->getName();
  if (!item->isContainer()) {
    if (params.onStatusText) params.onStatusText(item, params);
    ++params.overallCount;
    addSaturated(params.overallSize, item->getSize());
    if (params.onProgress) params.onProgress(item, params);
    if (params.onItemReport) params.onItemReport(item, params);
    return;
  }
  if (leadsBack(params, *item)) {
    skipLeadingBack(*item, params, item->getName());
    return;
  }
  TFolderOnPath onPath(params, *item);
  fillChildren(*item);
  const int64_t count = childCount(*item);
  for (int64_t i = 0; i < count; ++i) {
    try {
      if (params.onStatusText) params.onStatusText(item, params);
      TVolumeItem* child = childAt(*item, i);
      if (!child || child->hasStatus(TVolumeItemStatus::SKIPFOREACH)) continue;  // not saved, not counted
      if (savedElsewhere(params, *item, *child)) continue;                     // counted in its own folder
      if (!child->isContainer()) {
        ++params.overallCount;
        addSaturated(params.overallSize, child->getSize());
      } else if (params.recursive) {
        ++params.depth;
        if (params.depth >= kSaveMaxDepth) {
          item->logFmt(TLogLevel::ERROR, "Maximum recursion depth=%d reached. Going back to level=1.", params.depth);
          params.depthLimitReached = true;
          --params.depth;
          break;
        }
        ++params.foldersWalked;
        try {
          traverseItem(child, params);
        } catch (const std::exception& e) {
          child->logCaughtException(e);
        }
        --params.depth;
        if (params.depthLimitReached) {
          if (params.depth > 1) break;
          params.depthLimitReached = false;
        }
      }
      if (params.onCheckCancel) {
        params.cancelled = params.onCheckCancel(item, params);
        if (params.cancelled) break;
      }
      if (params.onProgress) params.onProgress(item, params);
      if (params.onItemReport) params.onItemReport(item, params);
    } catch (const std::exception& e) {
      item->logCaughtException(e);
    }
  }
}

void traverseItemList(const TVolumeItemList& items, TCalcOverAllSizeParams& params) {
  noteListedItems(items, params);
  for (uint32_t i = 0; i < items.count() && !params.cancelled; ++i) {
    TVolumeItem* item = items.get(i);
    if (!item) continue;
    try {
      if (params.recursive) {
        traverseItem(item, params);
      } else {
        addSaturated(params.overallSize, item->getSize());
        if (item->isContainer())
          ++params.foldersWalked;
        else
          ++params.overallCount;
      }
    } catch (const std::exception& e) {
      item->logCaughtException(e);
    }
  }
}

void wipeItemList(const TVolumeItemList& items, TWipeParams& params) {
  for (uint32_t i = 0; i < items.count() && !params.cancelled; ++i) {
    TVolumeItem* item = items.get(i);
    if (!item) continue;
    try {
      item->wipe(params);
    } catch (const std::exception& e) {
      item->logCaughtException(e);
    }
  }
}

// ---------------------------------------------------------------------------

void TRecovery::doSave(const TVolumeItemList& items) {
  logFmt(TLogLevel::INFO, "doSave %d selected item(s) to %s", static_cast<int64_t>(items.count()), FSavePath);
  TSaveEngineScope scope(this);
  setOverwriteAnswer(0);
  fireProgressEvent(false, -1);
  FItemsProcessed.store(0);

  // Progress of this save never uses the totals of an earlier one, nor what
  // tells how it ended (its failures, a destination lost) those of one.
  FCalcOverAllSizeParams->reset();
  FSaveParams->reset();
  if (hasOption(TRecoveryOption::useOverallSize)) {
    FCancelled.store(false);
    FCalcOverAllSizeParams->options = getOptions();
    traverseItemList(items, *FCalcOverAllSizeParams);
    if (FCalcOverAllSizeParams->cancelled) {
      logFmt(TLogLevel::INFO, "saving done: cancelOperation=%d", 1);
      return;
    }
    int64_t total = 0, free = 0;
    const bool known = freeSpaceOf(withTrailingSlash(FSavePath), total, free);
    const bool check = hasOption(TRecoveryOption::checkDiskFullOnSave);
    logFmt(TLogLevel::INFO,
           "overallSize = %d MB; overAllCount=%d files; freeSpace=%d MB; totalSpace=%d MB; CheckDiskFullOnSave=%d",
           FCalcOverAllSizeParams->overallSize / MB, FCalcOverAllSizeParams->overallCount, free / MB, total / MB,
           check ? 1 : 0);
    if (check && known && free < FCalcOverAllSizeParams->overallSize) {
      logFmt(TLogLevel::ERROR, "no enough disk space for saving files (freespace=%d, overAllSize=%d)!", free,
             FCalcOverAllSizeParams->overallSize);
      // Nothing is written: the save ends as one whose destination takes no
      // file, which the end of the save tells with where and why.
      FSaveParams->destinationFolder = withTrailingSlash(FSavePath);
      FSaveParams->destinationLost = ENOSPC;
      FSaveParams->cancelled = true;
      return;
    }
  }

  TSaveParams& params = *FSaveParams;
  params.reset();
  params.destinationFolder = FSavePath;
  params.options = getOptions();
  params.onCheckCancel = [this](TBaseObject* s, TGeneralParams& p) { return onCheckCancel(s, p); };
  params.onProgress = [this](TBaseObject* s, TGeneralParams& p) { onItemProgress(s, p); };
  params.onStatusText = [this](TBaseObject* s, TGeneralParams& p) { onItemStatusText(s, p); };
  params.onItemReport = [this](TBaseObject* s, TGeneralParams& p) { onItemReport(s, p); };
  params.onAskOverwrite = [this](TBaseObject* s, TGeneralParams& p) { return onAskOverwrite(s, p); };
  params.onDiskFull = [this](TBaseObject* s, TGeneralParams& p) { return onDiskFull(s, p); };
  FCancelled.store(false);
  FStatTimer.start();

  saveItemList(items, params);

  FItemsProcessed.store(params.itemsProcessed);
  logFmt(TLogLevel::INFO, "saving done: cancelOperation=%d", params.cancelled ? 1 : 0);
  if (params.errorCounter > 0)
    logFmt(TLogLevel::ERROR, "saving done: %d item(s) could not be saved whole", params.errorCounter);
  if (params.foldersLeadingBack > 0)
    logFmt(TLogLevel::WARNING, "saving done: %d folder(s) leading back to a folder above them not entered",
           params.foldersLeadingBack);
}

}  // namespace vantrel
