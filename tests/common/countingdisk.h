// A disk that counts what reaches it, for the tests that show how often a
// reader goes to the medium below the engine's cache.
#pragma once

#include <cstdint>

namespace vantrel::testing {

// Base is the disk the bytes come from (an image file, memory): every read
// that reaches it is counted, calls and bytes.
template <class Base>
class CountingDisk : public Base {
 public:
  using Base::Base;
  int64_t reads = 0;
  int64_t bytesRead = 0;

 protected:
  bool readBlocksImpl(int64_t first, int64_t count, void* buffer) override {
    ++reads;
    bytesRead += count * this->getBlockSize();
    return Base::readBlocksImpl(first, count, buffer);
  }
};

}  // namespace vantrel::testing
