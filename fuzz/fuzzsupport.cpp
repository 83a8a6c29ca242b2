#include "fuzz/fuzzsupport.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <utility>

#include "disk/disks.h"
#include "engine/jobparams.h"
#include "engine/recoverysave.h"
#include "engine/volumes.h"
#include "foundation/datetime.h"
#include "foundation/format.h"
#include "foundation/logger.h"
#include "foundation/paths.h"
#include "foundation/unicodestream.h"
#include "fuzz/sparsedisk.h"

namespace vantrel::fuzz {

void fail(const char* file, int line, const char* cond, const char* what) {
  std::fprintf(stderr, "%s:%d: fuzz check failed: %s (%s)\n", file, line, what, cond);
  std::fflush(stderr);
  std::abort();
}

namespace {

std::string memoryBase() {
  struct stat st {};
  if (::stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode)) return "/dev/shm";
  const char* tmp = std::getenv("TMPDIR");
  return tmp && *tmp ? tmp : "/tmp";
}

}  // namespace

std::string processFolder(int pid, const char* kind) {
  static const std::string base = memoryBase();
  return base + "/vantrel-fuzz-" + std::to_string(pid) + kind;
}

void removeProcessFolders(int pid) {
  removeTree(processFolder(pid, ""));
  removeTree(processFolder(pid, "-env"));
}

// The folders of processes that are gone: libFuzzer ends a run that found
// something without the exit handlers that would have removed them.
void removeStaleProcessFolders() {
  const std::string base = processFolder(0, "");
  const std::string prefix = base.substr(0, base.size() - 1);  // ".../vantrel-fuzz-"
  const std::string folder = prefix.substr(0, prefix.rfind('/'));
  const std::string start = prefix.substr(prefix.rfind('/') + 1);
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(folder, ec)) {
    const std::string name = e.path().filename().string();
    if (name.compare(0, start.size(), start) != 0) continue;
    const int pid = std::atoi(name.c_str() + start.size());
    if (pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH) removeTree(e.path().string());
  }
}

namespace {
bool gDebugLines = false;

// The id of this process, asked of the kernel once (and once more in a child
// made by fork): every input asks for it, and each asking is a system call.
pid_t processId() {
  static pid_t pid = 0;
  static const bool forgetInChild = [] { return ::pthread_atfork(nullptr, nullptr, [] { pid = 0; }) == 0; }();
  (void)forgetInChild;
  if (pid == 0) pid = ::getpid();
  return pid;
}
}  // namespace

void formatDebugLines(bool on) { gDebugLines = on; }

void init() {
  static pid_t done = 0;
  if (done == processId()) return;
  done = processId();
  removeStaleProcessFolders();
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  InitTimeZoneBias();
  // The folders the program writes to (configuration, data, sessions,
  // temporary files) lie in a folder of this process in memory, never in the
  // real home: no invoking user (sudo), and XDG and TMPDIR pointing there.
  const std::string env = processFolder(::getpid(), "-env");
  removeTree(env);
  ::mkdir(env.c_str(), 0700);
  for (const char* v : {"SUDO_UID", "SUDO_GID", "SUDO_USER", "PKEXEC_UID"}) ::unsetenv(v);
  ::setenv("HOME", env.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (env + "/config").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (env + "/data").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (env + "/cache").c_str(), 1);
  ::setenv("TMPDIR", env.c_str(), 1);
  std::atexit([] { removeProcessFolders(::getpid()); });
  // Lines are formatted (a format fault is a finding) and dropped, or shown
  // on stderr with VANTREL_FUZZ_LOG=1 (to see what one input does, DEBUG
  // lines included).
  static TLogger logger;
  static const bool show = std::getenv("VANTREL_FUZZ_LOG") != nullptr;
  // The logger formats up to the level of its most detailed sink.
  const TLogLevel level = gDebugLines || show ? TLogLevel::DEBUG : TLogLevel::INFO;
  logger.setLogLevel(level);
  // Each line with its level, so that the ERROR and WARNING lines of an input can be counted.
  logger.addSink(std::make_unique<TCallbackLogSink>(level, [](TLogLevel l, const std::string& line) {
    if (show) std::fprintf(stderr, "%s: %s\n", LogLevelName(l), line.c_str());
  }));
  SetLogger(&logger);
}

namespace {
bool gKeepOutcome = false;
std::string gOutcome;
}  // namespace

