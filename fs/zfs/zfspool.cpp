/*
 * Keeps the state that the pool objects of the process share, plus small stateless helpers. The
 * first Tzfs_mount allocates two large buffers, later ones borrow the same pointers, and the last
 * to go frees them. Because another pool can overwrite the block buffer, a pool calls
 * claimBlockBuffer before filling it, and cacheHolds then answers for the latest claimant alone.
 * The last-error text has a mutex of its own.
 */
#include "fs/zfs/zfspool.h"

#include <cstring>
#include <mutex>
#include <stdexcept>

#include "foundation/bytes.h"
#include "foundation/logger.h"

namespace vantrel::zfs {

namespace {

std::mutex& lastErrorLock() {
  static std::mutex m;
  return m;
}
std::string& lastErrorText() {
  static std::string text;
  return text;
}

// The two 16 MiB buffers that every pool object of the process shares; they
// live while at least one pool object does.
struct TSharedBuffers {
  std::mutex lock;
  int count = 0;
  std::unique_ptr<uint8_t[]> block;
  std::unique_ptr<uint8_t[]> zap;
  const Tzfs_mount* blockFiller = nullptr;  // the pool that filled the block buffer last
};
TSharedBuffers& shared() {
  static TSharedBuffers s;
  return s;
}

}  // namespace

void zfs_last_error_set(const std::string& text) {
  LogFmt(TLogLevel::DEBUG, "%s", text);
  std::lock_guard<std::mutex> g(lastErrorLock());
  lastErrorText() = text;
}

std::string zfs_last_error_get() {
  std::lock_guard<std::mutex> g(lastErrorLock());
  return lastErrorText();
}

void zfs_last_error_clear() {
  std::lock_guard<std::mutex> g(lastErrorLock());
  lastErrorText().clear();
}

// Read and write happen under one lock, so no other thread's text slips in between. "read failed"
// prefixed with "mount" becomes "mount - read failed".
void zfs_last_error_prefix(const std::string& text) {
  std::lock_guard<std::mutex> g(lastErrorLock());
  lastErrorText() = text + " - " + lastErrorText();
}

uint16_t zfs_read_be16(const uint8_t* p) { return GetBe16(p); }
uint32_t zfs_read_be32(const uint8_t* p) { return GetBe32(p); }

uint64_t zfs_roundup(uint64_t value, uint64_t multiple) {
  if (multiple == 0) throw std::invalid_argument("zfs_roundup: zero multiple");
  const uint64_t rest = value % multiple;
  // For 5000 and 4096 the rest is 904, so 3192 is added to reach 8192.
  return rest == 0 ? value : value + (multiple - rest);
}

uint64_t zfs_phase(uint64_t value, uint64_t alignment) {
  if (alignment == 0) throw std::invalid_argument("zfs_phase: zero alignment");
  // The mask equals the remainder when alignment is a power of two: 0x1234 with 0x1000 gives
  // 0x234.
  return value & (alignment - 1);
}

int zfs_log2(uint64_t n) {
  for (int e = 0; e < 32; ++e)
    if (n == (uint64_t{1} << e)) return e;
  return -1;
}

bool zfs_is_dir(uint16_t mode) { return (mode & 0xF000) == 0x4000; }
bool zfs_is_reg(uint16_t mode) { return (mode & 0xF000) == 0x8000; }
bool zfs_is_lnk(uint16_t mode) { return (mode & 0xF000) == 0xA000; }

int zfs_memcmp(const uint8_t* a, const uint8_t* b, size_t length) {
  for (size_t i = 0; i < length; ++i)
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  return 0;
}

std::string zfs_path_last(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string zfs_path_slash(const std::string& path) {
  if (!path.empty() && path.back() == '/') return path;
  return path + "/";
}

void crc64_table_init(uint64_t table[256]) {
  // Entry 128 ends up as the polynomial itself, its single bit reaching the low end for the eighth
  // step, so it marks a filled table. The table must therefore come in zeroed or complete.
  if (table[128] == kZfsCrc64Poly) return;
  for (int i = 0; i < 256; ++i) {
    uint64_t c = static_cast<uint64_t>(i);
    for (int j = 0; j < 8; ++j) c = (c >> 1) ^ (-(c & 1) & kZfsCrc64Poly);
    table[i] = c;
  }
}

Tzfs_mount::Tzfs_mount() {
  crc64_table_init(crc64Table);
  TSharedBuffers& s = shared();
  std::lock_guard<std::mutex> g(s.lock);
  if (s.count == 0) {
    s.block.reset(new uint8_t[kZfsSharedBufferSize]);
    s.zap.reset(new uint8_t[kZfsSharedBufferSize]);
  }
  // Counted after both allocations, so a throwing new leaves the count at 0 and the next pool
  // object allocates again.
  ++s.count;
  blockBuffer = s.block.get();
  zapBuffer = s.zap.get();
}

bool Tzfs_mount::cacheHolds(uint64_t objset, uint64_t object, int64_t block) const {
  if (cachedBlock < 0 || block != cachedBlock || objset != cachedObjset || object != cachedObject) return false;
  TSharedBuffers& s = shared();
  std::lock_guard<std::mutex> g(s.lock);
  return s.blockFiller == this;
}

void Tzfs_mount::claimBlockBuffer() {
  // Emptied first, so a failed fill cannot leave the old key naming overwritten bytes; the cached
  // fields have to be set again after the fill.
  cachedBlock = -1;
  TSharedBuffers& s = shared();
  std::lock_guard<std::mutex> g(s.lock);
  s.blockFiller = this;
}

Tzfs_mount::~Tzfs_mount() {
  TSharedBuffers& s = shared();
  std::lock_guard<std::mutex> g(s.lock);
  // A later pool object at the same address would otherwise compare equal to the old filler.
  if (s.blockFiller == this) s.blockFiller = nullptr;
  if (--s.count == 0) {
    s.block.reset();
    s.zap.reset();
  }
}

Tzfs_spa_compr::Tzfs_spa_compr() { std::memset(workArea, 0, sizeof workArea); }

freebsd_spa_t::freebsd_spa_t(uint64_t poolGuid) : guid(poolGuid) {}

freebsd_spa_t::~freebsd_spa_t() = default;

void freebsd_spa_t::trace(const std::string& line) {
  if (!traceList || traceList->size() > kTraceLimit) return;
  traceList->push_back(traceList->size() == kTraceLimit ? std::string("... (the trace ends here)") : line);
}

std::unique_ptr<freebsd_spa_t> pool_object_create(uint64_t poolGuid) {
  return std::make_unique<freebsd_spa_t>(poolGuid);
}

int pool_object_count() {
  TSharedBuffers& s = shared();
  std::lock_guard<std::mutex> g(s.lock);
  return s.count;
}

}  // namespace vantrel::zfs
