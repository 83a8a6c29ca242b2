// A read-only stream over a found file's data, read straight from the disk
// through its item's readFileAt, so viewers and thumbnails need no saved copy.
// The stream does not own the item.
#pragma once

#include <cstdint>

#include "engine/volumes.h"
#include "foundation/stream.h"

namespace vantrel {

class TVolumeItemStream : public TStream {
 public:
  explicit TVolumeItemStream(TVolumeItem* item) : item_(item) {}

  // Up to count bytes from the position; 0 at or beyond the end, and when the
  // item's reader answers 0 or less (its data ends there).
  int64_t read(void* buffer, int64_t count) override;
  int64_t write(const void* buffer, int64_t count) override { return 0; }
  // From the end means from the item's current size. The position is not
  // limited to the size.
  int64_t seek(int64_t offset, TSeekOrigin origin) override;
  // The item's size, asked anew each time.
  int64_t size() override;
  void setSize(int64_t newSize) override {}

  TVolumeItem* item() const { return item_; }

 private:
  TVolumeItem* item_;
  int64_t position_ = 0;
};

}  // namespace vantrel
