#include "disk/vmdkdisk.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>

#include "foundation/bytes.h"
#include "foundation/fileread.h"
#include "foundation/logger.h"
#include "foundation/utils.h"

namespace vantrel {

namespace {

constexpr int64_t kSector = 512;
constexpr int64_t kMaxSectors = std::numeric_limits<int64_t>::max() / kSector;

std::string fileNameOnly(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string folderOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return {};
  return slash == 0 ? "/" : path.substr(0, slash);
}

bool isSpaceOrControl(char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7F; }

std::string trim(const std::string& s) {
  size_t a = 0;
  size_t b = s.size();
  while (a < b && isSpaceOrControl(s[a])) ++a;
  while (b > a && isSpaceOrControl(s[b - 1])) --b;
  return s.substr(a, b - a);
}

std::string withoutQuotes(std::string s) {
  s.erase(std::remove(s.begin(), s.end(), '"'), s.end());
  return s;
}

// A decimal number of digits only, within int64.
bool parseDecimal(const std::string& s, int64_t& value) {
  if (s.empty() || s.size() > 19) return false;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    const int d = c - '0';
    if (v > (std::numeric_limits<int64_t>::max() - d) / 10) return false;
    v = v * 10 + d;
  }
  value = v;
  return true;
}

bool parseHex32(const std::string& s, uint32_t& value) {
  if (s.empty() || s.size() > 8) return false;
  uint32_t v = 0;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return false;
    v = v << 4 | static_cast<uint32_t>(d);
  }
  value = v;
  return true;
}

// Tokens at blanks; a double-quoted part is one token with its quotes.
std::vector<std::string> tokenize(const std::string& line) {
  std::vector<std::string> tokens;
  std::string cur;
  bool quoted = false;
  bool any = false;
  for (char c : line) {
    if (c == '"') {
      quoted = !quoted;
      cur += c;
      any = true;
    } else if (!quoted && (c == ' ' || c == '\t')) {
      if (any) tokens.push_back(cur);
      cur.clear();
      any = false;
    } else {
      cur += c;
      any = true;
    }
  }
  if (any) tokens.push_back(cur);
  return tokens;
}

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::string cur;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r' || c == '\n') {
      lines.push_back(cur);
      cur.clear();
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) lines.push_back(cur);
  return lines;
}

bool isAccessWord(const std::string& s) { return s == "RW" || s == "RDONLY" || s == "NOACCESS"; }

bool parseExtentLine(const std::string& line, TVmdkDescriptor& d, std::string& error) {
  const std::vector<std::string> t = tokenize(line);
  auto e = std::make_unique<TVmdkExtent>();
  if (t.size() < 4) {
    error = Format("malformed extent line (access, size, type and file expected): %s", line);
    return false;
  }
  e->access = t[0];
  if (!parseDecimal(t[1], e->sectors)) {
    error = Format("malformed extent line (size \"%s\" is no sector count): %s", t[1], line);
    return false;
  }
  e->extentType = t[2];
  e->fileName = withoutQuotes(t[3]);
  if (e->fileName.empty() || e->fileName.find('\0') != std::string::npos) {
    error = Format("malformed extent line (no file name): %s", line);
    return false;
  }
  if (t.size() > 4 && !parseDecimal(t[4], e->offset)) {
    error = Format("malformed extent line (offset \"%s\" is no sector number): %s", t[4], line);
    return false;
  }
  if (e->offset > kMaxSectors - e->sectors) {
    error = Format("malformed extent line (offset and size pass the largest disk): %s", line);
    return false;
  }
  d.extents.push_back(std::move(e));
  return true;
}

