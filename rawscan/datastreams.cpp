#include "rawscan/datastreams.h"

#include <algorithm>
#include <cstring>

#include "disk/cacheddisk.h"
#include "disk/datablock.h"
#include "foundation/logger.h"

namespace vantrel {

namespace {

// The stream lines go to the process logger without a class prefix.
template <typename... Args>
void streamError(std::string_view format, const Args&... args) {
  if (TLogger* l = GetLogger()) l->logFmt(TLogLevel::ERROR, format, args...);
}

// The two refusals every read shares; what names the operation ("TDataStream.Read").
bool countAllowed(uint32_t count, const char* what) {
  if (count > TDataStream::kMaxRead) {
    streamError("%s error: parameter mismatch (cnt=%d)", what, count);
    return false;
  }
  if (count == 0) {
    streamError("%s error reading: count is negative or zero!", what);
    return false;
  }
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// TDataStream

int32_t TDataStream::Read(uint32_t count, void* buffer) {
  if (!countAllowed(count, "TDataStream.Read")) return 0;
  const int64_t left = size() - position();
  if (left < static_cast<int64_t>(count)) {
    streamError("TDataStream.Read error: cannot read after stream end");
    count = static_cast<uint32_t>(std::max<int64_t>(left, 0));
  }
  return doRead(count, buffer);
}

int64_t TDataStream::read(void* buffer, int64_t count) {
  if (count <= 0) return 0;
  return Read(static_cast<uint32_t>(std::min<int64_t>(count, kMaxRead)), buffer);
}

// ---------------------------------------------------------------------------
// TDiskDataStream

TDiskDataStream::TDiskDataStream(TCachedDisk& disk) : disk_(disk), block_(std::make_unique<TDataBlock>()) {}

TDiskDataStream::~TDiskDataStream() = default;

int64_t TDiskDataStream::size() { return disk_.getBlockCount() << disk_.getBlockShift(); }

int64_t TDiskDataStream::seek(int64_t offset, TSeekOrigin origin) {
  int64_t target;
  switch (origin) {
    case TSeekOrigin::soBeginning:
      target = offset;
      break;
    case TSeekOrigin::soCurrent:
      target = position_ + offset;
      break;
    case TSeekOrigin::soEnd:
      // Counted back from the end: the scan only ever seeks there with 0.
      target = size() - offset;
      break;
    default:
      return -1;
  }
  if (target < 0 || target > size()) return -1;
  position_ = target;
  return position_;
}

int32_t TDiskDataStream::doRead(uint32_t count, void* buffer) {
  if (!countAllowed(count, "TDiskDataStream.Read")) return 0;
  const int64_t left = size() - position_;
  if (left < static_cast<int64_t>(count)) {
    streamError("TDiskDataStream.Read error: cannot read after file end");
    if (left <= 0) return 0;
    count = static_cast<uint32_t>(left);
  }
  if (const uint8_t* held = fromWindow(count)) {
    std::memcpy(buffer, held, count);
  } else {
    if (!disk_.getOfsData(position_, count, *block_)) return 0;
    std::memcpy(buffer, block_->data(), count);
  }
  position_ += count;
  return static_cast<int32_t>(count);
}

const uint8_t* TDiskDataStream::doGetData(uint32_t count) {
  if (!countAllowed(count, "TDiskDataStream.getData")) return nullptr;
  if (size() - position_ < static_cast<int64_t>(count)) {
    streamError("TDiskDataStream.getData error: cannot read after file end");
    return nullptr;
  }
  if (const uint8_t* held = fromWindow(count)) {
    position_ += count;
    return held;
  }
  if (!disk_.getOfsData(position_, count, *block_)) return nullptr;
  position_ += count;
  return block_->data();
}

// The scanned disk is a source: the stream never opens it writable.
bool TDiskDataStream::open(bool writable) {
  if (writable) {
    streamError("TDiskDataStream.open: refusing to open the scanned disk writable");
    return false;
  }
  return disk_.open(false);
}

void TDiskDataStream::close() { disk_.close(); }

// ---------------------------------------------------------------------------
// TComfortDataStream

TComfortDataStream::TComfortDataStream(TDataStream& inner) : inner_(inner) {}

uint16_t TComfortDataStream::readWord() {
  const uint16_t a = readByte();
  const uint16_t b = readByte();
  return littleEndian_ ? static_cast<uint16_t>(a | b << 8) : static_cast<uint16_t>(a << 8 | b);
}

uint32_t TComfortDataStream::readDWord() {
  uint32_t b[4];
  for (auto& x : b) x = readByte();
  return littleEndian_ ? b[0] | b[1] << 8 | b[2] << 16 | b[3] << 24 : b[0] << 24 | b[1] << 16 | b[2] << 8 | b[3];
}

uint64_t TComfortDataStream::readQWord() {
  const uint64_t d0 = readDWord();
  const uint64_t d1 = readDWord();
  return littleEndian_ ? d0 | d1 << 32 : d0 << 32 | d1;
}

uint32_t TComfortDataStream::readSlotValue(int width) {
  switch (width) {
    case 1: {
      const uint32_t v = readByte();
      readByte();
      readWord();
      return v;
    }
    case 2: {
      const uint32_t v = readWord();
      readWord();
      return v;
    }
    case 4:
      return readDWord();
    default:
      return 0;
  }
}

uint64_t TComfortDataStream::readValue(int width) {
  switch (width) {
    case 1:
      return readByte();
    case 2:
      return readWord();
    case 4:
      return readDWord();
    case 8:
      return readQWord();
    default:
      return 0;
  }
}

void TComfortDataStream::readString(uint16_t length, std::string& text) {
  text.assign(length, '\0');
  if (length == 0) return;
  if (Read(length, text.data()) < static_cast<int32_t>(length)) text.clear();
}

bool TComfortDataStream::matchString(const std::string& text) {
  for (char c : text)
    if (readByte() != static_cast<uint8_t>(c)) return false;
  return true;
}

bool TComfortDataStream::matchBytes(const std::vector<uint8_t>& bytes) {
  for (uint8_t c : bytes)
    if (readByte() != c) return false;
  return true;
}

bool TComfortDataStream::searchForward(const std::string& pattern, int64_t limit) {
  constexpr int64_t kChunk = 1024;
  const auto m = static_cast<int64_t>(pattern.size());
  if (m == 0 || m > kChunk) return false;
  // Knuth-Morris-Pratt: the state carries over from chunk to chunk, and a
  // partial match that breaks off falls back to the longest border, so a
  // match that starts inside it is still found.
  std::vector<int64_t> border(static_cast<size_t>(m), 0);
  for (int64_t i = 1, k = 0; i < m; ++i) {
    while (k > 0 && pattern[i] != pattern[k]) k = border[k - 1];
    if (pattern[i] == pattern[k]) ++k;
    border[i] = k;
  }
  const int64_t start = position();
  int64_t scanned = 0;
  int64_t matched = 0;
  uint8_t buffer[kChunk];
  while (scanned >= 0 && scanned < limit) {
    // A reach past the disk's end ends the search there: that is no read error.
    const int64_t left = size() - position();
    if (left <= 0) return false;
    const auto n = static_cast<uint32_t>(std::min({limit - scanned, kChunk, left}));
    const int32_t got = Read(n, buffer);
    if (got <= 0) return false;
    for (int32_t i = 0; i < got; ++i) {
      // Outside a partial match only the pattern's first byte can begin one.
      if (matched == 0) {
        const void* first = std::memchr(buffer + i, static_cast<uint8_t>(pattern[0]), static_cast<size_t>(got - i));
        if (!first) break;
        i = static_cast<int32_t>(static_cast<const uint8_t*>(first) - buffer);
      }
      const auto c = static_cast<char>(buffer[i]);
      while (matched > 0 && pattern[matched] != c) matched = border[matched - 1];
      if (pattern[matched] == c) ++matched;
      if (matched == m) {
        // i is the match's last byte: back to its first.
        seek(-(static_cast<int64_t>(got) - i) - (m - 1), TSeekOrigin::soCurrent);
        return true;
      }
    }
    scanned = position() - start;
  }
  return false;
}

int32_t TComfortDataStream::push() {
  const int64_t pos = position();
  stack_.push_back(pos);
  if (TLogger* l = GetLogger()) l->logFmt(TLogLevel::DEBUG, "push: %d\\n", pos);
  return static_cast<int32_t>(stack_.size() - 1);
}

void TComfortDataStream::pop() {
  TLogger* l = GetLogger();
  if (stack_.empty()) {
    if (l) l->logFmt(TLogLevel::ERROR, ">>>>> ERROR: stack is empty!\\n");
    return;
  }
  const int64_t top = stack_.back();
  stack_.pop_back();
  if (l) {
    l->logFmt(TLogLevel::DEBUG, "top: %d", top);
    l->logFmt(TLogLevel::DEBUG, "pop");
  }
  seek(top, TSeekOrigin::soBeginning);
}

}  // namespace vantrel
