// The data streams through which the format analysers of the raw scan read
// the disk: a disk stream that turns byte offsets into reads of the cached
// disk, and a comfort stream over it with byte order, field reads, byte
// matching, a forward search and a stack of saved positions. Every read is
// bounded: no single read moves more than kMaxRead bytes and nothing is read
// past the end of the disk. Refused or shortened reads are logged and
// reported by their result; nothing raises.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundation/stream.h"

namespace vantrel {

class TCachedDisk;
class TDataBlock;

class TDataStream : public TStream {
 public:
  // Largest count of one Read, doRead or getData.
  static constexpr uint32_t kMaxRead = 100000;

  ~TDataStream() override = default;

  // Copies up to count bytes at the position into buffer and advances.
  virtual int32_t doRead(uint32_t count, void* buffer) = 0;
  // A pointer to count bytes at the position (valid until the next read
  // through the same stream) and advances; null on failure.
  virtual const uint8_t* doGetData(uint32_t count) = 0;
  virtual bool open(bool writable) = 0;
  virtual void close() = 0;

  // Count checked (1..kMaxRead, shortened at the stream end), then doRead.
  virtual int32_t Read(uint32_t count, void* buffer);
  virtual const uint8_t* getData(uint32_t count) { return doGetData(count); }

  // The class-library stream face: reads go through Read; the scan never writes.
  int64_t read(void* buffer, int64_t count) override;
  int64_t write(const void* buffer, int64_t count) override { return 0; }
};

class TDiskDataStream : public TDataStream {
 public:
  // The disk is not owned and must outlive the stream.
  explicit TDiskDataStream(TCachedDisk& disk);
  ~TDiskDataStream() override;

  int64_t seek(int64_t offset, TSeekOrigin origin) override;
  int64_t size() override;
  int32_t doRead(uint32_t count, void* buffer) override;
  const uint8_t* doGetData(uint32_t count) override;
  bool open(bool writable) override;
  void close() override;

  TCachedDisk& disk() { return disk_; }

  // Bytes of the disk that already lie in memory (the scan's read-ahead):
  // reads inside [offset, offset + length) are served from data, not through
  // the cache. The caller vouches that they are the disk's bytes and keeps
  // them until clearWindow.
  void setWindow(int64_t offset, const uint8_t* data, int64_t length) {
    windowOffset_ = offset;
    windowData_ = data;
    windowLength_ = data ? length : 0;
  }
  void clearWindow() { setWindow(0, nullptr, 0); }

 private:
  // The window's bytes at the position, when all count of them lie inside it.
  const uint8_t* fromWindow(uint32_t count) const {
    const int64_t at = position_ - windowOffset_;
    return at >= 0 && at + count <= windowLength_ ? windowData_ + at : nullptr;
  }

  TCachedDisk& disk_;
  std::unique_ptr<TDataBlock> block_;
  int64_t position_ = 0;
  int64_t windowOffset_ = 0;
  const uint8_t* windowData_ = nullptr;
  int64_t windowLength_ = 0;
};

class TComfortDataStream : public TDataStream {
 public:
  // The inner stream is not owned and must outlive this one.
  explicit TComfortDataStream(TDataStream& inner);
  ~TComfortDataStream() override = default;

  int64_t seek(int64_t offset, TSeekOrigin origin) override { return inner_.seek(offset, origin); }
  int64_t size() override { return inner_.size(); }
  int32_t doRead(uint32_t count, void* buffer) override { return inner_.doRead(count, buffer); }
  const uint8_t* doGetData(uint32_t count) override { return inner_.doGetData(count); }
  bool open(bool writable) override { return inner_.open(writable); }
  void close() override { inner_.close(); }

  void setLittleEndian(bool flag) { littleEndian_ = flag; }
  bool isLittleEndian() const { return littleEndian_; }

  // 0 past the end of the stream, without moving.
  uint8_t readByte() {
    const uint8_t* p = inner_.getData(1);
    return p ? *p : 0;
  }
  uint16_t readWord();
  uint32_t readDWord();
  uint64_t readQWord();
  // A value kept left-aligned in a 4-byte slot; widths 1, 2 and 4, else 0 and nothing read.
  uint32_t readSlotValue(int width);
  // Widths 1, 2, 4 and 8, else 0 and nothing read.
  uint64_t readValue(int width);
  // length bytes; empty when fewer could be read.
  void readString(uint16_t length, std::string& text);
  // Byte by byte; false at the first differing byte (consumed).
  bool matchString(const std::string& text);
  bool matchBytes(const std::vector<uint8_t>& bytes);
  // The first occurrence of pattern (1..1024 bytes) in at most limit bytes
  // from the position: true with the position on its first byte; false with
  // the position after the bytes read.
  bool searchForward(const std::string& pattern, int64_t limit);

  int32_t push();
  void pop();

 private:
  TDataStream& inner_;
  std::vector<int64_t> stack_;
  bool littleEndian_ = true;
};

}  // namespace vantrel
