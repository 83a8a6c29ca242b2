// The tail of another stream, from a fixed offset, as a stream of its own
// whose position 0 is that offset: a decoder handed a picture embedded in a
// file sees the picture's first byte at position 0.
#pragma once

#include <cstdint>

#include "foundation/stream.h"

namespace vantrel {

class TSubStream : public TStream {
 public:
  // The parent is not owned and must outlive the sub-stream.
  TSubStream(TStream* parent, int64_t offset);

  // The parent's read at the parent's position: the sub-stream ends where the
  // parent ends.
  int64_t read(void* buffer, int64_t count) override;
  // Read-only: moves nothing and reports 0.
  int64_t write(const void* buffer, int64_t count) override;
  // The parent's new position minus the offset. A seek that would land
  // before the sub-stream's start raises EStreamError and moves nothing.
  int64_t seek(int64_t offset, TSeekOrigin origin) override;
  // The parent's size minus the offset, never below 0.
  int64_t size() override;

  TStream* parent() const { return parent_; }
  int64_t offset() const { return offset_; }

 private:
  TStream* parent_;
  int64_t offset_;
};

}  // namespace vantrel
