// The pool object of the ZFS reader and the small routines its parts share:
// result codes, the process-wide last-error text, big-endian reads, rounding,
// path helpers and the bit fields of on-disk 64-bit words.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vantrel::zfs {

// Result codes of every reader operation (0 = success).
enum : int {
  ZFS_OK = 0,
  ZFS_EOBJTOOLARGE = 1,
  ZFS_ENOENT = 2,
  ZFS_EIO = 5,
  ZFS_EZAPVALUE = 7,
  ZFS_ESYMLINK = 11,
  ZFS_ENODEV = 19,
  ZFS_ENOTDIR = 20,
  ZFS_EINVAL = 22,
  ZFS_ELOOP = 31,
  ZFS_EISLOG = 100,
  ZFS_EASSERT = -1,
};

// The last error worth showing, one text for the process.
void zfs_last_error_set(const std::string& text);
std::string zfs_last_error_get();
void zfs_last_error_clear();
void zfs_last_error_prefix(const std::string& text);

uint16_t zfs_read_be16(const uint8_t* p);
uint32_t zfs_read_be32(const uint8_t* p);
// The smallest multiple of `multiple` not below value; a zero multiple throws.
uint64_t zfs_roundup(uint64_t value, uint64_t multiple);
// value AND (alignment - 1); a zero alignment throws.
uint64_t zfs_phase(uint64_t value, uint64_t alignment);
// e with n = 2^e (0..31), -1 when n is no power of two.
int zfs_log2(uint64_t n);
bool zfs_is_dir(uint16_t mode);
bool zfs_is_reg(uint16_t mode);
bool zfs_is_lnk(uint16_t mode);
// -1, 0 or 1 by the first differing byte (unsigned).
int zfs_memcmp(const uint8_t* a, const uint8_t* b, size_t length);
std::string zfs_path_last(const std::string& path);
std::string zfs_path_slash(const std::string& path);

// Bit fields of on-disk words, as the ZFS format names them: low bit, length,
// shift and bias.
inline uint64_t bf_get(uint64_t word, int low, int len) {
  return len >= 64 ? word >> low : (word >> low) & ((uint64_t{1} << len) - 1);
}
inline uint64_t bf_get_sb(uint64_t word, int low, int len, int shift, uint64_t bias) {
  return (bf_get(word, low, len) + bias) << shift;
}
inline void bf_set(uint64_t& word, int low, int len, uint64_t value) {
  const uint64_t mask = (len >= 64 ? ~uint64_t{0} : ((uint64_t{1} << len) - 1)) << low;
  word = (word & ~mask) | ((value << low) & mask);
}
inline void bf_set_sb(uint64_t& word, int low, int len, int shift, uint64_t bias, uint64_t value) {
  bf_set(word, low, len, (value >> shift) - bias);
}

struct TVdev;
// The per-device read of a block copy (the volume supplies it): record,
// block pointer, physical size, DVA offset, destination, DVA index; 0 or a
// result code.
using TVdevRead = std::function<int(TVdev& vdev, const uint8_t* bp, uint32_t psize, uint64_t offset,
                                    uint8_t* dst, int dvaIndex)>;

// Whether a copy of `size` bytes at a DVA offset of a vdev lies where the
// reader's members can give it (the volume supplies it): false when it
// passes a member's end, or lies on more missing raidz children than parity
// rebuilds. Asked before any buffer of the copy's size is made.
using TVdevCopyFits = std::function<bool(const TVdev& vdev, uint64_t offset, uint64_t size)>;

struct TVdevChild {
  uint64_t guid = 0;
  int32_t diskIndex = -1;
  std::string type;
  std::string path;
};

// One top-level vdev as the labels describe it.
struct TVdev {
  std::string name;
  uint64_t guid = 0;
  uint64_t id = 0;
  int32_t ashift = 0;
  int32_t nparity = 0;
  int32_t childrenCount = 0;
  TVdevRead read;
  std::string devicePath;
  int32_t diskIndex = -1;
  std::string poolName;
  std::string type;
  uint64_t vdevChildren = 0;
  uint64_t labelState = ~uint64_t{0};
  int32_t childIndex = -1;
  uint64_t poolGuid = 0;
  uint64_t topGuid = 0;
  std::vector<TVdevChild> children;
};

inline constexpr size_t kZfsSharedBufferSize = 16u << 20;
// The largest object-set block: 1 KiB at first, 2 KiB with user and group
// accounting, 4 KiB once project quotas add a third accounting dnode (OpenZFS
// writes every object set so, the MOS too); the reader uses the first 2 KiB.
inline constexpr size_t kZfsObjsetSize = 4096;

class Tzfs_mount {
 public:
  Tzfs_mount();
  virtual ~Tzfs_mount();
  Tzfs_mount(const Tzfs_mount&) = delete;
  Tzfs_mount& operator=(const Tzfs_mount&) = delete;

  std::vector<TVdev*> vdevs;                   // top-level records, in list order
  std::vector<std::unique_ptr<TVdev>> allVdevs;  // every record made for this pool
  uint64_t crc64Table[256] = {};
  // The block cache of the object reader: the data block the block buffer
  // holds, named by the object set and object number of its dnode. The
  // buffer is shared by every pool object, so the pair counts only while
  // this pool filled the buffer last.
  uint64_t cachedObjset = ~uint64_t{0};
  uint64_t cachedObject = 0;
  int64_t cachedBlock = -1;
  void cacheClear() { cachedBlock = -1; }
  bool cacheHolds(uint64_t objset, uint64_t object, int64_t block) const;
  // Called before the block buffer is overwritten; the cache is then empty.
  void claimBlockBuffer();
  uint8_t* blockBuffer = nullptr;  // shared, kZfsSharedBufferSize
  uint8_t* zapBuffer = nullptr;    // shared, kZfsSharedBufferSize
  uint8_t mountedObjset[kZfsObjsetSize] = {};
  uint64_t mountedDataset = 0;
};

class Tzfs_spa_compr : public Tzfs_mount {
 public:
  Tzfs_spa_compr();
  uint8_t workArea[16384];
};

class freebsd_spa_t : public Tzfs_spa_compr {
 public:
  explicit freebsd_spa_t(uint64_t poolGuid);
  ~freebsd_spa_t() override;

  // Adds a line to the trace list when there is one.
  void trace(const std::string& line);
  // The trace keeps this many lines; a long save or scan would otherwise
  // grow it without end.
  static constexpr size_t kTraceLimit = 20000;

  std::string name;
  uint64_t guid = 0;
  uint64_t txg = 0;
  const void* uberblock = nullptr;  // owned by the volume
  uint8_t mos[kZfsObjsetSize] = {};
  bool byteSwapped = false;
  std::vector<std::string>* traceList = nullptr;
  std::string traceText;
  // Unset, every copy a pointer names is read.
  TVdevCopyFits copyFits;
};

// Creates the pool object (and the shared buffers with the first one alive).
std::unique_ptr<freebsd_spa_t> pool_object_create(uint64_t poolGuid);
// How many pool objects are alive; the shared buffers exist while it is > 0.
int pool_object_count();

// The reflected CRC-64 table of the ZAP hash.
inline constexpr uint64_t kZfsCrc64Poly = 0xC96C5795D7870F42ull;
void crc64_table_init(uint64_t table[256]);

}  // namespace vantrel::zfs