void parseKeyLine(const std::string& line, size_t eq, TVmdkDescriptor& d) {
  const std::string key = trim(line.substr(0, eq));
  const std::string value = withoutQuotes(trim(line.substr(eq + 1)));
  bool known = true;
  // The writers add keys this reader has no use for (qemu-img and VMware
  // write ddb.virtualHWVersion, ddb.toolsVersion, ddb.uuid, encoding, ...): a
  // healthy disk has them, so they are noted, not warned about. A known key
  // whose value cannot be read is a damaged descriptor.
  bool malformed = true;
  if (key == "version") {
    d.version = value;
  } else if (key == "CID") {
    known = parseHex32(value, d.CID);
  } else if (key == "parentCID") {
    known = parseHex32(value, d.parentCID);
  } else if (key == "createType") {
    d.createType = value;
  } else if (key == "parentFileNameHint") {
    d.parentFileNameHint = value;
  } else if (key == "ddb.adapterType") {
    d.adapterType = value;
  } else if (key == "ddb.geometry.sectors") {
    known = parseDecimal(value, d.geometrySectors);
  } else if (key == "ddb.geometry.heads") {
    known = parseDecimal(value, d.geometryHeads);
  } else if (key == "ddb.geometry.cylinders") {
    known = parseDecimal(value, d.geometryCylinders);
  } else {
    known = false;
    malformed = false;
  }
  if (!known) LogFmt(malformed ? TLogLevel::WARNING : TLogLevel::INFO, "Unknown key: %10s = %s", key, value);
}

bool isRegularFile(const std::string& path) {
  struct stat st {};
  if (::stat(SysPath(path).c_str(), &st) == 0) return S_ISREG(st.st_mode);
  return errno == ENAMETOOLONG && FileExistsUNC(path);
}

// The path with every link and "." or ".." resolved, for comparing files.
std::string canonicalPath(const std::string& path) {
  char resolved[PATH_MAX];
  if (::realpath(SysPath(path).c_str(), resolved)) return resolved;
  std::error_code ec;
  const std::filesystem::path p = std::filesystem::absolute(SysPath(path), ec);
  return ec ? path : p.lexically_normal().string();
}

}  // namespace

// --- descriptor ----------------------------------------------------------------

bool IsSupportedVmdkCreateType(const std::string& t) {
  return t == "monolithicSparse" || t == "monolithicFlat" || t == "2GbMaxExtentSparse" || t == "2GbMaxExtentFlat" ||
         t == "twoGbMaxExtentSparse" || t == "twoGbMaxExtentFlat";
}

bool ParseVmdkDescriptor(const std::string& text, TVmdkDescriptor& d, std::string& error) {
  for (const std::string& raw : splitLines(text)) {
    const std::string line = trim(raw);
    if (line.size() <= 2 || line[0] == '#') continue;
    const std::vector<std::string> t = tokenize(line);
    // The access word marks an extent line, whatever its quoted file name holds.
    if (!t.empty() && isAccessWord(t[0])) {
      if (!parseExtentLine(line, d, error)) return false;
      continue;
    }
    const size_t eq = line.find('=');
    if (eq == std::string::npos) {
      LogFmt(TLogLevel::WARNING, "Unknown descriptor line: %s", line);
      continue;
    }
    parseKeyLine(line, eq, d);
  }
  return true;
}

// --- sparse header -------------------------------------------------------------

TVmdkSparseHeader TVmdkSparseHeader::decode(const uint8_t* p) {
  TVmdkSparseHeader h;
  if (Get32(p) != kMagic) return h;
  h.magicNumber = Get32(p);
  h.version = Get32(p + 4);
  h.flags = Get32(p + 8);
  h.capacity = Get64(p + 12);
  h.grainSize = Get64(p + 20);
  h.descriptorOffset = Get64(p + 28);
  h.descriptorSize = Get64(p + 36);
  h.numGTEsPerGT = Get32(p + 44);
  h.rgdOffset = Get64(p + 48);
  h.gdOffset = Get64(p + 56);
  h.overHead = Get64(p + 64);
  h.uncleanShutdown = p[72];
  h.singleEndLineChar = static_cast<char>(p[73]);
  h.nonEndLineChar = static_cast<char>(p[74]);
  h.doubleEndLineChar1 = static_cast<char>(p[75]);
  h.doubleEndLineChar2 = static_cast<char>(p[76]);
  h.compressAlgorithm = Get16(p + 77);
  return h;
}

