/*
 * Builds the common stream helpers on the virtual read, write and seek, and implements those three
 * for bytes held in memory. copyFrom goes through readBuffer and writeBuffer, so a short transfer
 * ends the copy with an exception.
 */
#include "foundation/stream.h"

#include <algorithm>
#include <cstring>

namespace vantrel {

// Finds the end by seeking there and then restores the position, so seek has to support soEnd
// unless size is overridden.
int64_t TStream::size() {
  const int64_t pos = seek(0, TSeekOrigin::soCurrent);
  const int64_t end = seek(0, TSeekOrigin::soEnd);
  seek(pos, TSeekOrigin::soBeginning);
  return end;
}

void TStream::setSize(int64_t) { throw EStreamError("Stream size cannot be changed"); }

void TStream::readBuffer(void* buffer, int64_t count) {
  if (count <= 0) return;
  if (read(buffer, count) != count) throw EReadError("Stream read error");
}

void TStream::writeBuffer(const void* buffer, int64_t count) {
  if (count <= 0) return;
  if (write(buffer, count) != count) throw EWriteError("Stream write error");
}

// Works in pieces of at most 1 MiB: 2.5 MiB take three rounds. Pieces written before an exception
// stay written.
int64_t TStream::copyFrom(TStream& source, int64_t count) {
  if (count == 0) {
    source.setPosition(0);
    count = source.size();
  }
  if (count <= 0) return 0;
  std::vector<uint8_t> buf(static_cast<size_t>(std::min<int64_t>(count, 1 << 20)));
  int64_t done = 0;
  while (done < count) {
    const int64_t n = std::min<int64_t>(count - done, static_cast<int64_t>(buf.size()));
    source.readBuffer(buf.data(), n);
    writeBuffer(buf.data(), n);
    done += n;
  }
  return done;
}

int64_t TMemoryStream::read(void* buffer, int64_t count) {
  if (count <= 0 || pos_ >= size()) return 0;
  const int64_t n = std::min(count, size() - pos_);
  std::memcpy(buffer, data_.data() + pos_, static_cast<size_t>(n));
  pos_ += n;
  return n;
}

int64_t TMemoryStream::write(const void* buffer, int64_t count) {
  if (count <= 0) return 0;
  // The position may lie past the end: writing 2 bytes at 10 into a 4-byte stream makes it 12
  // long, with bytes 4 to 9 zero.
  if (pos_ + count > size()) data_.resize(static_cast<size_t>(pos_ + count));
  std::memcpy(data_.data() + pos_, buffer, static_cast<size_t>(count));
  pos_ += count;
  return count;
}

int64_t TMemoryStream::seek(int64_t offset, TSeekOrigin origin) {
  int64_t base = 0;
  if (origin == TSeekOrigin::soCurrent) base = pos_;
  if (origin == TSeekOrigin::soEnd) base = size();
  const int64_t target = base + offset;
  if (target < 0) throw EStreamError("Seek before the start of a memory stream");
  pos_ = target;
  return pos_;
}

void TMemoryStream::setSize(int64_t newSize) {
  if (newSize < 0) throw EStreamError("Negative stream size");
  data_.resize(static_cast<size_t>(newSize));
  // Shrinking pulls the position back to the new end.
  if (pos_ > newSize) pos_ = newSize;
}

void TMemoryStream::clear() {
  data_.clear();
  pos_ = 0;
}

}  // namespace vantrel
