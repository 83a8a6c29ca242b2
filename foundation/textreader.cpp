#include "foundation/textreader.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "foundation/unicodestream.h"

namespace vantrel {

TTextReaderWriter::TTextReaderWriter(const std::string& fileName, uint16_t mode) : mode_(mode) {
  if (mode >= 3 || FileExistsUNC(fileName)) {
    try {
      stream_ = new TFileStreamUNC(fileName, mode);
    } catch (const std::exception&) {
      stream_ = nullptr;
    }
  }
  if (stream_) {
    ownsStream_ = true;
    buffer_.resize(kBufferSize);
    CreationError = false;
  }
}

TTextReaderWriter::TTextReaderWriter(TStream* stream, bool ownsStream)
    : stream_(stream), ownsStream_(ownsStream), buffer_(kBufferSize) {
  CreationError = false;
}

TTextReaderWriter::~TTextReaderWriter() {
  if (ownsStream_) delete stream_;
}

void TTextReaderWriter::seekToEnd() {
  if (stream_) stream_->seek(0, TSeekOrigin::soEnd);
}

bool TTextReaderWriter::flush() {
  if (auto* file = dynamic_cast<THandleStreamUNC*>(stream_)) return file->flush();
  return true;
}

bool TTextReaderWriter::eof() { return !stream_ || stream_->position() >= stream_->size(); }

bool TTextReaderWriter::readLine(std::string& line) {
  line.clear();
  if (!stream_) return false;  // a caller that skipped the CreationError test reads nothing
  const int64_t start = stream_->position();
  const int64_t size = stream_->size();
  int64_t count = 0;
  bool found = false;
  while (!found && start + count < size) {
    const int64_t n = std::min<int64_t>(size - (start + count), kBufferSize);
    stream_->setPosition(start + count);
    const int64_t got = stream_->read(buffer_.data(), n);
    if (got <= 0) break;
    int64_t take = got;
    for (int64_t i = 0; i < got; ++i) {
      if (buffer_[i] == '\n') {
        take = i;
        found = true;
        break;
      }
      if (buffer_[i] == '\r') {
        // A CR belongs to the line unless an LF follows, also across buffer fills.
        char next = 0;
        bool haveNext = false;
        if (i + 1 < got) {
          next = buffer_[i + 1];
          haveNext = true;
        } else if (start + count + got < size) {
          stream_->setPosition(start + count + got);
          haveNext = stream_->read(&next, 1) == 1;
        }
        if (haveNext && next == '\n') {
          take = i;
          found = true;
          break;
        }
      }
    }
    line.append(buffer_.data(), static_cast<size_t>(take));
    count += take;
  }
  stream_->setPosition(start + count);
  return consumeLineEnd();
}

bool TTextReaderWriter::consumeLineEnd() {
  if (eof()) return false;
  char c = 0;
  stream_->read(&c, 1);
  if (c == '\r') {
    if (eof()) {
      stream_->seek(-1, TSeekOrigin::soCurrent);
      return false;
    }
    char d = 0;
    stream_->read(&d, 1);
    if (d == '\n') return true;
    stream_->seek(-2, TSeekOrigin::soCurrent);
    return false;
  }
  if (c == '\n') return true;
  stream_->seek(-1, TSeekOrigin::soCurrent);
  return false;
}

char TTextReaderWriter::readChar() {
  if (!stream_ || stream_->position() + 1 > stream_->size()) return 0;
  char c = 0;
  stream_->read(&c, 1);
  return c;
}

int64_t TTextReaderWriter::readInt64() {
  if (!stream_) return 0;
  std::string token;
  bool first = true;
  while (token.size() < 22) {
    if (stream_->position() + 1 > stream_->size()) break;
    char c = 0;
    stream_->read(&c, 1);
    if (c == ' ' && token.empty() && first) continue;  // leading blanks only
    first = false;
    const bool member = c == '-' || (c >= '0' && c <= '9') || c == 'E' || c == '.' || c == ',';
    if (!member) {
      stream_->seek(-1, TSeekOrigin::soCurrent);
      break;
    }
    token.push_back(c);
  }
  if (token.empty()) return 0;
  char* end = nullptr;
  errno = 0;
  const long long v = std::strtoll(token.c_str(), &end, 10);
  if (errno != 0 || end == token.c_str() || *end != '\0') return 0;
  return v;
}

void TTextReaderWriter::writeLine(const std::string& text) {
  write(text + "\r\n");
}

void TTextReaderWriter::write(const std::string& text) {
  if (!stream_) throw EWriteError("Stream write error");
  stream_->writeBuffer(text.data(), static_cast<int64_t>(text.size()));
}

}  // namespace vantrel