std::string TVmdkSparseHeader::check(int64_t sectors, int64_t fileSize) const {
  if (!hasMagic()) return "no sparse extent header (magic number KDMV missing)";
  if ((flags & (kFlagCompressed | kFlagMarkers)) != 0 || compressAlgorithm != 0)
    return Format("compressed grains (flags %x, compression %d) are not supported", flags, compressAlgorithm);
  if (grainSize == 0 || grainSize > TVmdkDisk::kMaxGrainSize || !IsPowerOfTwo(grainSize))
    return Format("grain size %d is not a power of two from 1 to %d sectors", grainSize, TVmdkDisk::kMaxGrainSize);
  if (numGTEsPerGT == 0 || numGTEsPerGT > TVmdkDisk::kMaxGTEsPerGT)
    return Format("%d grain-table entries per table: expected 1 to %d", numGTEsPerGT, TVmdkDisk::kMaxGTEsPerGT);
  if (sectors < 0 || static_cast<uint64_t>(sectors) > capacity)
    return Format("extent of %d sectors is larger than the file's capacity of %d sectors", sectors, capacity);
  const int64_t perTable = static_cast<int64_t>(grainSize) * numGTEsPerGT;
  const int64_t tables = sectors / perTable + (sectors % perTable ? 1 : 0);
  if (tables * 4 > TVmdkDisk::kMaxGrainDirectoryBytes)
    return Format("grain directory of %d entries is too large", tables);
  if (gdOffset == 0 || gdOffset > static_cast<uint64_t>(fileSize / kSector) ||
      static_cast<int64_t>(gdOffset) * kSector + tables * 4 > fileSize)
    return Format("grain directory at sector %d (%d entries) lies outside the file of %d bytes", gdOffset, tables,
                  fileSize);
  return {};
}

// --- life cycle ----------------------------------------------------------------

TVmdkDisk::TVmdkDisk(const std::string& file) : TDisk("TVmdkDisk"), fileName(file) { construct({}); }

TVmdkDisk::TVmdkDisk(const std::string& file, std::vector<std::string> chain) : TDisk("TVmdkDisk"), fileName(file) {
  construct(std::move(chain));
}

void TVmdkDisk::construct(std::vector<std::string> chain) {
  descriptor = std::make_unique<TVmdkDescriptor>();
  diskType = TDiskType::Unknown;
  flags |= dfisWhole | dfVMDK;
  devicePath = fileName;
  mountPoint = fileName;
  name = "VMDK file (" + fileNameOnly(fileName) + ")";
  if (fileName.empty()) {
    refusal_ = "no file name";
    return;
  }
  if (!isRegularFile(fileName)) {
    logFmt(TLogLevel::ERROR, "VMDK file not found: %s", fileName);
    refusal_ = "VMDK file not found: " + fileName;
    return;
  }
  if (!readDescriptor()) return;
  if (!IsSupportedVmdkCreateType(descriptor->createType)) {
    logFmt(TLogLevel::ERROR, "createType not supported: %s", descriptor->createType);
    refusal_ = "createType not supported: " + descriptor->createType;
    return;
  }
  if (descriptor->extents.empty()) return refuse("the descriptor lists no extents");
  extentStarts_.clear();
  int64_t total = 0;
  for (auto& e : descriptor->extents) {
    extentStarts_.push_back(total);
    if (e->sectors > kMaxSectors - total) return refuse("the extents add up to more sectors than a disk can hold");
    total += e->sectors;
    if (!setUpExtent(*e)) return;
  }
  extentStarts_.push_back(total);
  totalSectors_ = total;
  if (!descriptor->parentFileNameHint.empty() && !setUpParent(std::move(chain))) return;
  dump();
  open(false);
}

TVmdkDisk::~TVmdkDisk() {
  freePartitions();
  closeAllExtents();
  // The parent goes with its child; a lock the child held dies with it.
}

void TVmdkDisk::refuse(const std::string& reason) {
  refusal_ = reason;
  logFmt(TLogLevel::ERROR, "VMDK %s refused: %s", fileName, reason);
  closeAllExtents();
}

