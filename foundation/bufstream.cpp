#include "foundation/bufstream.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace vantrel {

TBufMemoryStream::TBufMemoryStream(const void* buffer, int64_t size)
    : data_(static_cast<const uint8_t*>(buffer)), size_(size) {
  if (size < 0 || size > std::numeric_limits<int32_t>::max())
    throw EStreamError("Memory block size out of range");
  if (!buffer && size > 0) throw EStreamError("Memory block missing");
}

int64_t TBufMemoryStream::read(void* buffer, int64_t count) {
  if (count <= 0 || pos_ >= size_) return 0;
  const int64_t n = std::min(count, size_ - pos_);
  std::memcpy(buffer, data_ + pos_, static_cast<size_t>(n));
  pos_ += n;
  return n;
}

int64_t TBufMemoryStream::write(const void*, int64_t) { return 0; }

int64_t TBufMemoryStream::seek(int64_t offset, TSeekOrigin origin) {
  int64_t base = 0;
  if (origin == TSeekOrigin::soCurrent) base = pos_;
  if (origin == TSeekOrigin::soEnd) base = size_;
  int64_t target = 0;
  if (__builtin_add_overflow(base, offset, &target) || target < 0)
    throw EStreamError("Seek outside a memory stream");
  // Beyond the end is allowed, as for files: reads there return nothing.
  pos_ = target;
  return pos_;
}

}  // namespace vantrel
