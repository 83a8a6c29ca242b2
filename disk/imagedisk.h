// A disk whose blocks live in one file. Three kinds of file are read:
// - a raw image: the file's bytes are the disk's bytes;
// - an ISO 9660 image: a raw image with "CD001" in block 16, given 2048-byte
//   blocks and the disk type CD_DVD;
// - the program's own format: a 2048-byte header block beginning with
//   "%ZEVEZI_HDR%", a table of one int64 per cluster of disk data (the offset
//   of its compressed bytes after the table), then the clusters, each coded
//   with the run-length code below. Little-endian except the run counts.
//
// Images are opened read-only. Only the image-creation path writes: the
// constructor with the create switch makes a new file (an existing regular
// file is replaced - the caller has asked the user - while whoever still reads
// it keeps the old one), the job writes the clusters in ascending order, one
// per call, and the last close writes the final header.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "disk/disks.h"
#include "foundation/unicodestream.h"

namespace vantrel {

enum class TImageCompression : int32_t { RAW = 0, RLE = 1 };
inline constexpr std::array<const char*, 2> ImageCompressionNames = {"RAW", "RLE"};

// The header at the start of an image of the own format: 397 packed bytes.
struct TImageFileHeader {
  static constexpr size_t kSize = 397;
  static constexpr int64_t kHeaderBlock = 2048;  // header block, and where the table starts
  static constexpr int64_t kMaxClusterSize = 64 * 1024 * 1024;

  std::string magic;  // "%ZEVEZI_HDR%" in a header read from a file
  int32_t compressionType = 0;
  int64_t rleTableOfs = 0;
  int64_t rleTableSize = 0;
  int64_t dataOfs = 0;
  int64_t deCompressedSize = 0;
  int32_t blockSize = 0;
  int64_t compressedSize = 0;
  int32_t ComprClusSize = 0;
  int32_t comprClusCnt = 0;
  int64_t comprOutPos = 0;
  std::string md5chksum;    // at most 64 characters
  std::string description;  // at most 255 characters

  void encode(uint8_t* out) const;  // kSize bytes
  static TImageFileHeader decode(const uint8_t* in);
  // Empty when the fields describe a usable image in a file of fileSize
  // bytes; else the first thing wrong with them.
  std::string check(int64_t fileSize) const;
};

inline constexpr char kImageMagic[] = "%ZEVEZI_HDR%";

// --- the run-length code of one cluster ---------------------------------------
// Items: a literal byte; a run (E7 3A 95 B1, a count code of 1, 2 or 4 bytes
// whose top two bits are 00, 10 or 11, then the value byte); an escaped marker
// (E7 3A 95 B1 40). Runs of fewer than 7 bytes are written as literals; a
// marker in the last four bytes of the cluster is written as literals too.

// Enough room for the code of n bytes.
size_t rleMaxEncodedSize(size_t n);
// Codes n bytes into out (rleMaxEncodedSize(n) bytes of room); answers the coded length.
size_t rleEncode(const uint8_t* in, size_t n, uint8_t* out);

enum class TRleDecodeStatus { ok, overflow, truncated };
struct TRleDecodeResult {
  TRleDecodeStatus status = TRleDecodeStatus::ok;
  size_t produced = 0;    // bytes written to out
  size_t inPos = 0;       // where the failing item starts
  size_t itemLength = 0;  // bytes the failing item would have appended
};
// Decodes m coded bytes into out, never past cap bytes: an item that would
// pass cap (overflow) or that the input cuts off (truncated) stops decoding.
TRleDecodeResult rleDecode(const uint8_t* in, size_t m, uint8_t* out, size_t cap);

// --- the disk ----------------------------------------------------------------
class TImageDisk : public TDisk {
 public:
  // size: bytes of the image (0 = taken from the file); create: make a new file.
  // The disk is open when the constructor returns (when the file could be
  // opened); its owner closes it once before freeing it.
  TImageDisk(const std::string& fileName, int64_t size, TImageCompression compression, bool create);
  ~TImageDisk() override;

  uint64_t getModificationIndicator() override;
  std::string getID() override;
  std::string getSourceName() override;

  const std::string& getFileName() const { return fileName; }
  bool isFileOpen() const { return handle != INVALID_HANDLE_VALUE; }
  // The open image file (read-only for an opened image); INVALID_HANDLE_VALUE when closed.
  THandle fileHandle() const { return handle; }

  // The header as read or as it will be written; the image job reads ComprClusSize.
  TImageFileHeader fHdr;

 protected:
  TImageDisk(const char* className, const std::string& fileName, int64_t size, TImageCompression compression,
             bool create);

  bool openImpl(bool writable) override;
  void closeImpl() override;
  bool readBlocksImpl(int64_t first, int64_t count, void* buffer) override;
  bool writeBlocksImpl(int64_t first, int64_t count, const void* buffer) override;
  void appendInfoLines(std::vector<std::string>& lines) override;

  std::string baseName() const;

 private:
  enum class HeaderRead { none, ok, invalid };

  void setupHeader();
  HeaderRead readHeader();
  bool writeHeaderBlock();
  void writeEmptyTable();
  void detectISO();
  bool isRLE() const { return fHdr.compressionType == static_cast<int32_t>(TImageCompression::RLE); }
  bool readRaw(int64_t first, int64_t count, uint8_t* out);
  bool readRLE(int64_t first, int64_t count, uint8_t* out);
  // Decodes cluster n into fOutTempBuf and holds it; false (nothing held) on any fault.
  bool decodeCluster(int64_t n, int64_t first, int64_t count);
  bool writeRLE(int64_t first, int64_t count, const uint8_t* in);
  // All bytes at a file offset, or false.
  bool preadAll(void* buffer, int64_t length, int64_t offset, int64_t& got);
  bool pwriteAll(const void* buffer, int64_t length, int64_t offset, int64_t& written);

  std::string fileName;
  THandle handle = INVALID_HANDLE_VALUE;
  bool created = false;
  bool constructing_ = false;  // the creation path may open writable, nothing else
  // The cluster buffers of a compressed image, left uninitialised: a read
  // fills what it decodes (the cluster's tail reads as zeros without being
  // written), a write what it encodes. Zeroing 1.5 clusters each on every
  // open, and the tail of every cluster decoded, cost more than the reads of
  // a small image.
  struct TClusterBuffer {
    std::unique_ptr<uint8_t[]> bytes;
    size_t length = 0;
    void allocate(size_t n) {
      bytes = std::make_unique_for_overwrite<uint8_t[]>(n);
      length = n;
    }
    void release() {
      bytes.reset();
      length = 0;
    }
    bool empty() const { return length == 0; }
    size_t size() const { return length; }
    uint8_t* data() { return bytes.get(); }
  };
  TClusterBuffer compressedBuf;
  TClusterBuffer fOutTempBuf;
  int64_t fOutTempBufRawStart = -1;
  int64_t fOutTempBufRawEnd = -1;
  int64_t fOutTempBufDecoded = 0;  // bytes of the held cluster that its data gave; the rest are zeros
  int64_t fileSize_ = 0;
  TImageCompression requestedCompression;
  int64_t requestedSize;
};

// The information side file of an image: its name without the extension, then "_info.txt".
std::string ImageInfoFileName(const std::string& imageFileName);

}  // namespace vantrel
