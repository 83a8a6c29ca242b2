// A block of memory of memcount elements of memsize bytes that either owns its
// memory or wraps a buffer owned elsewhere. The scan reads each disk block into
// one that the analysers then read; the block cache fills one without copying
// when the bytes lie inside one cache line. It lives beside the cache because
// the disk layer fills it and libraries depend downward only.
#pragma once

#include <cstdint>

#include "foundation/baseobject.h"

namespace vantrel {

class TDataBlock : public TBaseObject {
 public:
  // Largest memsize and largest memcount that pass without a complaint.
  static constexpr int32_t kMaxPart = 0x800000;

  TDataBlock();
  ~TDataBlock() override;

  // memsize x memcount. Raises std::overflow_error when that does not fit 32 signed bits.
  int32_t getSize() const;

  // Room for memcount elements of memsize bytes. Owned memory is resized and
  // keeps its contents as far as they fit; a wrapped or empty block gets
  // uninitialised memory: the memory it owned before, when that is large
  // enough, else new. Values above 0x800000 are logged and still honoured;
  // negative values are refused (false, the block unchanged). Raises
  // std::overflow_error when the byte size does not fit 32 signed bits.
  bool realloc(int32_t memsize, int32_t memcount);
  // Releases owned memory (the memory kept aside too); all fields cleared.
  void free();
  // Wraps a foreign buffer, which the block never frees. The memory the block
  // owned is kept aside for the next realloc: a scan that wraps the cache's
  // lines and copies the windows across two lines alternates between both
  // for every few blocks. A null pointer or a negative size is logged and
  // leaves the block empty.
  void setPtr(void* pointer, int32_t memsize, int32_t memcount);
  // Copies memsize x memcount bytes (0 stands for the block's own value) from
  // source to data + offset. Refused, with an ERROR line, when they do not fit
  // inside the block or offset is negative.
  bool initWithData(const void* source, int32_t offset, int32_t memsize, int32_t memcount);

  uint8_t* data() const { return data_; }
  int32_t memcount() const { return memcount_; }
  int32_t memsize() const { return memsize_; }
  bool owned() const { return owned_; }

 private:
  uint8_t* data_ = nullptr;
  int32_t memcount_ = 0;
  int32_t memsize_ = 0;
  bool owned_ = false;  // data_ is own_
  // The memory the block owns, in use (owned_) or kept aside, and its size.
  uint8_t* own_ = nullptr;
  size_t capacity_ = 0;
};

}  // namespace vantrel
