#include "disk/imagedisk.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include "foundation/bytes.h"
#include "foundation/fileread.h"
#include "foundation/utils.h"

namespace vantrel {

namespace {

constexpr uint8_t kMarker[4] = {0xE7, 0x3A, 0x95, 0xB1};
constexpr uint8_t kEscapedMarker = 0x40;
// The longest run one item holds (30 bits of count).
constexpr size_t kMaxRun = (size_t{1} << 30) - 1;
constexpr int64_t kDefaultClusterSize = 1024 * 1024;

// A length-prefixed text of at most maxLen characters.
std::string getShortString(const uint8_t* p, size_t maxLen) {
  const size_t len = std::min<size_t>(p[0], maxLen);
  return std::string(reinterpret_cast<const char*>(p + 1), len);
}
void putShortString(uint8_t* p, const std::string& text, size_t maxLen) {
  const size_t len = std::min(text.size(), maxLen);
  p[0] = static_cast<uint8_t>(len);
  std::memcpy(p + 1, text.data(), len);
}

// The cluster size rule of the header: below 8192 gives 4096, else cut down to a multiple of 4096.
int32_t clusterSizeFor(int64_t wanted) { return static_cast<int32_t>(wanted < 8192 ? 4096 : wanted / 4096 * 4096); }

std::string fileNameOnly(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// --- run-length code ----------------------------------------------------------

uint8_t* emitRun(uint8_t* out, size_t length, uint8_t value) {
  while (length > 0) {
    const size_t r = std::min(length, kMaxRun);
    length -= r;
    if (r <= 6) {
      std::memset(out, value, r);
      out += r;
      continue;
    }
    std::memcpy(out, kMarker, 4);
    out += 4;
    if (r < 64) {
      *out++ = static_cast<uint8_t>(r);
    } else if (r < 16384) {
      *out++ = static_cast<uint8_t>(0x80 | (r >> 8));
      *out++ = static_cast<uint8_t>(r);
    } else {
      *out++ = static_cast<uint8_t>(0xC0 | (r >> 24));
      *out++ = static_cast<uint8_t>(r >> 16);
      *out++ = static_cast<uint8_t>(r >> 8);
      *out++ = static_cast<uint8_t>(r);
    }
    *out++ = value;
  }
  return out;
}

bool markerAt(const uint8_t* p) { return p[0] == 0xE7 && p[1] == 0x3A && p[2] == 0x95 && p[3] == 0xB1; }

}  // namespace

size_t rleMaxEncodedSize(size_t n) {
  // An escaped marker (5 bytes for 4) is the only item longer than its bytes.
  return n + n / 4 + 16;
}

size_t rleEncode(const uint8_t* in, size_t n, uint8_t* out) {
  uint8_t* const start = out;
  size_t i = 0;
  while (i < n) {
    // Bytes that go out unchanged, in one copy: runs shorter than 7 of any
    // value but E7. Each test below starts at the first byte of a run.
    size_t j = i;
    while (j < n && in[j] != 0xE7) {
      if (j + 1 < n && in[j + 1] == in[j]) {
        size_t k = j + 2;
        while (k < n && k - j < 7 && in[k] == in[j]) ++k;
        if (k - j >= 7) break;
        j = k;
      } else {
        ++j;
      }
    }
    if (j > i) {
      std::memcpy(out, in + i, j - i);
      out += j - i;
      i = j;
      if (i >= n) break;
    }
    // A marker with at least one byte after it is escaped; in the last four
    // bytes it stays literal (the decoder takes it so).
    if (in[i] == 0xE7 && i + 4 < n && markerAt(in + i)) {
      std::memcpy(out, kMarker, 4);
      out += 4;
      *out++ = kEscapedMarker;
      i += 4;
      continue;
    }
    // The run of equal bytes from i. A marker can start only at its last byte
    // (E7 followed by 3A), which then belongs to the marker, not to the run.
    const uint8_t value = in[i];
    size_t end = i + 1;
    while (end < n && in[end] == value) ++end;
    if (value == 0xE7 && end - i > 1 && end + 3 < n && markerAt(in + end - 1)) --end;
    out = emitRun(out, end - i, value);
    i = end;
  }
  return static_cast<size_t>(out - start);
}

TRleDecodeResult rleDecode(const uint8_t* in, size_t m, uint8_t* out, size_t cap) {
  TRleDecodeResult r;
  size_t p = 0;
  size_t o = 0;
  auto fail = [&](TRleDecodeStatus status, size_t at, size_t length) {
    r.status = status;
    r.inPos = at;
    r.itemLength = length;
    r.produced = o;
    return r;
  };
  while (p < m) {
    // Literals up to the next possible marker, in one copy.
    const uint8_t* hit = static_cast<const uint8_t*>(std::memchr(in + p, 0xE7, m - p));
    const size_t q = hit ? static_cast<size_t>(hit - in) : m;
    if (q > p) {
      const size_t n = q - p;
      if (n > cap - o) return fail(TRleDecodeStatus::overflow, p, n);
      std::memcpy(out + o, in + p, n);
      o += n;
      p = q;
      if (p >= m) break;
    }
    // in[p] is E7: an item when the marker is whole and something follows it.
    if (!(p + 4 < m && markerAt(in + p))) {
      if (o >= cap) return fail(TRleDecodeStatus::overflow, p, 1);
      out[o++] = in[p++];
      continue;
    }
    const uint8_t code = in[p + 4];
    const unsigned kind = code >> 6;
    if (kind == 1) {
      if (4 > cap - o) return fail(TRleDecodeStatus::overflow, p, 4);
      std::memcpy(out + o, kMarker, 4);
      o += 4;
      p += 5;
      continue;
    }
    size_t codeLen = 1;
    size_t count = code & 0x3F;
    if (kind == 2) {
      codeLen = 2;
      if (p + 5 >= m) return fail(TRleDecodeStatus::truncated, p, 0);
      count = (count << 8) | in[p + 5];
    } else if (kind == 3) {
      codeLen = 4;
      if (p + 7 >= m) return fail(TRleDecodeStatus::truncated, p, 0);
      count = (count << 24) | (size_t(in[p + 5]) << 16) | (size_t(in[p + 6]) << 8) | in[p + 7];
    }
    const size_t valueAt = p + 4 + codeLen;
    if (valueAt >= m) return fail(TRleDecodeStatus::truncated, p, 0);
    if (count > cap - o) return fail(TRleDecodeStatus::overflow, p, count);
    std::memset(out + o, in[valueAt], count);
    o += count;
    p = valueAt + 1;
  }
  r.produced = o;
  return r;
}

// --- header ------------------------------------------------------------------

void TImageFileHeader::encode(uint8_t* out) const {
  std::memset(out, 0, kSize);
  std::memcpy(out, kImageMagic, 12);
  Put32(out + 12, static_cast<uint32_t>(compressionType));
  Put64(out + 16, static_cast<uint64_t>(rleTableOfs));
  Put64(out + 24, static_cast<uint64_t>(rleTableSize));
  Put64(out + 32, static_cast<uint64_t>(dataOfs));
  Put64(out + 40, static_cast<uint64_t>(deCompressedSize));
  Put32(out + 48, static_cast<uint32_t>(blockSize));
  Put64(out + 52, static_cast<uint64_t>(compressedSize));
  Put32(out + 60, static_cast<uint32_t>(ComprClusSize));
  Put32(out + 64, static_cast<uint32_t>(comprClusCnt));
  Put64(out + 68, static_cast<uint64_t>(comprOutPos));
  putShortString(out + 76, md5chksum, 64);
  putShortString(out + 141, description, 255);
}

TImageFileHeader TImageFileHeader::decode(const uint8_t* in) {
  TImageFileHeader h;
  h.magic.assign(reinterpret_cast<const char*>(in), 12);
  h.compressionType = static_cast<int32_t>(Get32(in + 12));
  h.rleTableOfs = static_cast<int64_t>(Get64(in + 16));
  h.rleTableSize = static_cast<int64_t>(Get64(in + 24));
  h.dataOfs = static_cast<int64_t>(Get64(in + 32));
  h.deCompressedSize = static_cast<int64_t>(Get64(in + 40));
  h.blockSize = static_cast<int32_t>(Get32(in + 48));
  h.compressedSize = static_cast<int64_t>(Get64(in + 52));
  h.ComprClusSize = static_cast<int32_t>(Get32(in + 60));
  h.comprClusCnt = static_cast<int32_t>(Get32(in + 64));
  h.comprOutPos = static_cast<int64_t>(Get64(in + 68));
  h.md5chksum = getShortString(in + 76, 64);
  h.description = getShortString(in + 141, 255);
  return h;
}

std::string TImageFileHeader::check(int64_t fileSize) const {
  if (compressionType != static_cast<int32_t>(TImageCompression::RAW) &&
      compressionType != static_cast<int32_t>(TImageCompression::RLE))
    return Format("unknown compression type %d", compressionType);
  if (blockSize <= 0 || !IsPowerOfTwo(static_cast<uint64_t>(blockSize)) || blockSize < 512 || blockSize > 65536)
    return Format("block size %d is not a power of two from 512 to 65536", blockSize);
  if (compressionType == static_cast<int32_t>(TImageCompression::RAW)) return {};
  if (ComprClusSize <= 0 || ComprClusSize % 4096 != 0 || ComprClusSize > kMaxClusterSize)
    return Format("cluster size %d is not a multiple of 4096 up to %d", ComprClusSize, kMaxClusterSize);
  if (comprClusCnt < 0) return Format("negative cluster count %d", comprClusCnt);
  if (deCompressedSize < 0 || deCompressedSize > int64_t{comprClusCnt} * ComprClusSize)
    return Format("data size %d does not fit %d clusters of %d bytes", deCompressedSize, comprClusCnt, ComprClusSize);
  if (rleTableOfs != kHeaderBlock || rleTableSize != 8 * int64_t{comprClusCnt} || dataOfs != rleTableOfs + rleTableSize)
    return Format("cluster table at %d of %d bytes, data at %d: not where %d clusters put them", rleTableOfs,
                  rleTableSize, dataOfs, comprClusCnt);
  if (dataOfs > fileSize) return Format("cluster table ends at %d, past the end of the file (%d bytes)", dataOfs, fileSize);
  if (compressedSize < 0 || compressedSize > fileSize - dataOfs)
    return Format("compressed size %d runs past the end of the file (%d bytes)", compressedSize, fileSize);
  return {};
}

std::string ImageInfoFileName(const std::string& imageFileName) { return RemoveFileExt(imageFileName) + "_info.txt"; }

// --- life cycle --------------------------------------------------------------

TImageDisk::TImageDisk(const std::string& fileName, int64_t size, TImageCompression compression, bool create)
    : TImageDisk("TImageDisk", fileName, size, compression, create) {}

TImageDisk::TImageDisk(const char* className, const std::string& file, int64_t size, TImageCompression compression,
                       bool create)
    : TDisk(className), fileName(file), requestedCompression(compression), requestedSize(std::max<int64_t>(0, size)) {
  setPhysicalBlockSize(512);
  diskType = TDiskType::Unknown;
  flags |= dfImage | dfisWhole;
  devicePath = fileName;
  mountPoint = fileName;
  name = "Image file (" + baseName() + ")";
  setupHeader();
  constructing_ = true;
  open(create);
  constructing_ = false;
  if (create && created && requestedCompression == TImageCompression::RLE) writeEmptyTable();
}

TImageDisk::~TImageDisk() {
  freePartitions();
  // Owners close first (which finishes a new image); a handle still open is only given back.
  if (handle != INVALID_HANDLE_VALUE) FileCloseUNC(handle);
}

std::string TImageDisk::baseName() const { return fileNameOnly(fileName); }

uint64_t TImageDisk::getModificationIndicator() { return static_cast<uint64_t>(FileDateUNC(fileName)); }
std::string TImageDisk::getID() { return "ImageDisk_" + baseName(); }
std::string TImageDisk::getSourceName() { return fileName; }

void TImageDisk::setupHeader() {
  fHdr = TImageFileHeader();
  fHdr.magic = kImageMagic;
  fHdr.compressionType = static_cast<int32_t>(requestedCompression);
  std::string id = getID();
  if (id.size() > 255) id.resize(255);
  fHdr.description = id;
  fHdr.blockSize = static_cast<int32_t>(blockSize);
  fHdr.ComprClusSize = clusterSizeFor(kDefaultClusterSize);
}

// --- file access -------------------------------------------------------------

bool TImageDisk::preadAll(void* buffer, int64_t length, int64_t offset, int64_t& got) {
  return PreadWhole(handle, buffer, length, offset, &got);
}

bool TImageDisk::pwriteAll(const void* buffer, int64_t length, int64_t offset, int64_t& written) {
  written = 0;
  const uint8_t* p = static_cast<const uint8_t*>(buffer);
  while (written < length) {
    const ssize_t n =
        ::pwrite(handle, p + written, static_cast<size_t>(length - written), static_cast<off_t>(offset + written));
    if (n > 0) {
      written += n;
    } else if (n == 0 || errno != EINTR) {
      return false;
    }
  }
  fileSize_ = std::max(fileSize_, offset + written);
  return true;
}

TImageDisk::HeaderRead TImageDisk::readHeader() {
  uint8_t raw[TImageFileHeader::kSize] = {};
  int64_t got = 0;
  if (fileSize_ >= 12 && !preadAll(raw, 12, 0, got)) {
    logFmt(TLogLevel::ERROR, "Read error: cannot read compression header MAGIC (%d bytes)", 12);
    return HeaderRead::invalid;
  }
  if (fileSize_ < 12 || std::memcmp(raw, kImageMagic, 12) != 0) {
    logFmt(TLogLevel::INFO, "image header: magic signature not found!");
    setupHeader();
    // Without a header the file is a raw image, whatever compression the opener named.
    fHdr.compressionType = static_cast<int32_t>(TImageCompression::RAW);
    return HeaderRead::none;
  }
  if (!preadAll(raw, TImageFileHeader::kSize, 0, got)) {
    logFmt(TLogLevel::ERROR, "Error reading header");
    return HeaderRead::invalid;
  }
  fHdr = TImageFileHeader::decode(raw);
  const std::string fault = fHdr.check(fileSize_);
  if (!fault.empty()) {
    logFmt(TLogLevel::ERROR, "image %s refused: bad header: %s", fileName, fault);
    return HeaderRead::invalid;
  }
  return HeaderRead::ok;
}

bool TImageDisk::writeHeaderBlock() {
  if (handle == INVALID_HANDLE_VALUE) return false;
  std::vector<uint8_t> block(TImageFileHeader::kHeaderBlock, 0);
  fHdr.encode(block.data());
  int64_t written = 0;
  if (pwriteAll(block.data(), TImageFileHeader::kHeaderBlock, 0, written)) {
    logFmt(TLogLevel::INFO, "RLE header (%d bytes) written", TImageFileHeader::kHeaderBlock);
    return true;
  }
  logFmt(TLogLevel::ERROR, "Error writing RLE header (byteswritten=%d, totalHeaderSize=%d)", written,
         TImageFileHeader::kHeaderBlock);
  return false;
}

void TImageDisk::writeEmptyTable() {
  if (!writeHeaderBlock()) return;
  const std::vector<uint8_t> zeros(32768, 0);
  int64_t remaining = 8 * int64_t{fHdr.comprClusCnt};
  int64_t pos = fHdr.rleTableOfs;
  int64_t piece = 0;
  while (remaining > 0) {
    piece = std::min<int64_t>(remaining, static_cast<int64_t>(zeros.size()));
    int64_t written = 0;
    if (!pwriteAll(zeros.data(), piece, pos, written)) {
      logFmt(TLogLevel::ERROR, "Error writing RLE table at ofs=%d; bytesRemaining=%d", pos - fHdr.rleTableOfs + written,
             remaining - written);
      break;
    }
    pos += piece;
    remaining -= piece;
  }
  logFmt(TLogLevel::INFO, "empty RLE ofs table: %d bytes written", piece);
  fHdr.comprOutPos = 0;
}

// --- device hooks ------------------------------------------------------------

bool TImageDisk::openImpl(bool writable) {
  logFmt(TLogLevel::INFO, "TImageDisk.openImpl %s", fileName);
  if (handle != INVALID_HANDLE_VALUE) {
    logFmt(TLogLevel::ERROR, "handle already opened: %s, lockCount=%d", fileName, getLockCount());
    return false;
  }
  // An image is somebody's evidence: only the creation path of this object writes.
  if (writable && !constructing_) {
    logFmt(TLogLevel::ERROR, "image file %s is opened read-only; refusing a writable open", fileName);
    return false;
  }
  created = false;
  if (writable) {
    // The caller has asked the user before naming an existing file. It is
    // replaced, not emptied in place: whoever still reads the old file (a scan
    // of that very image) keeps reading it unchanged.
    if (PathExistsUNC(fileName)) {
      struct stat existing {};
      if (::lstat(SysPath(fileName).c_str(), &existing) != 0 || !S_ISREG(existing.st_mode)) {
        logFmt(TLogLevel::ERROR, "error, %s exists and is no regular file: not replaced by an image", fileName);
        return false;
      }
      logFmt(TLogLevel::INFO, "replacing existing image: %s", fileName);
      if (!DeleteFileUNC(fileName)) {
        logFmt(TLogLevel::ERROR, "error, could not replace %s", fileName);
        return false;
      }
    } else {
      logFmt(TLogLevel::INFO, "creating image: %s", fileName);
    }
    handle = FileCreateUNC(fileName);
    created = handle != INVALID_HANDLE_VALUE;
  } else if (!FileExistsUNC(fileName)) {
    logFmt(TLogLevel::INFO, "image file not found: %s", fileName);
    return false;
  } else {
    handle = FileOpenUNC(fileName, fmOpenRead | fmShareDenyWrite);
  }
  if (handle == INVALID_HANDLE_VALUE) {
    logFmt(TLogLevel::ERROR, "error, could not open handle for %s", fileName);
    return false;
  }
  openedWritable = writable;
  struct stat st {};
  fileSize_ = ::fstat(handle, &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;

  if (!created) {
    const HeaderRead header = readHeader();
    if (header == HeaderRead::invalid) {
      FileCloseUNC(handle);
      handle = INVALID_HANDLE_VALUE;
      return false;
    }
    if (header == HeaderRead::ok) setPhysicalBlockSize(static_cast<uint32_t>(fHdr.blockSize));
  }

  const int64_t bs = blockSize;
  if (requestedSize > 0) {
    blockCount = requestedSize / bs;
  } else if (!created && isRLE()) {
    blockCount = fHdr.deCompressedSize / bs;
  } else {
    blockCount = fileSize_ / bs;
  }

  if (created && isRLE()) {
    const int64_t bytes = getSize();
    if (fHdr.ComprClusSize != 0 && bytes != 0) {
      const int64_t clusters = (bytes + fHdr.ComprClusSize - 1) / fHdr.ComprClusSize;
      if (clusters > std::numeric_limits<int32_t>::max()) {
        logFmt(TLogLevel::ERROR, "image of %d bytes needs too many clusters", bytes);
        FileCloseUNC(handle);
        handle = INVALID_HANDLE_VALUE;
        return false;
      }
      fHdr.comprClusCnt = static_cast<int32_t>(clusters);
      fHdr.deCompressedSize = bytes;
    }
    fHdr.rleTableOfs = TImageFileHeader::kHeaderBlock;
    fHdr.rleTableSize = 8 * int64_t{fHdr.comprClusCnt};
    fHdr.dataOfs = fHdr.rleTableOfs + fHdr.rleTableSize;
  }

  if (isRLE()) {
    const size_t room = static_cast<size_t>(fHdr.ComprClusSize) * 3 / 2;
    compressedBuf.allocate(room);
    fOutTempBuf.allocate(room);
  }
  fOutTempBufRawStart = fOutTempBufRawEnd = -1;
  if (!created) detectISO();
  return true;
}

void TImageDisk::detectISO() {
  const int64_t bytes = getSize();
  if (bytes < 17 * 2048) return;
  const uint32_t oldPhysical = physicalBlockSize;
  const int64_t oldCount = blockCount;
  std::vector<uint8_t> block(2048, 0);
  bool iso = false;
  try {
    setPhysicalBlockSize(2048);
    blockCount = bytes / 2048;
    iso = readBlocksImpl(16, 1, block.data()) && std::memcmp(block.data() + 1, "CD001", 5) == 0;
  } catch (...) {
    setPhysicalBlockSize(oldPhysical);
    blockCount = oldCount;
    throw;
  }
  if (iso) {
    logFmt(TLogLevel::DEBUG, "ImageDisk::openImpl - identified as ISO image");
    diskType = TDiskType::CD_DVD;
    flags |= dfisWhole;
    return;
  }
  setPhysicalBlockSize(oldPhysical);
  blockCount = oldCount;
}

void TImageDisk::closeImpl() {
  if (handle != INVALID_HANDLE_VALUE) {
    // A header read from the file keeps what the file says; only a new image takes the disk's values.
    if (created) {
      std::string md5 = getMD5Text();
      if (md5.size() > 64) md5.resize(64);
      fHdr.md5chksum = md5;
      fHdr.blockSize = static_cast<int32_t>(blockSize);
      if (requestedCompression != TImageCompression::RAW) writeHeaderBlock();
    }
    logFmt(TLogLevel::INFO, "TImageDisk.closeImpl (%s)", fileName);
    FileCloseUNC(handle);
    handle = INVALID_HANDLE_VALUE;
  }
  created = false;
  compressedBuf.release();
  fOutTempBuf.release();
  fOutTempBufRawStart = fOutTempBufRawEnd = -1;
}

bool TImageDisk::readBlocksImpl(int64_t first, int64_t count, void* buffer) {
  if (handle == INVALID_HANDLE_VALUE || count <= 0 || first < 0 || first > blockCount - count) return false;
  uint8_t* out = static_cast<uint8_t*>(buffer);
  return isRLE() ? readRLE(first, count, out) : readRaw(first, count, out);
}

bool TImageDisk::readRaw(int64_t first, int64_t count, uint8_t* out) {
  const int64_t bs = deviceBlockSize();
  const int64_t bytes = count * bs;
  int64_t got = 0;
  if (preadAll(out, bytes, first * bs, got)) return true;
  std::memset(out + got, 0, static_cast<size_t>(bytes - got));
  logFmt(TLogLevel::ERROR, "read error at blk %d, cnt %d of %s (%d of %d bytes)", first, count, fileName, got, bytes);
  incErrorCounter(1);
  return false;
}

bool TImageDisk::readRLE(int64_t first, int64_t count, uint8_t* out) {
  const int64_t bs = deviceBlockSize();
  const int64_t bytes = count * bs;
  const int64_t start = first * bs;
  int64_t done = 0;
  while (done < bytes) {
    const int64_t pos = start + done;
    if (fOutTempBufRawStart >= 0 && fOutTempBufRawStart <= pos && pos <= fOutTempBufRawEnd) {
      const int64_t n = std::min(fOutTempBufRawEnd - pos + 1, bytes - done);
      if (n != fHdr.ComprClusSize)
        logFmt(TLogLevel::DEBUG, "movelen=%d <> comprClusSize=%d", n, fHdr.ComprClusSize);
      // Past what the cluster decoded to, it reads as zeros.
      const int64_t at = pos - fOutTempBufRawStart;
      const int64_t copied = std::clamp<int64_t>(fOutTempBufDecoded - at, 0, n);
      std::memcpy(out + done, fOutTempBuf.data() + at, static_cast<size_t>(copied));
      std::memset(out + done + copied, 0, static_cast<size_t>(n - copied));
      done += n;
      continue;
    }
    if (!decodeCluster(pos / fHdr.ComprClusSize, first, count)) {
      std::memset(out + done, 0, static_cast<size_t>(bytes - done));
      logFmt(TLogLevel::ERROR, "Bad read result. Blk%d, cnt=%d", first, count);
      return false;
    }
  }
  return true;
}

bool TImageDisk::decodeCluster(int64_t n, int64_t first, int64_t count) {
  // Whatever happens below, the buffer no longer holds the previous cluster.
  fOutTempBufRawStart = fOutTempBufRawEnd = -1;
  const int64_t clusterSize = fHdr.ComprClusSize;
  if (fOutTempBuf.empty() || compressedBuf.empty()) {
    logFmt(TLogLevel::ERROR, "no cluster buffers (comprClusSize=%d)", clusterSize);
    return false;
  }
  if (n >= fHdr.comprClusCnt) {
    logFmt(TLogLevel::ERROR, "block=%d clusEntryNo=%d > Hdr.comprClusCnt=%d", first, n, fHdr.comprClusCnt);
    return false;
  }
  // The table always starts after the header block.
  const int64_t entryOfs = TImageFileHeader::kHeaderBlock + 8 * n;
  const bool last = n >= int64_t{fHdr.comprClusCnt} - 1;
  uint8_t entries[16] = {};
  const int64_t want = last ? 8 : 16;
  int64_t got = 0;
  if (!preadAll(entries, want, entryOfs, got)) {
    logFmt(TLogLevel::ERROR,
           "error reading RLE table entry @ofs=%d; bytesRead=%d, clusEntryNo=%d, block=%d, cnt=%d, "
           "comprClusterSize=%d, blockSize=%d",
           entryOfs, got, n, first, count, clusterSize, blockSize);
    return false;
  }
  const int64_t e0 = static_cast<int64_t>(Get64(entries));
  int64_t e1 = last ? fHdr.compressedSize : static_cast<int64_t>(Get64(entries + 8));
  // No later cluster starts at offset 0: a zero entry after a written cluster
  // is one never written (an image cancelled or cut short by a full disk),
  // and the written cluster ends where the header says the data ends.
  if (!last && e1 == 0 && (e0 > 0 || n == 0)) e1 = fHdr.compressedSize;
  const int64_t dataLen = e1 - e0;
  // Entries come from the file: they must ascend and stay inside it.
  if (e0 < 0 || dataLen <= 0 || dataLen >= static_cast<int64_t>(compressedBuf.size()) ||
      e1 > fileSize_ - fHdr.dataOfs) {
    logFmt(TLogLevel::ERROR, "error: wrong RLE compr. cluster datalen; entries[0]=%d, entries[1]=%d, clusEntryNo=%d, block=%d",
           e0, e1, n, first);
    return false;
  }
  if (!preadAll(compressedBuf.data(), dataLen, fHdr.dataOfs + e0, got)) {
    logFmt(TLogLevel::ERROR,
           "error reading RLE datacluster @ofs=%d; clusEntryNo=%d, block=%d, cnt=%d, comprClusterSize=%d, "
           "fileComprSize=%d, blockSize=%d, dataLen=%d, bytesRead=%d",
           fHdr.dataOfs + e0, n, first, count, clusterSize, fHdr.compressedSize, blockSize, dataLen, got);
    return false;
  }
  const TRleDecodeResult r =
      rleDecode(compressedBuf.data(), static_cast<size_t>(dataLen), fOutTempBuf.data(), fOutTempBuf.size());
  if (r.status == TRleDecodeStatus::overflow) {
    logFmt(TLogLevel::ERROR, "Decompression error: outPos + Len > fOutTempBufSize (%d+%d>%d) , inPos=%d, block=%d, cnt=%d",
           r.produced, r.itemLength, fOutTempBuf.size(), r.inPos, first, count);
    return false;
  }
  if (r.status == TRleDecodeStatus::truncated) {
    logFmt(TLogLevel::ERROR, "Decompression error: run cut off at inPos=%d of %d, clusEntryNo=%d, block=%d, cnt=%d",
           r.inPos, dataLen, n, first, count);
    return false;
  }
  // A cluster shorter than the data it stands for would leave the previous cluster's tail in view.
  const int64_t expected = std::clamp<int64_t>(fHdr.deCompressedSize - n * clusterSize, 0, clusterSize);
  if (static_cast<int64_t>(r.produced) < expected) {
    logFmt(TLogLevel::ERROR, "Decompression error: cluster %d decodes to %d bytes, expected %d; block=%d, cnt=%d", n,
           r.produced, expected, first, count);
    return false;
  }
  fOutTempBufDecoded = std::min<int64_t>(static_cast<int64_t>(r.produced), clusterSize);
  fOutTempBufRawStart = n * clusterSize;
  fOutTempBufRawEnd = fOutTempBufRawStart + clusterSize - 1;
  return true;
}

bool TImageDisk::writeBlocksImpl(int64_t first, int64_t count, const void* buffer) {
  if (handle == INVALID_HANDLE_VALUE || count <= 0 || first < 0 || first > blockCount - count) return false;
  if (!openedWritable) {
    logFmt(TLogLevel::ERROR, "image %s is open read-only: write refused", fileName);
    return false;
  }
  const int64_t bs = deviceBlockSize();
  const int64_t bytes = count * bs;
  fHdr.deCompressedSize = std::max(fHdr.deCompressedSize, (first + count) * bs);
  const uint8_t* in = static_cast<const uint8_t*>(buffer);
  if (!isRLE()) {
    int64_t written = 0;
    if (pwriteAll(in, bytes, first * bs, written)) return true;
    logFmt(TLogLevel::ERROR, "write error at blk %d, cnt %d of %s (%d of %d bytes)", first, count, fileName, written,
           bytes);
    incErrorCounter(1);
    return false;
  }
  return writeRLE(first, count, in);
}

bool TImageDisk::writeRLE(int64_t first, int64_t count, const uint8_t* in) {
  const int64_t bs = deviceBlockSize();
  const int64_t bytes = count * bs;
  const int64_t clusterSize = fHdr.ComprClusSize;
  const int64_t blocksPerCluster = clusterSize / bs;
  if (blocksPerCluster < 1 || bytes > clusterSize || first % blocksPerCluster != 0) {
    logFmt(TLogLevel::ERROR, "RLE write of blk=%d, cnt=%d is not one cluster of %d bytes", first, count, clusterSize);
    return false;
  }
  const int64_t cluster = first / blocksPerCluster;
  // The image's last cluster holds what is left of the disk: short by nature.
  if (count != blocksPerCluster && cluster != fHdr.comprClusCnt - 1)
    logFmt(TLogLevel::WARNING, "cnt=%d <> clusterSize=%d ; RLE cluster is incomplete!", count, blocksPerCluster);
  if (cluster >= fHdr.comprClusCnt) {
    logFmt(TLogLevel::ERROR, "RLE write of cluster %d: the table holds %d clusters", cluster, fHdr.comprClusCnt);
    return false;
  }
  if (compressedBuf.size() < rleMaxEncodedSize(static_cast<size_t>(bytes))) {
    logFmt(TLogLevel::ERROR, "no cluster buffer for %d bytes", bytes);
    return false;
  }
  const size_t length = rleEncode(in, static_cast<size_t>(bytes), compressedBuf.data());
  const int64_t oldComprOfs = fHdr.comprOutPos;
  int64_t written = 0;
  if (!pwriteAll(compressedBuf.data(), static_cast<int64_t>(length), fHdr.dataOfs + oldComprOfs, written)) {
    logFmt(TLogLevel::ERROR, "error writing RLE block=%d, cnt=%d; ofs=%d; len=%d, comprClusterSize=%d", first, count,
           fHdr.dataOfs + oldComprOfs, length, clusterSize);
    fHdr.comprOutPos += written;
    return false;
  }
  fHdr.comprOutPos += written;
  fHdr.compressedSize = std::max(fHdr.compressedSize, fHdr.comprOutPos);
  uint8_t entry[8];
  Put64(entry, static_cast<uint64_t>(oldComprOfs));
  const int64_t entryOfs = fHdr.rleTableOfs + 8 * cluster;
  if (!pwriteAll(entry, 8, entryOfs, written)) {
    logFmt(TLogLevel::ERROR,
           "error writing RLE table entry @ofs=%d; block=%d ; oldComprOfs=%d, comprOutPos=%d; cnt=%d; "
           "comprClusterSize=%d",
           entryOfs, first, oldComprOfs, fHdr.comprOutPos, count, clusterSize);
    return false;
  }
  return true;
}

void TImageDisk::appendInfoLines(std::vector<std::string>& lines) {
  const int32_t type = fHdr.compressionType;
  const bool known = type >= 0 && type < static_cast<int32_t>(ImageCompressionNames.size());
  lines.push_back(Format("compression type: %s", known ? ImageCompressionNames[static_cast<size_t>(type)] : "?"));
  lines.push_back(Format("description: %s", fHdr.description));
  lines.push_back(Format("RAW data md5chksum: %s", fHdr.md5chksum));
  if (isRLE()) {
    lines.push_back(Format("RLE table ofs=%d, data offset=%d", fHdr.rleTableOfs, fHdr.dataOfs));
    lines.push_back(Format("deCompressedSize=%d, compressedSize=%d", fHdr.deCompressedSize, fHdr.compressedSize));
    lines.push_back(Format("blockSize=%d, comprClusSize=%d", fHdr.blockSize, fHdr.ComprClusSize));
    lines.push_back(Format("comprClusCnt=%d, comprOutPos=%d", fHdr.comprClusCnt, fHdr.comprOutPos));
  }
}

}  // namespace vantrel
