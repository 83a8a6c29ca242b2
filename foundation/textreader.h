// Line-oriented text files: the log, reports, the bad-block list, the image
// information file. Works on bytes (UTF-8 passes through), never raises for a
// file that cannot be opened: CreationError tells, and callers test it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundation/stream.h"

namespace vantrel {

class TTextReaderWriter {
 public:
  // Opens fileName with the file mode (0 read, 0x40 read deny none, 0x42
  // read-write deny none, 0xFF00 create, 0xFF40 create deny none). Modes 0..2
  // on a missing file open nothing.
  TTextReaderWriter(const std::string& fileName, uint16_t mode);
  // Works on a stream the caller gives; ownsStream says who frees it.
  TTextReaderWriter(TStream* stream, bool ownsStream);
  ~TTextReaderWriter();
  TTextReaderWriter(const TTextReaderWriter&) = delete;
  TTextReaderWriter& operator=(const TTextReaderWriter&) = delete;

  bool CreationError = true;

  void seekToEnd();
  // Asks the system to write the file's buffers; true for streams that are no file.
  bool flush();
  bool eof();
  // The line without its end; true when a line end (LF or CR LF) was consumed.
  bool readLine(std::string& line);
  // The next byte, or 0 at the end (nothing consumed then).
  char readChar();
  // A number field of at most 22 characters; 0 when it does not convert.
  int64_t readInt64();
  void writeLine(const std::string& text);
  void write(const std::string& text);

  TStream* stream() { return stream_; }

 private:
  bool consumeLineEnd();

  uint16_t mode_ = 0;
  TStream* stream_ = nullptr;
  bool ownsStream_ = false;
  std::vector<char> buffer_;
  static constexpr int kBufferSize = 1024;
};

}  // namespace vantrel
