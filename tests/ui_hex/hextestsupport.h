// Helpers of the hex viewer tests: streams whose bytes follow from their
// offsets (huge ones cost no memory), and a shown hex grid over a stream.
#pragma once

#include <QTest>

#include <cstring>
#include <memory>
#include <string>

#include "foundation/stream.h"
#include "tests/ui/uitestsupport.h"
#include "ui/hex/hexeditor.h"

namespace vantrel::hextest {

// Byte at offset o is (o * 7 + o / 4099) & 0xFF: no period a search could fall into.
inline uint8_t patternByte(int64_t o) { return static_cast<uint8_t>((o * 7 + o / 4099) & 0xFF); }

class TPatternStream : public TStream {
 public:
  explicit TPatternStream(int64_t size) : size_(size) {}
  int64_t read(void* buffer, int64_t count) override {
    const int64_t n = std::max<int64_t>(0, std::min(count, size_ - pos_));
    auto* b = static_cast<uint8_t*>(buffer);
    for (int64_t i = 0; i < n; ++i) b[i] = patternByte(pos_ + i);
    pos_ += n;
    ++reads;
    return n;
  }
  int64_t write(const void*, int64_t) override { return 0; }
  int64_t seek(int64_t offset, TSeekOrigin origin) override {
    const int64_t base = origin == TSeekOrigin::soCurrent ? pos_ : origin == TSeekOrigin::soEnd ? size_ : 0;
    const int64_t t = base + offset;
    if (t >= 0 && t <= size_) pos_ = t;
    return t;
  }
  int64_t size() override { return size_; }
  int reads = 0;

 private:
  int64_t size_;
  int64_t pos_ = 0;
};

// A memory stream holding the bytes.
inline std::unique_ptr<TMemoryStream> memoryStream(const std::string& bytes) {
  auto s = std::make_unique<TMemoryStream>();
  s->writeBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
  s->setPosition(0);
  return s;
}

// A hex grid shown at a fixed size (so that its rows are laid out) over the stream.
inline std::unique_ptr<THexEditor> shownEditor(TStream* stream, int width = 1000, int height = 420) {
  uitest::qtApp();
  auto e = std::make_unique<THexEditor>();
  e->resize(width, height);
  e->show();
  QCoreApplication::processEvents();
  e->setStream(stream);
  return e;
}

}  // namespace vantrel::hextest
