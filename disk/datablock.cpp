#include "disk/datablock.h"

#include <cstdlib>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace vantrel {

namespace {

int32_t checkedProduct(int32_t memsize, int32_t memcount) {
  const int64_t product = int64_t{memsize} * int64_t{memcount};
  if (product > std::numeric_limits<int32_t>::max()) throw std::overflow_error("TDataBlock: size overflow");
  if (product < 0) throw std::range_error("TDataBlock: negative size");
  return static_cast<int32_t>(product);
}

}  // namespace

TDataBlock::TDataBlock() : TBaseObject("TDataBlock") {}

TDataBlock::~TDataBlock() { free(); }

int32_t TDataBlock::getSize() const { return checkedProduct(memsize_, memcount_); }

bool TDataBlock::realloc(int32_t memsize, int32_t memcount) {
  if (memsize < 0 || memcount < 0 || memsize > kMaxPart || memcount > kMaxPart) {
    logFmt(TLogLevel::ERROR, "realloc: incorrect parameters! (memsize=%d, memcount=%d)", memsize, memcount);
    // A negative size would be taken for a huge one by the allocator.
    if (memsize < 0 || memcount < 0) return false;
  }
  const int32_t bytes = checkedProduct(memsize, memcount);
  // Never ask for 0 bytes: a successful allocation always leaves data set.
  const size_t request = bytes > 0 ? static_cast<size_t>(bytes) : 1;
  if (owned_ && data_) {
    void* grown = std::realloc(data_, request);
    if (!grown) {
      logFmt(TLogLevel::ERROR, "realloc failed");
      return false;
    }
    data_ = static_cast<uint8_t*>(grown);
    memsize_ = memsize;
    memcount_ = memcount;
    return true;
  }
  free();
  data_ = static_cast<uint8_t*>(std::malloc(request));
  if (!data_) {
    logFmt(TLogLevel::ERROR, "alloc failed");
    return false;
  }
  owned_ = true;
  memsize_ = memsize;
  memcount_ = memcount;
  return true;
}

void TDataBlock::free() {
  if (owned_) std::free(data_);
  data_ = nullptr;
  memcount_ = 0;
  memsize_ = 0;
  owned_ = false;
}

void TDataBlock::setPtr(void* pointer, int32_t memsize, int32_t memcount) {
  const bool bad = !pointer || memsize < 0 || memcount < 0;
  if (bad || memsize > kMaxPart || memcount > kMaxPart) {
    logFmt(TLogLevel::ERROR, "setPtr: incorrect parameters! (memsize=%d, memcount=%d, ptr=%p)", memsize, memcount,
           pointer);
  }
  free();
  // A block that claims bytes behind a null pointer would be read by the next caller.
  if (bad) return;
  data_ = static_cast<uint8_t*>(pointer);
  memsize_ = memsize;
  memcount_ = memcount;
  owned_ = false;
}

bool TDataBlock::initWithData(const void* source, int32_t offset, int32_t memsize, int32_t memcount) {
  if (memsize == 0) memsize = memsize_;
  if (memcount == 0) memcount = memcount_;
  const int64_t n = int64_t{memsize} * int64_t{memcount};
  const int64_t size = int64_t{memsize_} * int64_t{memcount_};
  if (offset < 0 || memsize < 0 || memcount < 0 || !source || !data_ || size < int64_t{offset} + n) {
    logFmt(TLogLevel::ERROR, "initWithData: data does not fit (memsize=%d, memcount=%d, offset=%d, size=%d)", memsize,
           memcount, offset, size);
    return false;
  }
  if (n > 0) std::memcpy(data_ + offset, source, static_cast<size_t>(n));
  return true;
}

}  // namespace vantrel