void keepOutcome(bool on) { gKeepOutcome = on; }
bool outcomeKept() { return gKeepOutcome; }
void noteOutcome(const std::string& text) {
  if (!gKeepOutcome) return;
  gOutcome += text;
  gOutcome += '\n';
}
std::string takeOutcome() { return std::exchange(gOutcome, std::string()); }

namespace {

// The entries of a folder (not "." and ".."), read with getdents64 into
// buffers kept from one call to the next: the save targets walk their
// destination two or three times per input, and opendir's 32 KiB buffer per
// folder, fresh memory each time under the address sanitizer, cost more than
// the walks. The names go into one kept pool of characters per level, not a
// string each: an input never leaves memory held that it took (libFuzzer
// runs an input again, and then a leak check of the whole heap, whenever it
// ends with more allocations than releases). The type is the entry's own (a
// link is a link), DT_UNKNOWN resolved with lstat.
struct FolderEntry {
  size_t name;  // offset of the name (NUL-terminated) in the level's pool
  unsigned char type;
};
struct FolderList {
  std::vector<FolderEntry> entries;
  std::vector<char> names;
};

// One list per level of the walk, each kept for the next walk. Never freed:
// the exit handler that removes the process's folders walks them after the
// destructors of function statics made later have run. A level's pool keeps
// its memory while the levels below it are listed, so a name taken from it
// stays valid while the walk goes down.
std::vector<FolderList>& folderLists() {
  static auto* lists = new std::vector<FolderList>;
  return *lists;
}

// Lists the folder open as fd into folderLists()[depth]; answers the number
// of entries. Whole when asked; otherwise it may stop after a read that left
// room for more entries than it brought (the kernel fills a read as far as
// the folder goes, so the next one would mostly answer nothing): short is
// then set, and a caller that removes what it listed lists again for what
// is left.
size_t listFolderAt(int fd, size_t depth, bool whole = true, bool* shortList = nullptr) {
  static auto& buffer = *new std::vector<char>(16384);
  // The longest entry a read can hold: a 255-byte name with its header.
  constexpr ssize_t kLongestEntry = 24 + 256 + 8;
  std::vector<FolderList>& lists = folderLists();
  if (lists.size() <= depth) lists.resize(depth + 1);
  FolderList& list = lists[depth];
  list.entries.clear();
  list.names.clear();
  if (shortList) *shortList = false;
  for (;;) {
    const ssize_t n = ::getdents64(fd, buffer.data(), buffer.size());
    if (n <= 0) break;
    for (ssize_t at = 0; at < n;) {
      const auto* d = reinterpret_cast<const struct dirent64*>(buffer.data() + at);
      at += d->d_reclen;
      if (std::strcmp(d->d_name, ".") == 0 || std::strcmp(d->d_name, "..") == 0) continue;
      unsigned char type = d->d_type;
      if (type == DT_UNKNOWN) {
        struct stat st {};
        if (::fstatat(fd, d->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0)
          type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
      }
      list.entries.push_back({list.names.size(), type});
      list.names.insert(list.names.end(), d->d_name, d->d_name + std::strlen(d->d_name) + 1);
    }
    if (!whole && n + kLongestEntry <= static_cast<ssize_t>(buffer.size())) {
      if (shortList) *shortList = true;
      break;
    }
  }
  return list.entries.size();
}

int openFolderAt(int at, const char* name) {
  return ::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Lists the folder into folderLists()[depth] whole; answers the number of entries.
size_t listFolder(const std::string& folder, size_t depth) {
  const int fd = openFolderAt(AT_FDCWD, folder.c_str());
  if (fd < 0) {
    if (folderLists().size() > depth) {
      folderLists()[depth].entries.clear();
      folderLists()[depth].names.clear();
    }
    return 0;
  }
  const size_t n = listFolderAt(fd, depth);
  ::close(fd);
  return n;
}

// Entry i of level depth: its name, valid while the levels below are listed.
const char* entryName(size_t depth, size_t i) {
  const FolderList& list = folderLists()[depth];
  return list.names.data() + list.entries[i].name;
}
unsigned char entryType(size_t depth, size_t i) { return folderLists()[depth].entries[i].type; }

// Counts (into c, when given) what lies below the folder open as fd, and
// removes it (when remove is set), never following links. Each entry is
// named relative to its folder, so that no call walks the whole path again,
// and the walk needs no memory of its own once its buffers have grown.
// withBytes: the files' sizes are added up, with a look at each file.
// whole: the folder is listed to its end; otherwise (when removing) a
// folder below may be listed short, and is listed on from where its list
// stopped when it cannot be removed for not being empty. Answers whether
// every entry met was removed (when remove is set).
bool walkBelowAt(int fd, size_t depth, TreeCount* c, bool remove, bool withBytes = true, bool whole = true) {
  bool removedAll = true;
  const size_t n = listFolderAt(fd, depth, whole || !remove);
  for (size_t i = 0; i < n; ++i) {
    const unsigned char type = entryType(depth, i);
    const char* name = entryName(depth, i);
    if (type == DT_DIR) {
      if (c) ++c->folders;
      const int sub = openFolderAt(fd, name);
      bool gone = false;
      if (sub >= 0) {
        for (;;) {
          const bool subClean = walkBelowAt(sub, depth + 1, c, remove, withBytes, false);
          // The name of this level's entry is still valid: the levels below
          // use lists of their own.
          if (!remove || !subClean) break;
          if (::unlinkat(fd, name, AT_REMOVEDIR) == 0) {
            gone = true;
            break;
          }
          // Not empty: what its short list left is listed on, as long as
          // each pass still finds something.
          if (errno != ENOTEMPTY || folderLists()[depth + 1].entries.empty()) break;
        }
        ::close(sub);
      }
      if (remove && !gone) removedAll = false;
      continue;
    }
    struct stat st {};
    if (!c) {
    } else if (type == DT_LNK) {
      ++c->links;
    } else if (type == DT_REG && !withBytes) {
      ++c->files;
    } else if (type == DT_REG && ::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      ++c->files;
      c->bytes += st.st_size;
    } else {
      ++c->others;
    }
    if (remove && ::unlinkat(fd, name, 0) != 0) removedAll = false;
  }
  return removedAll;
}

}  // namespace

void removeTree(const std::string& folder) {
  if (folder.size() < 6) return;
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return;
  if (!S_ISDIR(st.st_mode)) {
    ::unlink(folder.c_str());
    return;
  }
  const int fd = openFolderAt(AT_FDCWD, folder.c_str());
  if (fd >= 0) {
    walkBelowAt(fd, 0, nullptr, true);
    ::close(fd);
  }
  ::rmdir(folder.c_str());
}

namespace {
// Whether the scratch folder of this process holds nothing but an empty
// folder "outside", as a checked save leaves it: the next save then needs no
// walk of the scratch folder before it. Whoever gets the scratch folder from
// freshScratch may put anything there.
pid_t gSaveReadyPid = 0;
}  // namespace

const std::string& freshScratch() {
  static std::string dir;
  dir = processFolder(processId(), "");
  gSaveReadyPid = 0;
  removeTree(dir);
  ::mkdir(dir.c_str(), 0700);
  return dir;
}

void writeFile(const std::string& path, const uint8_t* data, size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

void writeFile(const std::string& path, const std::string& data) {
  writeFile(path, reinterpret_cast<const uint8_t*>(data.data()), data.size());
}

std::vector<PackedFile> unpackFiles(const uint8_t* data, size_t size, size_t maxFiles) {
  std::vector<PackedFile> files;
  size_t at = 0;
  while (at < size && files.size() < maxFiles) {
    const size_t nameLength = data[at++];
    PackedFile f;
    for (size_t i = 0; i < nameLength && at < size; ++i, ++at) {
      const char c = static_cast<char>(data[at]);
      f.name += (c == '/' || c == '\0') ? '_' : c;
    }
    if (f.name.empty() || f.name == "." || f.name == "..") f.name = "f" + std::to_string(files.size());
    uint32_t length = 0;
    for (int i = 0; i < 4 && at < size; ++i, ++at) length |= static_cast<uint32_t>(data[at]) << (8 * i);
    const size_t take = std::min<size_t>(length, size - at);
    f.bytes.assign(data + at, data + at + take);
    at += take;
    files.push_back(std::move(f));
  }
  return files;
}

std::vector<std::pair<std::string, std::string>> iniKeys(const std::string& text, const std::string& firstSection) {
  std::vector<std::pair<std::string, std::string>> keys;
  std::istringstream in(text);
  std::string line;
  std::string section = firstSection;
  while (std::getline(in, line) && keys.size() < 4096) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() > 1 && line.front() == '[' && line.back() == ']') {
      section = line.substr(1, line.size() - 2);
    } else if (const size_t eq = line.find('='); eq != std::string::npos) {
      keys.emplace_back(section, line.substr(0, eq));
    }
  }
  return keys;
}

std::string useResourceFolder(const std::string& folder) {
  const std::string app = ExtractFileNameOnly(GetExePath());
  std::string variable = app;
  for (char& c : variable)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  ::setenv((variable + "_DEV_PATH").c_str(), folder.c_str(), 1);
  ::mkdir(folder.c_str(), 0700);
  return app;
}

TreeCount countTree(const std::string& folder) {
  TreeCount c;
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return c;
  if (S_ISLNK(st.st_mode)) {
    ++c.links;
  } else if (S_ISDIR(st.st_mode)) {
    ++c.folders;
    if (const int fd = openFolderAt(AT_FDCWD, folder.c_str()); fd >= 0) {
      walkBelowAt(fd, 0, &c, false);
      ::close(fd);
    }
  } else if (S_ISREG(st.st_mode)) {
    ++c.files;
    c.bytes += st.st_size;
  } else {
    ++c.others;
  }
  return c;
}

std::vector<std::string> folderNames(const std::string& folder) {
  std::vector<std::string> names;
  const size_t n = listFolder(folder, 0);
  for (size_t i = 0; i < n; ++i) names.emplace_back(entryName(0, i));
  return names;
}

}  // namespace vantrel::fuzz

