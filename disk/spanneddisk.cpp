#include "disk/spanneddisk.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

namespace vantrel {

namespace {

std::string fileNameOnly(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Sets whose member-disk read runs on this thread: a set reached again
// through its own members would recurse without end.
thread_local std::vector<const TDisk*> activeReads;

}  // namespace

TSpannedDisk::TSpannedDisk(const std::vector<std::string>& files, const std::string& number, int64_t size,
                           bool writable)
    : TDisk("TSpannedDisk"), requestedSize(std::max<int64_t>(0, size)), setNumber(number) {
  setBlockSize(512);
  diskType = TDiskType::Unknown;
  flags |= dfImage;
  if (writable) logFmt(TLogLevel::ERROR, "spanned image sets are read-only: the set is opened for reading");
  for (const std::string& f : files) addSubDiskFile(f, false);
  flags |= dfisWhole;
  idChanged = true;
  name = getID();
  open(false);
}

TSpannedDisk::~TSpannedDisk() {
  freePartitions();
  // Member disks belong to others; member files still open are only given back.
  for (auto& m : members) {
    if (m.handle != INVALID_HANDLE_VALUE) FileCloseUNC(m.handle);
    m.handle = INVALID_HANDLE_VALUE;
  }
}

uint64_t TSpannedDisk::getModificationIndicator() {
  uint64_t sum = 0;
  for (const auto& m : members) {
    if (m.disk) sum += m.disk->getModificationIndicator();
    else if (!m.name.empty()) sum += static_cast<uint64_t>(FileDateUNC(m.name));
  }
  return sum;
}

std::string TSpannedDisk::getID() {
  if (!getName().empty() && !idChanged) return getName();
  idChanged = false;
  std::string id = Format("SpannedDisk_%s(", setNumber);
  for (size_t i = 0; i < members.size(); ++i) {
    if (i > 0) id += "; ";
    id += fileNameOnly(members[i].name);
  }
  return id + ")";
}

TSpannedDiskInfo* TSpannedDisk::selected() {
  const int32_t i = getSelectedSubDisk();
  if (i < 0 || i >= static_cast<int32_t>(members.size())) return nullptr;
  return &members[static_cast<size_t>(i)];
}

int64_t TSpannedDisk::getSubDiskSize() {
  const TSpannedDiskInfo* m = selected();
  return m ? m->size : 0;
}

uint32_t TSpannedDisk::getSubDiskBlockSize() {
  const TSpannedDiskInfo* m = selected();
  return m ? static_cast<uint32_t>(m->memberBlockSize) : 0;
}

// --- members -------------------------------------------------------------------

void TSpannedDisk::fillFileMember(TSpannedDiskInfo& m, const std::string& fileName, bool writable) {
  m.name = fileName;
  m.writable = writable;
  m.size = FileSizeUNC(fileName);
  m.memberBlockCount = m.size / m.memberBlockSize;
}

void TSpannedDisk::memberAdded() {
  if (members.size() == 1) blockCount += members[0].memberBlockCount;  // before any selection the set shows member 0
  idChanged = true;
  setName(getID());
  // A closed set opens its members when it is opened; opening one now would be one open too many.
  if (getLockCount() > 0) openImpl_forFile(static_cast<int32_t>(members.size()) - 1, false);
}

void TSpannedDisk::addSubDiskFile(const std::string& fileName, bool writable) {
  if (writable) logFmt(TLogLevel::ERROR, "spanned image sets are read-only: %s is opened for reading", fileName);
  members.emplace_back();
  fillFileMember(members.back(), fileName, false);
  memberAdded();
}

bool TSpannedDisk::readsThroughThis(TDisk* disk) {
  // Every disk the member reads from: its filtered disk, its parent, and the members of a set.
  std::vector<TDisk*> todo{disk};
  std::set<TDisk*> seen;
  while (!todo.empty()) {
    TDisk* d = todo.back();
    todo.pop_back();
    if (!d || !seen.insert(d).second) continue;
    if (d == this) return true;
    todo.push_back(d->filteredDisk);
    todo.push_back(d->parentDisk);
    if (auto* set = dynamic_cast<TSpannedDisk*>(d))
      for (const auto& m : set->members) todo.push_back(m.disk);
  }
  return false;
}

void TSpannedDisk::addSubDisk(TDisk* disk, bool writable) {
  if (!disk) return;
  if (readsThroughThis(disk)) {
    logFmt(TLogLevel::ERROR, "a spanned set cannot hold itself as a member: %s refused", disk->getID());
    return;
  }
  if (writable) logFmt(TLogLevel::ERROR, "spanned image sets are read-only: %s is opened for reading", disk->getID());
  TSpannedDiskInfo m;
  m.disk = disk;
  m.size = disk->getSize();
  m.memberBlockCount = disk->getBlockCount();
  m.name = disk->getSourceName();
  m.memberBlockSize = disk->getBlockSize();
  members.push_back(m);
  memberAdded();
}

// --- open and close ------------------------------------------------------------

bool TSpannedDisk::openImpl_forFile(int32_t index, bool writable) {
  if (index < 0 || index >= static_cast<int32_t>(members.size())) {
    logFmt(TLogLevel::ERROR, "index=%d out of bounds disk_count=%d", index, members.size());
    return false;
  }
  TSpannedDiskInfo& m = members[static_cast<size_t>(index)];
  if (m.disk) return m.disk->open(false);
  logFmt(TLogLevel::INFO, "TSpannedDisk.openImpl_forFile %s", m.name);
  if (m.handle != INVALID_HANDLE_VALUE) {
    logFmt(TLogLevel::ERROR, "handle already opened: %s, lockCount=%d", m.name, getLockCount());
    return false;
  }
  m.writable = writable;
  m.created = false;
  if (!FileExistsUNC(m.name)) {
    logFmt(TLogLevel::INFO, "image file not found: %s", m.name);
    return false;
  }
  m.handle = FileOpenUNC(m.name, fmOpenRead | fmShareDenyWrite);
  if (m.handle == INVALID_HANDLE_VALUE) {
    logFmt(TLogLevel::ERROR, "error, could not open handle for %s", m.name);
    return false;
  }
  m.memberBlockCount = requestedSize > 0 ? requestedSize / m.memberBlockSize : FileSizeUNC(m.name) / m.memberBlockSize;
  return true;
}

void TSpannedDisk::closeImpl_forDisk(int32_t index) {
  if (index < 0 || index >= static_cast<int32_t>(members.size())) return;
  TSpannedDiskInfo& m = members[static_cast<size_t>(index)];
  if (m.disk) {
    m.disk->close();
  } else if (m.handle != INVALID_HANDLE_VALUE) {
    logFmt(TLogLevel::INFO, "TSpannedDisk.closeImpl_forDisk (%s)", m.name);
    FileCloseUNC(m.handle);
    m.handle = INVALID_HANDLE_VALUE;
  }
}

bool TSpannedDisk::openImpl(bool writable) {
  if (writable) {
    logFmt(TLogLevel::ERROR, "spanned image sets are read-only: writable open refused");
    return false;
  }
  for (int32_t i = 0; i < static_cast<int32_t>(members.size()); ++i) {
    if (openImpl_forFile(i, false)) continue;
    // The members opened so far are closed again: the set stays closed as a whole.
    for (int32_t j = 0; j < i; ++j) closeImpl_forDisk(j);
    return false;
  }
  openedWritable = false;
  return true;
}

void TSpannedDisk::closeImpl() {
  for (int32_t i = 0; i < static_cast<int32_t>(members.size()); ++i) closeImpl_forDisk(i);
}

// --- transfers -----------------------------------------------------------------

bool TSpannedDisk::readBlocksImpl(int64_t first, int64_t count, void* buffer) {
  const TSpannedDiskInfo* m = selected();
  const bool ok = m && !m->disk ? readFileMember(first, count, buffer) : readDiskMember(first, count, buffer);
  if (!ok && count > 0) std::memset(buffer, 0, static_cast<size_t>(count) * getBlockSize());
  return ok;
}

bool TSpannedDisk::readFileMember(int64_t first, int64_t count, void* buffer) {
  const int64_t bs = getBlockSize();
  const int32_t shift = getBlockShift();
  if (first < 0) {
    logFmt(TLogLevel::ERROR, "Bad read result. Blk%d, cnt=%d", first, count);
    return false;
  }
  // Only the low 60 bits of the byte offset address the member file.
  const uint64_t offset = (static_cast<uint64_t>(first) << shift) & ((uint64_t{1} << 60) - 1);
  first = static_cast<int64_t>(offset >> shift);
  const TSpannedDiskInfo* m = selected();
  bool ok = m && m->handle != INVALID_HANDLE_VALUE && count > 0 && first <= getBlockCount() - count;
  if (ok) {
    uint8_t* p = static_cast<uint8_t*>(buffer);
    const int64_t length = count * bs;
    int64_t got = 0;
    while (got < length) {
      const ssize_t n = ::pread(m->handle, p + got, static_cast<size_t>(length - got), static_cast<off_t>(first * bs + got));
      if (n > 0) {
        got += n;
      } else if (n == 0 || errno != EINTR) {
        break;
      }
    }
    if (got < length) {
      incErrorCounter(1);
      ok = false;
    }
  }
  if (!ok) logFmt(TLogLevel::ERROR, "Bad read result. Blk%d, cnt=%d", first, count);
  return ok;
}

bool TSpannedDisk::readDiskMember(int64_t first, int64_t count, void* buffer) {
  TSpannedDiskInfo* m = selected();
  if (!m || !m->disk || m->disk == this) return false;
  if (std::find(activeReads.begin(), activeReads.end(), this) != activeReads.end()) {
    logFmt(TLogLevel::ERROR, "read of %s reached the set again through its members", getID());
    return false;
  }
  activeReads.push_back(this);
  bool ok = false;
  try {
    ok = m->disk->readBlocks(first, count, buffer);
  } catch (...) {
    activeReads.pop_back();
    throw;
  }
  activeReads.pop_back();
  return ok;
}

bool TSpannedDisk::writeBlocksImpl(int64_t first, int64_t count, const void* buffer) {
  logFmt(TLogLevel::ERROR, "spanned image sets are read-only: write of blk %d, cnt %d refused", first, count);
  return false;
}

}  // namespace vantrel
