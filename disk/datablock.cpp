#include "disk/datablock.h"

#include <cstdlib>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace vantrel {

namespace {

#if defined(__SANITIZE_ADDRESS__)
#define VANTREL_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VANTREL_ASAN 1
#endif
#endif

// Under AddressSanitizer the owned memory past the block's size, and all of
// it while kept aside, is marked unusable: a read past the size or through a
// pointer from before a setPtr is reported as it was when the memory was
// freed or sized exactly.
#ifdef VANTREL_ASAN
extern "C" void __asan_poison_memory_region(void const volatile* addr, size_t size);
extern "C" void __asan_unpoison_memory_region(void const volatile* addr, size_t size);
void markUsable(uint8_t* memory, size_t used, size_t capacity) {
  if (!memory) return;
  __asan_unpoison_memory_region(memory, used);
  __asan_poison_memory_region(memory + used, capacity - used);
}
#else
void markUsable(uint8_t*, size_t, size_t) {}
#endif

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
  if (own_ && capacity_ >= request) {
    // In use, it keeps its contents; kept aside, it is uninitialised memory.
    data_ = own_;
  } else if (own_ && owned_) {
    const size_t used = static_cast<size_t>(memsize_) * static_cast<size_t>(memcount_);
    markUsable(own_, capacity_, capacity_);  // realloc copies the whole of it
    void* grown = std::realloc(own_, request);
    if (!grown) {
      markUsable(own_, used, capacity_);
      logFmt(TLogLevel::ERROR, "realloc failed");
      return false;
    }
    own_ = data_ = static_cast<uint8_t*>(grown);
    capacity_ = request;
  } else {
    // Memory kept aside that is too small holds nothing worth copying.
    void* fresh = std::malloc(request);
    if (!fresh) {
      logFmt(TLogLevel::ERROR, "alloc failed");
      return false;
    }
    markUsable(own_, capacity_, capacity_);
    std::free(own_);
    own_ = data_ = static_cast<uint8_t*>(fresh);
    capacity_ = request;
  }
  owned_ = true;
  memsize_ = memsize;
  memcount_ = memcount;
  markUsable(own_, request, capacity_);
  return true;
}

void TDataBlock::free() {
  markUsable(own_, capacity_, capacity_);
  std::free(own_);
  own_ = nullptr;
  capacity_ = 0;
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
  // The owned memory stays aside; the fields describe the foreign buffer.
  markUsable(own_, 0, capacity_);
  data_ = nullptr;
  memcount_ = 0;
  memsize_ = 0;
  owned_ = false;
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