std::string TVmdkDisk::resolve(const std::string& path) const {
  if (!path.empty() && path[0] == '/') return path;
  const std::string folder = folderOf(fileName);
  return folder.empty() ? path : folder + "/" + path;
}

std::string TVmdkDisk::getID() { return "VMDKDisk_" + fileNameOnly(fileName); }

bool TVmdkDisk::readDescriptor() {
  const THandle fd = FileOpenUNC(fileName, fmOpenRead | fmShareDenyWrite);
  if (fd == INVALID_HANDLE_VALUE) {
    refuse(Format("cannot open the file: %s", std::string(std::strerror(errno))));
    return false;
  }
  struct stat st {};
  const int64_t size = ::fstat(fd, &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
  uint8_t raw[TVmdkSparseHeader::kSize] = {};
  const bool gotHeader = size >= static_cast<int64_t>(sizeof raw) && PreadWhole(fd, raw, sizeof raw, 0);
  const TVmdkSparseHeader h = gotHeader ? TVmdkSparseHeader::decode(raw) : TVmdkSparseHeader();
  std::string text;
  std::string fault;
  if (h.hasMagic()) {
    if (h.descriptorOffset == 0) {
      logFmt(TLogLevel::INFO, "no descriptor");
      fault = "a sparse file without a descriptor";
    } else if (h.descriptorSize > static_cast<uint64_t>(kMaxDescriptorSize / kSector)) {
      fault = Format("embedded descriptor of %d sectors is larger than %d bytes", h.descriptorSize, kMaxDescriptorSize);
    } else if (h.descriptorOffset > static_cast<uint64_t>(size / kSector) ||
               static_cast<int64_t>(h.descriptorOffset + h.descriptorSize) * kSector > size) {
      fault = Format("embedded descriptor at sector %d (%d sectors) lies outside the file of %d bytes",
                     h.descriptorOffset, h.descriptorSize, size);
    } else {
      logFmt(TLogLevel::INFO, "embedded descriptor");
      text.resize(static_cast<size_t>(h.descriptorSize * kSector));
      if (!PreadWhole(fd, text.data(), static_cast<int64_t>(text.size()), static_cast<int64_t>(h.descriptorOffset) * kSector))
        fault = "cannot read the embedded descriptor";
    }
  } else {
    const int64_t length = std::min(size, kMaxDescriptorSize);
    text.resize(static_cast<size_t>(length));
    if (length > 0 && !PreadWhole(fd, text.data(), length, 0)) fault = "cannot read the descriptor";
    else if (text.empty() || text[0] != '#') {
      logFmt(TLogLevel::WARNING, "not a text descriptor");
      fault = "not a text descriptor";
    } else if (size > kMaxDescriptorSize) {
      fault = Format("descriptor file of %d bytes is larger than %d bytes", size, kMaxDescriptorSize);
    }
  }
  FileCloseUNC(fd);
  if (!fault.empty()) {
    refuse(fault);
    return false;
  }
  // An embedded descriptor is padded with NUL bytes.
  const size_t nul = text.find('\0');
  if (nul != std::string::npos) text.resize(nul);
  std::string error;
  if (!ParseVmdkDescriptor(text, *descriptor, error)) {
    refuse(error);
    return false;
  }
  // The descriptor inside a monolithic sparse file names that file as it was
  // called when it was made; a copy or a renamed file is still its own
  // extent (as VMware and qemu read it), whatever the descriptor says.
  if (h.hasMagic() && descriptor->createType == "monolithicSparse" && descriptor->extents.size() == 1 &&
      descriptor->extents[0]->isSparse()) {
    TVmdkExtent& e = *descriptor->extents[0];
    // Resolved beside the descriptor's file, that is, to the file itself.
    const std::string self = fileNameOnly(fileName);
    if (e.fileName != self)
      logFmt(TLogLevel::INFO, "embedded descriptor names the extent %s: the file itself is read", e.fileName);
    e.fileName = self;
  }
  return true;
}

bool TVmdkDisk::setUpExtent(TVmdkExtent& e) {
  e.fileName = resolve(e.fileName);
  logFmt(TLogLevel::INFO, "parsing extent: %s ...", e.fileName);
  if (!e.isFlat() && !e.isSparse()) {
    // Kept: the disk opens, and reads of this extent fail.
    logFmt(TLogLevel::WARNING, "extentType not supported: %s", e.extentType);
    return true;
  }
  if (!isRegularFile(e.fileName)) {
    refuse("extent file not found: " + e.fileName);
    return false;
  }
  if (!ensureOpen(e)) {
    refuse("cannot open extent file " + e.fileName);
    return false;
  }
  uint8_t raw[TVmdkSparseHeader::kSize] = {};
  if (e.fileSize >= static_cast<int64_t>(sizeof raw) && readFile(e, raw, sizeof raw, 0))
    e.header = TVmdkSparseHeader::decode(raw);
  if (e.isFlat()) return true;
  const std::string fault = e.header.check(e.sectors, e.fileSize);
  if (!fault.empty()) {
    refuse("extent " + e.fileName + ": " + fault);
    return false;
  }
  const int64_t perTable = static_cast<int64_t>(e.header.grainSize) * e.header.numGTEsPerGT;
  const int64_t tables = e.sectors / perTable + (e.sectors % perTable ? 1 : 0);
  std::vector<uint8_t> bytes(static_cast<size_t>(tables * 4));
  if (!bytes.empty() && !readFile(e, bytes.data(), tables * 4, static_cast<int64_t>(e.header.gdOffset) * kSector)) {
    refuse("cannot read the grain directory of " + e.fileName);
    return false;
  }
  e.grainDirectory.resize(static_cast<size_t>(tables));
  for (int64_t i = 0; i < tables; ++i) e.grainDirectory[static_cast<size_t>(i)] = Get32(bytes.data() + 4 * i);
  return true;
}

bool TVmdkDisk::setUpParent(std::vector<std::string> chain) {
  const std::string parentName = resolve(descriptor->parentFileNameHint);
  logFmt(TLogLevel::INFO, "parsing parents: %s ...", parentName);
  chain.push_back(canonicalPath(fileName));
  const std::string canonical = canonicalPath(parentName);
  if (std::find(chain.begin(), chain.end(), canonical) != chain.end()) {
    refuse("the parent chain loops back to " + parentName);
    return false;
  }
  if (static_cast<int>(chain.size()) >= kMaxParentDepth) {
    refuse(Format("the parent chain is deeper than %d disks", kMaxParentDepth));
    return false;
  }
  parent.reset(new TVmdkDisk(parentName, std::move(chain)));
  if (!parent->getRefusal().empty()) {
    refuse("parent " + parentName + " refused: " + parent->getRefusal());
    return false;
  }
  parentHeld_ = parent->getLockCount() > 0;
  if (!parentHeld_) {
    refuse("parent " + parentName + " did not open");
    return false;
  }
  return true;
}

// --- open and close ------------------------------------------------------------

bool TVmdkDisk::openImpl(bool writable) {
  logFmt(TLogLevel::INFO, "TVMDKDisk.openImpl %s", fileName);
  if (!refusal_.empty()) return false;
  if (writable) {
    logFmt(TLogLevel::ERROR, "VMDK disks are read-only: writable open of %s refused", fileName);
    return false;
  }
  if (!isRegularFile(fileName)) {
    logFmt(TLogLevel::ERROR, "VMDK file not found: %s", fileName);
    return false;
  }
  if (parent && !parentHeld_) {
    parentHeld_ = parent->open(false);
    if (!parentHeld_) return false;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  setBlockSize(kSector);
  blockCount = totalSectors_;
  openedWritable = false;
  open_ = true;
  return true;
}

void TVmdkDisk::closeImpl() {
  logFmt(TLogLevel::INFO, "TVMDKDisk.closeImpl (%s)", fileName);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = false;
    closeAllExtents();
  }
  if (parent && parentHeld_) {
    parent->close();
    parentHeld_ = false;
  }
}

bool TVmdkDisk::ensureOpen(TVmdkExtent& e) {
  if (e.handle != INVALID_HANDLE_VALUE) {
    openExtents_.splice(openExtents_.begin(), openExtents_, e.openPosition);
    return true;
  }
  // A set of many extent files keeps only the most recently used ones open.
  while (openExtents_.size() >= kMaxOpenExtents) closeExtent(*openExtents_.back());
  const THandle fd = FileOpenUNC(e.fileName, fmOpenRead | fmShareDenyWrite);
  if (fd == INVALID_HANDLE_VALUE) {
    logFmt(TLogLevel::ERROR, "error opening file %s", e.fileName);
    return false;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    logFmt(TLogLevel::ERROR, "extent %s is no regular file", e.fileName);
    FileCloseUNC(fd);
    return false;
  }
  ++extentOpens_;
  e.handle = fd;
  e.fileSize = static_cast<int64_t>(st.st_size);
  openExtents_.push_front(&e);
  e.openPosition = openExtents_.begin();
  return true;
}

void TVmdkDisk::closeExtent(TVmdkExtent& e) {
  if (e.handle == INVALID_HANDLE_VALUE) return;
  FileCloseUNC(e.handle);
  e.handle = INVALID_HANDLE_VALUE;
  openExtents_.erase(e.openPosition);
}

void TVmdkDisk::closeAllExtents() {
  while (!openExtents_.empty()) closeExtent(*openExtents_.front());
}

// --- reading -------------------------------------------------------------------

bool TVmdkDisk::readFile(TVmdkExtent& e, void* buffer, int64_t length, int64_t offset) {
  if (!ensureOpen(e)) return false;
  if (offset < 0 || length > e.fileSize || offset > e.fileSize - length) return false;
  return PreadWhole(e.handle, buffer, length, offset);
}

bool TVmdkDisk::readBlocksImpl(int64_t first, int64_t count, void* buffer) {
  return readSectors(first, count, static_cast<uint8_t*>(buffer));
}

bool TVmdkDisk::readSectors(int64_t sector, int64_t count, uint8_t* out) {
  std::lock_guard<std::mutex> lock(mutex_);
  return readSectorsLocked(sector, count, out);
}

bool TVmdkDisk::readSectorsLocked(int64_t sector, int64_t count, uint8_t* out) {
  if (count <= 0) return count == 0;
  if (!open_) {
    std::memset(out, 0, static_cast<size_t>(count * kSector));
    logFmt(TLogLevel::ERROR, "read of %s while it is closed", fileName);
    return false;
  }
  bool ok = true;
  while (count > 0) {
    if (sector < 0 || sector >= totalSectors_) {
      logFmt(TLogLevel::WARNING, "sector out of range: %d", sector);
      std::memset(out, 0, static_cast<size_t>(count * kSector));
      return false;
    }
    const size_t k =
        static_cast<size_t>(std::upper_bound(extentStarts_.begin(), extentStarts_.end(), sector) - extentStarts_.begin()) - 1;
    TVmdkExtent& e = *descriptor->extents[k];
    const int64_t r = sector - extentStarts_[k];
    const int64_t n = std::min(count, e.sectors - r);
    bool piece;
    if (e.isFlat()) {
      piece = readFlat(e, r, n, out);
    } else if (e.isSparse()) {
      piece = readSparse(e, extentStarts_[k], r, n, out);
    } else {
      logFmt(TLogLevel::WARNING, "extentType not supported: %s", e.extentType);
      std::memset(out, 0, static_cast<size_t>(n * kSector));
      piece = false;
    }
    ok = ok && piece;
    sector += n;
    count -= n;
    out += n * kSector;
  }
  return ok;
}

bool TVmdkDisk::readFlat(TVmdkExtent& e, int64_t r, int64_t count, uint8_t* out) {
  if (readFile(e, out, count * kSector, (e.offset + r) * kSector)) return true;
  std::memset(out, 0, static_cast<size_t>(count * kSector));
  logFmt(TLogLevel::ERROR, "read error in extent %s at sector %d (%d sectors)", e.fileName, e.offset + r, count);
  incErrorCounter(1);
  return false;
}

bool TVmdkDisk::grainEntry(TVmdkExtent& e, int64_t r, uint32_t& entry) {
  const int64_t g = static_cast<int64_t>(e.header.grainSize);
  const int64_t perTable = g * e.header.numGTEsPerGT;
  bool failed = false;
  const uint32_t* table = grainTable(e, r / perTable, failed);
  if (failed) return false;
  entry = table ? table[(r % perTable) / g] : 0;
  return true;
}

const uint32_t* TVmdkDisk::grainTable(TVmdkExtent& e, int64_t directoryIndex, bool& failed) {
  failed = false;
  if (directoryIndex < 0 || directoryIndex >= static_cast<int64_t>(e.grainDirectory.size())) {
    failed = true;
    return nullptr;
  }
  const uint32_t tableSector = e.grainDirectory[static_cast<size_t>(directoryIndex)];
  if (tableSector == 0) return nullptr;  // no table: no grain of it was ever written
  TVmdkExtent::TableSlot& slot = e.tables[static_cast<size_t>(directoryIndex) % TVmdkExtent::kTableSlots];
  if (slot.directoryIndex == directoryIndex) return slot.entries.data();
  const int64_t n = e.header.numGTEsPerGT;
  std::vector<uint8_t> bytes(static_cast<size_t>(n * 4));
  if (!readFile(e, bytes.data(), n * 4, int64_t{tableSector} * kSector)) {
    logFmt(TLogLevel::ERROR, "grain table %d of %s at sector %d cannot be read", directoryIndex, e.fileName,
           tableSector);
    failed = true;
    return nullptr;
  }
  slot.entries.resize(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) slot.entries[static_cast<size_t>(i)] = Get32(bytes.data() + 4 * i);
  slot.directoryIndex = directoryIndex;
  return slot.entries.data();
}

bool TVmdkDisk::readSparse(TVmdkExtent& e, int64_t extentStart, int64_t r, int64_t count, uint8_t* out) {
  const int64_t g = static_cast<int64_t>(e.header.grainSize);
  bool ok = true;
  while (count > 0) {
    const int64_t within = r % g;
    uint32_t entry = 0;
    if (!grainEntry(e, r, entry)) {
      const int64_t n = std::min(count, g - within);
      std::memset(out, 0, static_cast<size_t>(n * kSector));
      ok = false;
      r += n;
      count -= n;
      out += n * kSector;
      continue;
    }
    // Grains of the same kind (allocated one after another in the file, or
    // unallocated, or zeroed) are served together.
    enum class Kind { parentOrZero, zero, data };
    const auto kindOf = [](uint32_t v) { return v == 0 ? Kind::parentOrZero : v == 1 ? Kind::zero : Kind::data; };
    const Kind kind = kindOf(entry);
    int64_t run = std::min(count, g - within);
    uint64_t nextEntry = uint64_t{entry} + static_cast<uint64_t>(g);
    while (run < count) {
      uint32_t next = 0;
      if (!grainEntry(e, r + run, next) || kindOf(next) != kind || (kind == Kind::data && next != nextEntry)) break;
      run += std::min(count - run, g);
      nextEntry += static_cast<uint64_t>(g);
    }
    const size_t bytes = static_cast<size_t>(run * kSector);
    if (kind == Kind::data) {
      if (!readFile(e, out, run * kSector, (int64_t{entry} + within) * kSector)) {
        std::memset(out, 0, bytes);
        logFmt(TLogLevel::ERROR, "read error in extent %s: grain at sector %d (%d sectors)", e.fileName,
               int64_t{entry} + within, run);
        incErrorCounter(1);
        ok = false;
      }
    } else if (kind == Kind::parentOrZero && parent) {
      // The parent shows through; past its end there is nothing but zeros.
      const int64_t s = extentStart + r;
      const int64_t fromParent = std::clamp<int64_t>(parent->totalSectors_ - s, 0, run);
      if (fromParent > 0 && !parent->readSectors(s, fromParent, out)) ok = false;
      std::memset(out + fromParent * kSector, 0, static_cast<size_t>((run - fromParent) * kSector));
    } else {
      std::memset(out, 0, bytes);
    }
    r += run;
    count -= run;
    out += bytes;
  }
  return ok;
}

// --- diagnosis -----------------------------------------------------------------

void TVmdkDisk::dump() {
  const TVmdkDescriptor& d = *descriptor;
  logFmt(TLogLevel::INFO, "----------------------------VMDK %s -------------------------------", fileName);
  logFmt(TLogLevel::INFO, "---VMDK Descriptor---");
  logFmt(TLogLevel::INFO, "version              %s", d.version);
  if (d.version != "1") logFmt(TLogLevel::WARNING, "unknown version - expected version 1");
  logFmt(TLogLevel::INFO, "contentID            %x", d.CID);
  logFmt(TLogLevel::INFO, "parentContentID      %x", d.parentCID);
  logFmt(TLogLevel::INFO, "parentFileNameHint   %s", d.parentFileNameHint);
  logFmt(TLogLevel::INFO, "createType           %s", d.createType);
  logFmt(TLogLevel::INFO, "adapterType          %s", d.adapterType);
  logFmt(TLogLevel::INFO, "geometrySectors      %d", d.geometrySectors);
  logFmt(TLogLevel::INFO, "geometryHeads        %d", d.geometryHeads);
  logFmt(TLogLevel::INFO, "geometryCylinders    %d", d.geometryCylinders);
  logFmt(TLogLevel::INFO, "totalSectors %d", totalSectors_);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& e : d.extents) dumpExtent(*e);
  }
  if (parent) parent->dump();
}

