// A memory block the caller owns, read as a stream without copying it.
#pragma once

#include <cstdint>

#include "foundation/stream.h"

namespace vantrel {

class TBufMemoryStream : public TStream {
 public:
  // The block is neither copied nor freed; it must outlive the stream. A size
  // that does not fit a signed 32-bit count (or is negative) raises EStreamError.
  TBufMemoryStream(const void* buffer, int64_t size);

  int64_t read(void* buffer, int64_t count) override;
  // Read-only: moves nothing and reports 0.
  int64_t write(const void* buffer, int64_t count) override;
  int64_t seek(int64_t offset, TSeekOrigin origin) override;
  int64_t size() override { return size_; }

 private:
  const uint8_t* data_;
  int64_t size_;
  int64_t pos_ = 0;
};

}  // namespace vantrel