// ---------------------------------------------------------------------------

namespace vantrel::fuzz {

namespace {

void readOne(TDisk* disk) {
  const int64_t blocks = disk->getBlockCount();
  const uint32_t bs = disk->getBlockSize();
  FUZZ_CHECK(bs >= 512 && bs <= (1u << 20) && (bs & (bs - 1)) == 0, "a disk has an impossible block size");
  // Sixteen blocks, in memory kept from one disk to the next (its bytes are
  // read, never looked at).
  thread_local std::vector<uint8_t> kept;
  std::vector<uint8_t> own;
  std::vector<uint8_t>& buffer = bs <= 65536 ? kept : own;
  buffer.resize(static_cast<size_t>(bs) * 16);
  if (blocks > 0) {
    // First, last and 30 blocks spread over the disk.
    for (int i = 0; i <= 31; ++i) {
      const int64_t b = i == 31 ? blocks - 1 : static_cast<int64_t>(static_cast<__int128>(blocks) * i / 31);
      disk->readBlocks(b, 1, buffer.data());
    }
    disk->readBlocks(0, std::min<int64_t>(16, blocks), buffer.data());
    disk->read(static_cast<int64_t>(bs) / 2, static_cast<int64_t>(bs) * 2, buffer.data());
  }
  FUZZ_CHECK(!disk->readBlocks(blocks, 1, buffer.data()), "a read past a disk's end succeeded");
  disk->getID();
  disk->getSourceName();
}

}  // namespace

void readSample(TDisk* disk) {
  readOne(disk);
  for (int32_t i = 0; i < disk->getPartitionCount(); ++i)
    if (TDisk* p = disk->getPartition(i)) readOne(p);
}

void readSampleAll(TDiskManager& manager) {
  manager.forEachDisk([](TDisk* d) {
    readOne(d);
    return true;
  });
}

}  // namespace vantrel::fuzz