void TVmdkDisk::dumpExtent(TVmdkExtent& e) {
  logFmt(TLogLevel::INFO, "----------------Extent  access=%10s  sectors=%10d  type=%10s  ofs=%10d  file=%s---------------",
         e.access, e.sectors, e.extentType, e.offset, e.fileName);
  if (!e.isSparse() || !e.header.hasMagic()) return;
  const TVmdkSparseHeader& h = e.header;
  logFmt(TLogLevel::INFO, "---SparseExtentHeader---");
  if (h.version != 1 && h.version != 2) logFmt(TLogLevel::WARNING, "unknown version - expected version 1 or 2");
  logFmt(TLogLevel::INFO, "version              %d", h.version);
  logFmt(TLogLevel::INFO, "flags                %x", h.flags);
  logFmt(TLogLevel::INFO, "capacity             %d", h.capacity);
  logFmt(TLogLevel::INFO, "grainSize            %d", h.grainSize);
  logFmt(TLogLevel::INFO, "descriptorOffset     %d", h.descriptorOffset);
  logFmt(TLogLevel::INFO, "descriptorSize       %d", h.descriptorSize);
  logFmt(TLogLevel::INFO, "numGTEsPerGT         %d", h.numGTEsPerGT);
  logFmt(TLogLevel::INFO, "rgdOffset            %d", h.rgdOffset);
  logFmt(TLogLevel::INFO, "gdOffset             %d", h.gdOffset);
  logFmt(TLogLevel::INFO, "overHead             %d", h.overHead);
  logFmt(TLogLevel::INFO, "uncleanShutdown      %d", int{h.uncleanShutdown});
  logFmt(TLogLevel::INFO, "compressAlgorithm    %d", h.compressAlgorithm);
  for (size_t i = 0; i < std::min<size_t>(3, e.grainDirectory.size()); ++i) {
    logFmt(TLogLevel::INFO, "GDE %d=%d", i, e.grainDirectory[i]);
    bool failed = false;
    const uint32_t* table = grainTable(e, static_cast<int64_t>(i), failed);
    if (!table) continue;
    for (uint32_t j = 0; j < std::min<uint32_t>(10, h.numGTEsPerGT); ++j)
      logFmt(TLogLevel::INFO, "       GTE %d=%d", j, table[j]);
  }
}

}  // namespace vantrel
