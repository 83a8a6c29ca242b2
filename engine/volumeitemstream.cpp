/*
 * The position is shared by read and seek: seek stores it unchecked, and read clips a request to
 * what is left of the item and advances by what arrived.
 */
#include "engine/volumeitemstream.h"

#include <algorithm>
#include <limits>

namespace vantrel {

int64_t TVolumeItemStream::size() { return item_ ? item_->getSize() : 0; }

int64_t TVolumeItemStream::read(void* buffer, int64_t count) {
  if (!item_ || !buffer || count <= 0) return 0;
  const int64_t total = item_->getSize();
  // The range test comes before total - position_ is formed, so that difference is at least 1.
  if (position_ < 0 || position_ >= total) return 0;
  // readFileAt takes a 32-bit count: a larger request is answered in part, as streams may.
  const auto ask =
      static_cast<int32_t>(std::min<int64_t>({count, total - position_, std::numeric_limits<int32_t>::max()}));
  const int32_t n = item_->readFileAt(buffer, ask, position_);
  if (n <= 0) return 0;
  // A reader reporting more than was asked cannot push the position past the end.
  const int32_t got = std::min(n, ask);
  position_ += got;
  return got;
}

int64_t TVolumeItemStream::seek(int64_t offset, TSeekOrigin origin) {
  switch (origin) {
    case TSeekOrigin::soBeginning: position_ = offset; break;
    case TSeekOrigin::soCurrent: position_ += offset; break;
    case TSeekOrigin::soEnd: position_ = size() + offset; break;
  }
  return position_;
}

}  // namespace vantrel