// ---------------------------------------------------------------------------

namespace vantrel::fuzz {

namespace {
constexpr int kMaxWalkDepth = 24;
constexpr int64_t kMaxWalkItems = 20000;
constexpr int64_t kFileReadCap = 1 << 20;
constexpr int64_t kTotalReadCap = 32 << 20;
}  // namespace

void walkAndRead(TVolumeItem* folder, WalkStats& stats, int depth) {
  if (depth > kMaxWalkDepth || stats.items > kMaxWalkItems) return;
  if (folder->needsChildren()) folder->addChildren(0);
  ++stats.folders;
  // One buffer for every folder and input: the reads below finish before the
  // walk goes down a level, and a fresh zeroed 64 KiB per folder cost more
  // than reading its files.
  static std::vector<uint8_t> buffer(65536);
  for (uint32_t i = 0; i < folder->children.count() && stats.items <= kMaxWalkItems; ++i) {
    TVolumeItem* item = folder->children.get(i);
    if (!item) continue;
    ++stats.items;
    item->getStatusText();
    item->getAttributesText();
    item->getEntryOffset();
    item->getDataOffset();
    if (outcomeKept())
      noteOutcome(Format("%d %s %d %d", depth, item->getName(), item->getSize(), static_cast<int64_t>(item->fStatus)));
    if (item->isContainer()) {
      walkAndRead(item, stats, depth + 1);
      continue;
    }
    const int64_t size = item->getSize();
    const int64_t want = std::min<int64_t>(std::max<int64_t>(size, 0), kFileReadCap);
    uint64_t sum = 0;
    for (int64_t ofs = 0; ofs < want && stats.bytesRead < kTotalReadCap;) {
      const auto piece = static_cast<int32_t>(std::min<int64_t>(want - ofs, ofs == 0 ? 1000 : 65536));
      const int32_t n = item->readFileAt(buffer.data(), piece, ofs);
      FUZZ_CHECK(n <= piece, "a file read answered more bytes than asked for");
      if (n <= 0) break;
      if (outcomeKept())
        for (int32_t i = 0; i < n; ++i) sum = sum * 1099511628211ULL + buffer[static_cast<size_t>(i)];
      stats.bytesRead += n;
      ofs += n;
    }
    if (outcomeKept()) noteOutcome(Format("read %d", static_cast<int64_t>(sum & 0x7FFFFFFFFFFFFFFF)));
    if (size > 0) {
      FUZZ_CHECK(item->readFileAt(buffer.data(), 100, size - 1) <= 1, "a read at a file's last byte answered more");
      FUZZ_CHECK(item->readFileAt(buffer.data(), 100, size) <= 0, "a read at a file's end answered bytes");
    }
  }
}

namespace {
// Whether a folder holds exactly one entry, told without listing it where
// the folder's size tells it: a folder of tmpfs is 40 bytes and 20 more per
// entry. False (to be found out by listing) on any other file system.
bool holdsOneEntry(const std::string& folder) {
  static const bool tmpfs = [&] {
    struct statfs fs {};
    return ::statfs(folder.c_str(), &fs) == 0 && static_cast<unsigned long>(fs.f_type) == TMPFS_MAGIC;
  }();
  struct stat st {};
  return tmpfs && ::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_size == 40 + 20;
}
}  // namespace

TreeCount saveTreeChecked(TVolumeItem* root, int64_t byteBudget,
                          const std::function<bool(const std::string& dest)>& cancel) {
  // The scratch folder holding "outside" holding an empty destination "dest",
  // made so once and left so by every checked save after its checks. The
  // destination is there before the save, as one a user picks usually is.
  static std::string scratch, outside, dest;
  const auto makeBelowScratch = [] { return ::mkdir(outside.c_str(), 0700) == 0 && ::mkdir(dest.c_str(), 0700) == 0; };
  if (gSaveReadyPid != processId()) {
    scratch = freshScratch();
    outside = scratch + "/outside";
    dest = outside + "/dest";
    if (makeBelowScratch()) gSaveReadyPid = processId();
  }
  TVolumeItemList list;
  list.push(root);
  // One working buffer for every run: a fresh megabyte per input cost the
  // save targets more than the save itself.
  static std::vector<uint8_t> buffer(1 << 20);
  TSaveParams save(buffer.data(), static_cast<int32_t>(buffer.size()));
  save.destinationFolder = dest;
  save.recursive = true;
  save.onAskOverwrite = [](TBaseObject*, TGeneralParams&) { return 4; };  // yes to all
  save.onDiskFull = [](TBaseObject*, TGeneralParams&) { return 1; };      // cancel
  // A sidecar file (a named stream, a resource fork) asks the cancel once a
  // megabyte with nothing of the save's own count moving, and a sparse
  // stream may claim gigabytes: three such asks in a row (two megabytes of
  // it, past what any input reaches only there) end the save.
  struct {
    TBaseObject* sender = nullptr;
    int64_t bytes = -1;
    int64_t items = -1;
    std::string name;
    int repeats = 0;
  } last;
  save.onCheckCancel = [&](TBaseObject* sender, TGeneralParams& p) {
    if (sender == last.sender && p.bytesProcessed == last.bytes && p.itemsProcessed == last.items &&
        p.currentName == last.name) {
      if (++last.repeats >= 3) return true;
    } else {
      last = {sender, p.bytesProcessed, p.itemsProcessed, p.currentName, 0};
    }
    return save.bytesProcessed > byteBudget || (cancel && cancel(dest));
  };
  saveItemList(list, save);

  // The destination counted and emptied in one walk; emptied whole, it stays
  // for the next save.
  TreeCount c;
  bool destEmptied = false;
  if (const int fd = openFolderAt(AT_FDCWD, dest.c_str()); fd >= 0) {
    ++c.folders;
    destEmptied = walkBelowAt(fd, 0, &c, true, outcomeKept());
    ::close(fd);
  } else if (struct stat st {}; ::lstat(dest.c_str(), &st) == 0) {
    ++(S_ISLNK(st.st_mode) ? c.links : S_ISREG(st.st_mode) ? c.files : S_ISDIR(st.st_mode) ? c.folders : c.others);
  }
  noteOutcome(Format("saved %d files, %d folders, %d bytes", c.files, c.folders, c.bytes));
  FUZZ_CHECK(c.links == 0 && c.others == 0, "the save made a link or a special file");
  // Nothing beside the destination, at either level above it. Each folder
  // holding just the one below it is as the next save needs it.
  if (destEmptied && holdsOneEntry(outside) && holdsOneEntry(scratch)) return c;
  // Otherwise: emptied of the destination, each folder can be removed. Only
  // one that cannot is listed, to tell what lies there; then the folders are
  // made anew.
  const bool destGone = ::rmdir(dest.c_str()) == 0 || ::unlink(dest.c_str()) == 0;
  const auto onlyEntry = [](const std::string& folder, const char* allowed) {
    for (size_t i = 0, n = listFolder(folder, 0); i < n; ++i)
      FUZZ_CHECK(std::strcmp(entryName(0, i), allowed) == 0, "the save wrote outside its destination");
  };
  const bool removed = destGone && ::rmdir(outside.c_str()) == 0 && ::rmdir(scratch.c_str()) == 0;
  if (!removed) {
    onlyEntry(scratch, "outside");
    onlyEntry(outside, "dest");
  }
  if (!removed || ::mkdir(scratch.c_str(), 0700) != 0 || !makeBelowScratch()) gSaveReadyPid = 0;
  return c;
}

}  // namespace vantrel::fuzz

