// The stream abstraction every byte source and sink of the program implements:
// memory, sub-streams, files and disks.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace vantrel {

class EStreamError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
class EReadError : public EStreamError {
 public:
  using EStreamError::EStreamError;
};
class EWriteError : public EStreamError {
 public:
  using EStreamError::EStreamError;
};

enum class TSeekOrigin { soBeginning, soCurrent, soEnd };

class TStream {
 public:
  virtual ~TStream() = default;

  // Move up to count bytes; the result is the number moved (0 at the end or on failure).
  virtual int64_t read(void* buffer, int64_t count) = 0;
  virtual int64_t write(const void* buffer, int64_t count) = 0;
  // The new position from the start.
  virtual int64_t seek(int64_t offset, TSeekOrigin origin) = 0;

  virtual int64_t size();
  // Streams that cannot change their size raise EStreamError.
  virtual void setSize(int64_t newSize);

  int64_t position() { return seek(0, TSeekOrigin::soCurrent); }
  void setPosition(int64_t pos) { seek(pos, TSeekOrigin::soBeginning); }

  // All or nothing: a short transfer raises EReadError / EWriteError.
  void readBuffer(void* buffer, int64_t count);
  void writeBuffer(const void* buffer, int64_t count);
  void writeString(const std::string& text) { writeBuffer(text.data(), static_cast<int64_t>(text.size())); }

  // Copies count bytes from source at its position (count 0: the whole source
  // from its start). The number copied.
  int64_t copyFrom(TStream& source, int64_t count);
};

// A growable stream held in memory that owns its bytes.
class TMemoryStream : public TStream {
 public:
  TMemoryStream() = default;
  int64_t read(void* buffer, int64_t count) override;
  int64_t write(const void* buffer, int64_t count) override;
  int64_t seek(int64_t offset, TSeekOrigin origin) override;
  int64_t size() override { return static_cast<int64_t>(data_.size()); }
  void setSize(int64_t newSize) override;
  void clear();

  const std::vector<uint8_t>& bytes() const { return data_; }
  std::vector<uint8_t>& bytes() { return data_; }
  std::string text() const { return std::string(data_.begin(), data_.end()); }

 private:
  std::vector<uint8_t> data_;
  int64_t pos_ = 0;
};

}  // namespace vantrel
