#include "foundation/substream.h"

#include <algorithm>

namespace vantrel {

TSubStream::TSubStream(TStream* parent, int64_t offset) : parent_(parent), offset_(offset) {
  if (!parent) throw EStreamError("Sub-stream without a parent");
  if (offset < 0) throw EStreamError("Negative sub-stream offset");
}

int64_t TSubStream::read(void* buffer, int64_t count) { return parent_->read(buffer, count); }

int64_t TSubStream::write(const void*, int64_t) { return 0; }

int64_t TSubStream::seek(int64_t offset, TSeekOrigin origin) {
  // The position query never fails, also while the parent stands before the window.
  if (origin == TSeekOrigin::soCurrent && offset == 0) return parent_->position() - offset_;
  int64_t target = 0;
  switch (origin) {
    case TSeekOrigin::soBeginning:
      if (__builtin_add_overflow(offset, offset_, &target)) throw EStreamError("Sub-stream seek overflows");
      break;
    case TSeekOrigin::soCurrent:
      if (__builtin_add_overflow(parent_->position(), offset, &target))
        throw EStreamError("Sub-stream seek overflows");
      break;
    case TSeekOrigin::soEnd:
      if (__builtin_add_overflow(parent_->size(), offset, &target)) throw EStreamError("Sub-stream seek overflows");
      break;
  }
  if (target < offset_) throw EStreamError("Seek before the start of a sub-stream");
  if (origin == TSeekOrigin::soBeginning) return parent_->seek(target, TSeekOrigin::soBeginning) - offset_;
  return parent_->seek(offset, origin) - offset_;
}

int64_t TSubStream::size() { return std::max<int64_t>(0, parent_->size() - offset_); }

}  // namespace vantrel