// ---------------------------------------------------------------------------

namespace vantrel::fuzz {

namespace {
// What one save may write to the memory-backed destination: several times
// the largest input, and more than the megabyte past which a file is written
// under its .incomplete name until whole. More only wrote zeros (a file the
// volume claims past the disk's end) at a few milliseconds a megabyte.
constexpr int64_t kSaveByteBudget = 8 << 20;
}  // namespace

void saveWholeTree(TVolumeItem* root, int64_t maxEntries) {
  if (!root) return;
  TVolumeItemList list;
  list.push(root);

  // The overall size, as measured before the save.
  TCalcOverAllSizeParams sizes;
  sizes.recursive = true;
  sizes.onCheckCancel = [&](TBaseObject*, TGeneralParams&) {
    return sizes.foldersWalked + sizes.overallCount > maxEntries;
  };
  traverseItemList(list, sizes);
  FUZZ_CHECK(sizes.foldersWalked + sizes.overallCount <= maxEntries,
             "the size walk met more items than the volume can hold");

  int64_t checks = 0;
  bool tooMany = false;
  const TreeCount c = saveTreeChecked(root, kSaveByteBudget, [&](const std::string& dest) {
    if (++checks % 64 == 0) {
      const TreeCount now = countTree(dest);
      tooMany = now.files + now.folders > maxEntries + 1;
    }
    return tooMany;
  });
  FUZZ_CHECK(!tooMany && c.files + c.folders <= maxEntries + 1,
             "the save made more files and folders than the volume can hold");
}

}  // namespace vantrel::fuzz

namespace vantrel::fuzz {

void walkDumpAndSave(TVolume& volume, int64_t maxChecks) {
  TVolumeItem* root = volume.RootItem();
  if (!root) return;
  std::vector<std::string> lines;
  volume.dumpProperties(lines);
  WalkStats stats;
  walkAndRead(root, stats);
  int64_t checks = 0;
  saveTreeChecked(root, int64_t{32} << 20, [&](const std::string&) { return ++checks > maxChecks; });
}

void mountWalkDumpAndSave(const uint8_t* data, size_t size,
                          const std::function<std::unique_ptr<TVolume>(TDisk*)>& makeVolume, int64_t maxChecks) {
  init();
  const TInputImageRelease release;
  const TSparseImage& image = inputImage(data, size);
  if (image.size() == 0) return;
  TSparseDisk disk(image);
  disk.open(false);
  std::unique_ptr<TVolume> volume = makeVolume(&disk);
  if (!volume->mount(true, true) || !volume->RootItem()) return;
  walkDumpAndSave(*volume, maxChecks);
}

}  // namespace vantrel::fuzz
