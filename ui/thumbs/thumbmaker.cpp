#include "ui/thumbs/thumbmaker.h"

#include <QBuffer>
#include <QByteArray>
#include <QIODevice>
#include <QImageReader>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <vector>

#include <jpeglib.h>

#include "disk/ldm_format.h"
#include "foundation/bytes.h"
#include "foundation/logger.h"
#include "foundation/paths.h"
#include "foundation/stream.h"
#include "foundation/substream.h"
#include "platform/processes.h"

extern char** environ;

namespace vantrel {

namespace {

// The lower-case extension of the name's last part, with its dot; empty without one.
std::string lowerExtension(const std::string& name) {
  const size_t slash = name.find_last_of('/');
  const size_t dot = name.find_last_of('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {};
  std::string ext = name.substr(dot);
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return ext;
}

int32_t hintOfExtension(const std::string& fileName) {
  std::string ext = lowerExtension(fileName);
  if (!ext.empty()) ext.erase(0, 1);
  if (ext == "jpg" || ext == "jpeg") return pfJpeg;
  if (ext == "tiff" || ext == "tif") return pfTiff;
  if (ext == "gif") return pfGif;
  if (ext == "bmp") return pfBmp;
  if (ext == "png") return pfPng;
  return pfNone;
}

bool isVideoExtension(const std::string& ext) {
  for (const char* v : {".avi", ".mp4", ".mpg", ".wmv", ".ogv", ".mov"})
    if (ext == v) return true;
  return false;
}

// The stream from a fixed start as a random-access device, so that Qt's
// readers take only the bytes they need.
class TStreamDevice : public QIODevice {
 public:
  // length: the bytes the device shows from start on; -1 for all the stream has.
  TStreamDevice(TStream& stream, int64_t start, int64_t length = -1)
      : stream_(stream), start_(start), length_(length) {
    open(QIODevice::ReadOnly);
  }
  bool isSequential() const override { return false; }
  qint64 size() const override {
    const int64_t all = std::max<int64_t>(0, stream_.size() - start_);
    return length_ < 0 ? all : std::min(all, length_);
  }
  bool seek(qint64 pos) override {
    if (pos < 0) return false;
    QIODevice::seek(pos);
    return stream_.seek(start_ + pos, TSeekOrigin::soBeginning) == start_ + pos;
  }

 protected:
  qint64 readData(char* data, qint64 maxSize) override {
    maxSize = std::min<qint64>(maxSize, std::max<qint64>(0, size() - pos()));
    stream_.seek(start_ + pos(), TSeekOrigin::soBeginning);
    const int64_t n = stream_.read(data, maxSize);
    return n > 0 ? n : (maxSize == 0 ? 0 : -1);
  }
  qint64 writeData(const char*, qint64) override { return -1; }

 private:
  TStream& stream_;
  int64_t start_;
  int64_t length_;
};

// The bytes of a PNG from start that libpng may be given: up to the end of
// IEND, or up to the header of the first chunk other than picture data that
// claims more bytes than the data holds. libpng allocates (and zeroes) such
// a chunk's declared length before it reads it: a damaged file of a
// kilobyte with a text chunk claiming 2 GB kept one thumbnail busy for
// seconds. Where the data ends at that header, libpng fails there just as it
// would have failed reading the chunk. Picture data (IDAT) is read as it
// comes, so a file cut short in it is given whole, as before: the rows it
// holds are still decoded. The walk ends at the first chunk whose type is
// not four letters, as libpng's reading does: a file whose chunks are zeros
// (its clusters zeroed or reused) was otherwise walked to its end 12 bytes
// at a time. Without the PNG signature nothing is walked: the reader refuses it.
int64_t pngReadableLength(TStream& stream, int64_t start) {
  static const uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  const int64_t size = stream.size() - start;
  uint8_t signature[8];
  stream.seek(start, TSeekOrigin::soBeginning);
  if (size < 8 || stream.read(signature, 8) != 8 || std::memcmp(signature, kSignature, 8) != 0) return -1;
  const auto isLetter = [](uint8_t c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  int64_t at = 8;  // past the signature
  while (at + 8 <= size) {
    uint8_t head[8];
    stream.seek(start + at, TSeekOrigin::soBeginning);
    if (stream.read(head, 8) != 8) break;
    if (!isLetter(head[4]) || !isLetter(head[5]) || !isLetter(head[6]) || !isLetter(head[7])) return at;
    const int64_t length = GetBe32(head);
    if (length > size - at - 12) return std::memcmp(head + 4, "IDAT", 4) == 0 ? -1 : at;
    at += 12 + length;
    if (std::memcmp(head + 4, "IEND", 4) == 0) return at;
  }
  return -1;
}

// The bytes of a GIF from start that Qt's reader may be given: those of its
// first picture, up to the end of that picture's data; or up to the data
// block where that data breaks off into bytes that are no LZW codes of it (a
// code above the next free table entry, or one after a clear code that is
// not a pixel value), as a GIF cut short runs on into the data of another
// file: Qt's reader keeps the rows of a picture that just ends, but gives
// nothing at all for one whose codes go wrong, so a found GIF cut at 95%
// showed no thumbnail. Only the first picture is shown, and Qt's reader
// looks through all the bytes it has for pictures (twice, for the size and
// for the picture): a GIF followed by a gigabyte of zeros was read to its
// end, and so was any file named .gif, so data without the signature, or
// without a picture where the first one belongs, gets nothing after that.
int64_t gifReadableLength(TStream& stream, int64_t start) {
  const int64_t size = stream.size() - start;
  auto byteAt = [&](int64_t at) -> int {
    uint8_t b;
    stream.seek(start + at, TSeekOrigin::soBeginning);
    return at < size && stream.read(&b, 1) == 1 ? b : -1;
  };
  uint8_t head[13];
  stream.seek(start, TSeekOrigin::soBeginning);
  if (size < 13 || stream.read(head, 13) != 13 || std::memcmp(head, "GIF8", 4) != 0) return 0;
  int64_t at = 13 + ((head[10] & 0x80) ? 3 * (2 << (head[10] & 7)) : 0);
  // Extensions up to the first image.
  for (int b = byteAt(at); b == 0x21; b = byteAt(at)) {
    at += 2;
    for (int n = byteAt(at); n > 0; n = byteAt(at)) at += 1 + n;
    if (byteAt(at) != 0) return -1;
    ++at;
  }
  const int introducer = byteAt(at);
  if (introducer < 0) return -1;
  if (introducer != 0x2C) return at;  // no picture follows
  const int flags = byteAt(at + 9);
  if (flags < 0) return -1;
  at += 10 + ((flags & 0x80) ? 3 * (2 << (flags & 7)) : 0);
  const int minSize = byteAt(at++);
  if (minSize < 2 || minSize > 8) return -1;
  const int clear = 1 << minSize;
  int width = minSize + 1, next = clear + 2;
  bool first = true;
  bool ended = false;  // the end code came: the rest are the blocks up to the terminator
  uint32_t bits = 0;
  int held = 0;
  std::vector<uint8_t> block(255);
  for (;;) {
    const int n = byteAt(at);
    if (n < 0) return -1;          // the bytes end: Qt's reader judges them
    if (n == 0) return at + 1;     // the picture's data ends with its terminator
    if (!ended) {
      stream.seek(start + at + 1, TSeekOrigin::soBeginning);
      if (stream.read(block.data(), n) != n) return -1;
    }
    for (int i = 0; i < n && !ended; ++i) {
      bits |= static_cast<uint32_t>(block[static_cast<size_t>(i)]) << held;
      held += 8;
      while (held >= width) {
        const int code = static_cast<int>(bits & ((1u << width) - 1));
        bits >>= width;
        held -= width;
        if (code == clear) {
          width = minSize + 1;
          next = clear + 2;
          first = true;
          continue;
        }
        if (code == clear + 1) {  // the end code: the picture is whole
          ended = true;
          break;
        }
        if (first) {
          // After a clear code only a pixel value may come.
          if (code > clear) return at;
          first = false;
          continue;
        }
        if (code > next) return at;
        if (next < 4096) {
          ++next;
          if (next == (1 << width) && width < 12) ++width;
        }
      }
    }
    at += 1 + n;
  }
}

// Qt's readers refuse pictures whose buffer would pass this many MiB.
void limitImageReaders() {
  static std::once_flag once;
  std::call_once(once, [] { QImageReader::setAllocationLimit(256); });
}

bool declaredSizeAcceptable(int64_t w, int64_t h) {
  return w > 0 && h > 0 && w <= 65535 && h <= 65535 && w * h <= kMaxDeclaredPixels;
}

// ---- JPEG through libjpeg-turbo, decoded at a reduced scale --------------------------------------

struct TJpegSource {
  jpeg_source_mgr pub;
  TStream* stream;
  JOCTET buffer[64 * 1024];
  bool atEnd;
  // Bytes handed to the decoder, and how many it may have: past twice the
  // size of its pixels no data can be the picture's own.
  int64_t fed;
  int64_t limit;
};

void jpegInitSource(j_decompress_ptr) {}

boolean jpegFillInput(j_decompress_ptr cinfo) {
  auto* src = reinterpret_cast<TJpegSource*>(cinfo->src);
  int64_t n = src->atEnd || src->fed >= src->limit ? 0 : src->stream->read(src->buffer, sizeof(src->buffer));
  if (n > 0) src->fed += n;
  if (n <= 0) {
    // A cut-off picture: an end marker lets the decoder finish what it has.
    src->atEnd = true;
    src->buffer[0] = 0xFF;
    src->buffer[1] = JPEG_EOI;
    n = 2;
  }
  src->pub.next_input_byte = src->buffer;
  src->pub.bytes_in_buffer = static_cast<size_t>(n);
  return TRUE;
}

void jpegSkipInput(j_decompress_ptr cinfo, long count) {
  auto* src = reinterpret_cast<TJpegSource*>(cinfo->src);
  if (count <= 0) return;
  while (count > static_cast<long>(src->pub.bytes_in_buffer)) {
    count -= static_cast<long>(src->pub.bytes_in_buffer);
    jpegFillInput(cinfo);
  }
  src->pub.next_input_byte += count;
  src->pub.bytes_in_buffer -= static_cast<size_t>(count);
}

void jpegTermSource(j_decompress_ptr) {}

struct TJpegError {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
  int warnings;
};

void jpegErrorExit(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<TJpegError*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, err->message);
  std::longjmp(err->jump, 1);
}

void jpegOutputMessage(j_common_ptr) {}

// Warnings (corrupt data) are counted; a picture full of them stops early.
void jpegEmitMessage(j_common_ptr cinfo, int level) {
  auto* err = reinterpret_cast<TJpegError*>(cinfo->err);
  if (level < 0 && ++err->warnings > 1000) {
    std::snprintf(err->message, sizeof(err->message), "too many corrupt-data warnings");
    std::longjmp(err->jump, 1);
  }
}

// The decoder's state lives on the heap so that nothing with a destructor
// sits between setjmp and longjmp.
struct TJpegJob {
  jpeg_decompress_struct cinfo;
  TJpegError err;
  TJpegSource src;
};

// The scale M/8 (M from 1 to 8) closest to 1/8 that still covers what the
// picture becomes once fitted into box.
int jpegScaleNumerator(int w, int h, QSize box) {
  const QSize fitted = fitSize(w, h, box.width(), box.height());
  for (int m = 1; m < 8; ++m) {
    const int64_t sw = (static_cast<int64_t>(w) * m + 7) / 8, sh = (static_cast<int64_t>(h) * m + 7) / 8;
    if (sw >= fitted.width() && sh >= fitted.height() && sw >= kSmallestPicture && sh >= kSmallestPicture) return m;
  }
  return 8;
}

// The scans of a progressive JPEG drawn one by one; past them only the last.
constexpr int kJpegMaxDrawnScans = 32;

// One output pass into the picture, CMYK turned into BGRX row by row.
void readJpegRows(jpeg_decompress_struct& cinfo, QImage& picture, bool cmyk) {
  while (cinfo.output_scanline < cinfo.output_height) {
    const int y = static_cast<int>(cinfo.output_scanline);
    JSAMPROW row = picture.scanLine(y);
    if (jpeg_read_scanlines(&cinfo, &row, 1) != 1) break;
    if (cmyk) {
      // Four bytes per pixel in both: converted in place. Adobe's CMYK JPEGs store inverted values.
      uint8_t* px = picture.scanLine(y);
      for (int x = 0; x < picture.width(); ++x, px += 4) {
        const int c = px[0], m = px[1], yel = px[2], k = px[3];
        px[0] = static_cast<uint8_t>(yel * k / 255);
        px[1] = static_cast<uint8_t>(m * k / 255);
        px[2] = static_cast<uint8_t>(c * k / 255);
        px[3] = 0xFF;
      }
    }
  }
}

// Decodes as much as can be decoded; a picture cut off or damaged part-way
// keeps its decoded rows (the rest stays grey), a progressive one the scans
// it drew.
QImage decodeJpeg(TStream& stream, QSize box) {
  auto job = std::make_unique<TJpegJob>();
  std::memset(job.get(), 0, sizeof(TJpegJob));
  QImage* volatile result = nullptr;
  jpeg_decompress_struct& cinfo = job->cinfo;
  cinfo.err = jpeg_std_error(&job->err.pub);
  job->err.pub.error_exit = jpegErrorExit;
  job->err.pub.output_message = jpegOutputMessage;
  job->err.pub.emit_message = jpegEmitMessage;
  volatile bool started = false;
  if (setjmp(job->err.jump)) {
    LogFmt(TLogLevel::DEBUG, "EX2: %s", std::string(job->err.message));
    jpeg_destroy_decompress(&cinfo);
    if (!started || !result) {
      delete result;
      return QImage();
    }
    QImage partial = std::move(*result);
    delete result;
    return partial;
  }
  jpeg_create_decompress(&cinfo);
  cinfo.mem->max_memory_to_use = 256L * 1024 * 1024;
  job->src.pub.init_source = jpegInitSource;
  job->src.pub.fill_input_buffer = jpegFillInput;
  job->src.pub.skip_input_data = jpegSkipInput;
  job->src.pub.resync_to_restart = jpeg_resync_to_restart;
  job->src.pub.term_source = jpegTermSource;
  job->src.stream = &stream;
  job->src.limit = std::numeric_limits<int64_t>::max();
  cinfo.src = &job->src.pub;
  jpeg_read_header(&cinfo, TRUE);
  if (!declaredSizeAcceptable(cinfo.image_width, cinfo.image_height)) {
    LogFmt(TLogLevel::DEBUG, "EX2: JPEG of %d x %d refused", static_cast<int64_t>(cinfo.image_width),
           static_cast<int64_t>(cinfo.image_height));
    jpeg_destroy_decompress(&cinfo);
    return QImage();
  }
  // A progressive picture cut short looks for its next scan through all that
  // follows: a gigabyte of zeros after it was read to the end.
  job->src.limit = job->src.fed + 2 * static_cast<int64_t>(cinfo.image_width) * cinfo.image_height *
                                      std::max(1, cinfo.num_components) + (int64_t{1} << 20);
  cinfo.scale_num = static_cast<unsigned>(
      jpegScaleNumerator(static_cast<int>(cinfo.image_width), static_cast<int>(cinfo.image_height), box));
  cinfo.scale_denom = 8;
  const bool cmyk = cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK;
  // BGRX is QImage::Format_RGB32 on little-endian machines; CMYK is turned
  // into it row by row.
  cinfo.out_color_space = cmyk ? JCS_CMYK : JCS_EXT_BGRX;
  cinfo.dct_method = JDCT_IFAST;
  cinfo.do_fancy_upsampling = FALSE;
  jpeg_calc_output_dimensions(&cinfo);
  result = new QImage(static_cast<int>(cinfo.output_width), static_cast<int>(cinfo.output_height),
                      QImage::Format_RGB32);
  if (result->isNull()) {
    delete result;
    jpeg_destroy_decompress(&cinfo);
    return QImage();
  }
  result->fill(Qt::gray);
  // A progressive picture is read scan by scan in buffered-image mode, each
  // scan drawn when it is in. Decoded in one go, libjpeg takes in every scan
  // before it gives the first row, so a picture cut short and followed by
  // other data (as a found file runs on to the next one) failed on the first
  // bytes that were not its own and kept nothing of the scans before them.
  const bool progressive = jpeg_has_multiple_scans(&cinfo);
  cinfo.buffered_image = progressive ? TRUE : FALSE;
  jpeg_start_decompress(&cinfo);
  started = true;
  if (!progressive) {
    readJpegRows(cinfo, *result, cmyk);
  } else {
    int passes = 0, drawn = 0;
    for (;;) {
      const bool last = jpeg_input_complete(&cinfo);
      // Past the usual number of scans only the last one is drawn: a file
      // of a thousand tiny scans costs one pass, not a thousand.
      if ((last && drawn != cinfo.input_scan_number) || (!last && ++passes <= kJpegMaxDrawnScans)) {
        drawn = cinfo.input_scan_number;
        jpeg_start_output(&cinfo, drawn);
        readJpegRows(cinfo, *result, cmyk);
        jpeg_finish_output(&cinfo);
      }
      if (last) break;
      int status;
      do {
        status = jpeg_consume_input(&cinfo);
      } while (status != JPEG_REACHED_SOS && status != JPEG_REACHED_EOI && status != JPEG_SUSPENDED);
    }
  }
  // Every row is drawn: what follows the picture's data is not read. Finishing
  // would read on to the end marker, through all of a file whose tail is
  // zeros (a gigabyte for a found file whose clusters were zeroed).
  if (progressive) jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  QImage picture = std::move(*result);
  delete result;
  return picture;
}

QImage decodeWithQt(int32_t hint, TStream& stream) {
  limitImageReaders();
  static const char* const kFormats[] = {"", "jpeg", "tiff", "gif", "bmp", "png"};
  const int64_t start = stream.position();
  const int64_t length = hint == pfPng   ? pngReadableLength(stream, start)
                         : hint == pfGif ? gifReadableLength(stream, start)
                                         : -1;
  stream.seek(start, TSeekOrigin::soBeginning);
  TStreamDevice device(stream, start, length);
  QImageReader reader(&device, kFormats[hint]);
  reader.setDecideFormatFromContent(false);
  const QSize declared = reader.size();
  if (declared.isValid() && !declaredSizeAcceptable(declared.width(), declared.height())) {
    LogFmt(TLogLevel::DEBUG, "EX2: picture of %d x %d refused", declared.width(), declared.height());
    return QImage();
  }
  QImage picture;
  if (!reader.read(&picture)) LogFmt(TLogLevel::DEBUG, "EX2: %s", reader.errorString().toStdString());
  return picture;
}

// ---- ffmpeg -------------------------------------------------------------------------------------

std::mutex gGrabberLock;
std::string gGrabberPath;
std::atomic<int> gGrabberTimeoutMs{kVideoTimeoutMs};

// A private copy of the item's first bytes; removed by the destructor.
class TTempCopy {
 public:
  ~TTempCopy() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  bool make(TStream& stream, const std::string& ext) {
    const std::string folder = ReplaceCmdLineVariablesUTF8("%processtempdir%");
    if (folder.empty()) return false;
    // mkstemps: a new file, 0600, that nobody else could have planted.
    std::string tmpl = folder + "/frame-XXXXXX" + ext;
    const int fd = ::mkstemps(tmpl.data(), static_cast<int>(ext.size()));
    if (fd < 0) return false;
    path_ = tmpl;
    std::vector<char> buffer(1 << 20);
    int64_t left = std::min(stream.size(), kVideoBytesCap);
    bool ok = true;
    stream.seek(0, TSeekOrigin::soBeginning);
    while (left > 0 && ok) {
      const int64_t n = stream.read(buffer.data(), std::min<int64_t>(left, buffer.size()));
      if (n <= 0) break;
      for (int64_t done = 0; done < n && ok;) {
        const ssize_t w = ::write(fd, buffer.data() + done, static_cast<size_t>(n - done));
        if (w < 0 && errno == EINTR) continue;
        ok = w > 0;
        if (ok) done += w;
      }
      left -= n;
    }
    ::close(fd);
    return ok;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Runs the program, gathers at most cap bytes of its standard output and
// kills it when it takes longer than timeoutMs; standard input and error are
// /dev/null. False when it could not be started or its output passed the cap.
bool runCapturingOutput(const std::vector<std::string>& args, int64_t cap, int timeoutMs, QByteArray& out) {
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // Nothing else the program holds open (the source disk above all) reaches the child.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipeFds[1]);
  if (rc != 0) {
    ::close(pipeFds[0]);
    return false;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  bool within = true;
  char chunk[2048];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      LogFmt(TLogLevel::DEBUG, "grabVideoFrame: ffmpeg ended after %d ms", timeoutMs);
      within = false;
      break;
    }
    pollfd p{pipeFds[0], POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    const ssize_t n = ::read(pipeFds[0], chunk, sizeof(chunk));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (out.size() + n > cap) {
      within = false;
      break;
    }
    out.append(chunk, static_cast<qsizetype>(n));
  }
  ::close(pipeFds[0]);
  if (!within) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return within;
}

}  // namespace

QSize fitSize(int w, int h, int maxW, int maxH) {
  if (w <= 0 || h <= 0) return QSize(0, 0);
  if (w <= maxW && h <= maxH) return QSize(w, h);
  const double s = std::min(static_cast<double>(maxW) / w, static_cast<double>(maxH) / h);
  return QSize(std::max(1, static_cast<int>(std::lround(w * s))), std::max(1, static_cast<int>(std::lround(h * s))));
}

QImage decodePictureByHint(int32_t hint, const std::string& fileName, TStream& stream, QSize box) {
  LogFmt(TLogLevel::DEBUG2, "-------read hint=%d", hint);
  if (hint == pfNone) hint = hintOfExtension(fileName);
  QImage picture;
  try {
    if (hint == pfJpeg)
      picture = decodeJpeg(stream, box);
    else if (hint >= pfTiff && hint <= pfPng)
      picture = decodeWithQt(hint, stream);
  } catch (const std::exception& e) {
    LogFmt(TLogLevel::DEBUG, "EX2: %s", std::string(e.what()));
  }
  LogFmt(TLogLevel::DEBUG2, "------read done");
  if (picture.isNull() || picture.width() < kSmallestPicture || picture.height() < kSmallestPicture) return QImage();
  return picture;
}

int32_t findEmbeddedPreview(const std::string& fileName, TStream& stream, QImage& picture, QSize box) {
  picture = QImage();
  const int64_t limit = std::min(stream.size(), kPreviewSearchRange);
  int64_t base = 0, remaining = limit;
  int32_t found = pfNone, failures = 0;
  bool startsAsJpeg = false;
  std::vector<uint8_t> buffer(kPreviewSearchBuffer);
  // The bytes that may start a signature; the positions of each are found
  // with memchr and taken in order, so the bytes between cost next to nothing.
  static constexpr uint8_t kLead[4] = {0xFF, 'G', 'M', 'I'};
  bool done = false;
  while (remaining > 0 && !done) {
    const int64_t want = std::min(remaining, kPreviewSearchBuffer);
    stream.seek(base, TSeekOrigin::soBeginning);
    const int64_t got = std::max<int64_t>(0, stream.read(buffer.data(), want));
    // What a short read left out is no data.
    std::fill(buffer.begin() + got, buffer.begin() + want, 0);
    const int64_t n = want;
    if (n >= 6) {
      const uint8_t* b = buffer.data();
      const int64_t last = n - 6;
      // Decodes the candidate of that format at p; done on success or the last failure.
      auto tryAt = [&](int64_t p, int32_t format) {
        const int64_t keep = stream.position();
        {
          TSubStream sub(&stream, base + p);
          sub.seek(0, TSeekOrigin::soBeginning);
          picture = decodePictureByHint(format, fileName, sub, box);
        }
        stream.seek(keep, TSeekOrigin::soBeginning);
        if (!picture.isNull()) {
          LogFmt(TLogLevel::DEBUG2, "thumb ok");
          done = true;
        } else if (++failures >= kPreviewMaxFailures) {
          LogFmt(TLogLevel::DEBUG2, "thumgenerator: reached max. tries");
          done = true;
        }
      };
      found = pfNone;
      // A PNG or BMP is only a PNG or BMP when the data starts with it.
      if (base == 0 && b[0] == 0x89 && b[1] == 'P' && b[2] == 'N' && b[3] == 'G') {
        LogFmt(TLogLevel::DEBUG2, "png at %d", int64_t{0});
        found = pfPng;
      } else if (base == 0 && b[0] == 'B' && b[1] == 'M') {
        LogFmt(TLogLevel::DEBUG2, "bmp at %d", int64_t{0});
        found = pfBmp;
      }
      if (found != pfNone) tryAt(0, found);
      int64_t lastTried = found != pfNone ? 0 : -1;
      int64_t next[4];
      auto seekLead = [&](int k, int64_t from) {
        const void* hit = from <= last ? std::memchr(b + from, kLead[k], static_cast<size_t>(last + 1 - from)) : nullptr;
        next[k] = hit ? static_cast<const uint8_t*>(hit) - b : INT64_MAX;
      };
      for (int k = 0; k < 4; ++k) seekLead(k, 0);
      while (!done) {
        const int k = static_cast<int>(std::min_element(next, next + 4) - next);
        const int64_t p = next[k];
        if (p == INT64_MAX) break;
        seekLead(k, p + 1);
        const int64_t at = base + p;
        found = pfNone;
        if (b[p] == 0xFF && b[p + 1] == 0xD8 && b[p + 2] == 0xFF) {
          startsAsJpeg = at == 0;
          if (at != 0) {
            LogFmt(TLogLevel::DEBUG2, "embedded jpeg at %d", at);
            found = pfJpeg;
          }
        } else if (b[p] == 'G' && std::memcmp(b + p, "GIF8", 4) == 0 && (b[p + 4] == '7' || b[p + 4] == '9') &&
                   b[p + 5] == 'a') {
          LogFmt(TLogLevel::DEBUG2, "embedded gif at %d", at);
          found = pfGif;
        } else if ((b[p] == 'M' && b[p + 1] == 'M' && b[p + 2] == 0 && b[p + 3] == 0x2A) ||
                   (b[p] == 'I' && b[p + 1] == 'I' && b[p + 2] == 0x2A && b[p + 3] == 0)) {
          LogFmt(TLogLevel::DEBUG2, "embedded tiff at %d", at);
          found = pfTiff;
        }
        if (found == pfNone) continue;
        lastTried = p;
        tryAt(p, found);
      }
      // As a byte-by-byte walk leaves it: the code of the buffer's last
      // position when the search ran through.
      if (!done && lastTried != last) found = pfNone;
      // Overlap of 3 bytes, so a signature across two buffers is still seen.
      base += n - 3;
      remaining -= n - 3;
    } else {
      base += n;
      remaining -= n;
    }
  }
  if (found != pfNone && startsAsJpeg) {
    LogFmt(TLogLevel::DEBUG2, "trying jpeg at ofs0");
    stream.seek(0, TSeekOrigin::soBeginning);
    picture = decodePictureByHint(pfJpeg, fileName, stream, box);
    if (!picture.isNull()) LogFmt(TLogLevel::DEBUG2, "thumb ok");
  }
  return found;
}

void SetFrameGrabberTimeout(int milliseconds) {
  gGrabberTimeoutMs = milliseconds > 0 ? milliseconds : kVideoTimeoutMs;
}

void SetFrameGrabberPath(const std::string& path) {
  std::lock_guard lock(gGrabberLock);
  gGrabberPath = path;
}

std::string FindFrameGrabber() {
  {
    std::lock_guard lock(gGrabberLock);
    if (gGrabberPath == "-") return {};
    if (!gGrabberPath.empty()) return gGrabberPath;
  }
  std::string path = GetResourceFilePath("ffmpeg", "", "tools");
  if (path.empty() || ::access(path.c_str(), X_OK) != 0) path = FindProgramInPath("ffmpeg");
  return path;
}

QImage grabVideoFrame(const std::string& fileName, TStream& stream, const std::string&) {
  const std::string grabber = FindFrameGrabber();
  if (grabber.empty()) return QImage();
  TTempCopy copy;
  if (!copy.make(stream, lowerExtension(fileName))) {
    LogFmt(TLogLevel::DEBUG, "grabVideoFrame: no temporary copy of %s", MediaText(fileName));
    return QImage();
  }
  QByteArray frame;
  // The copy's own name, never the item's: the item's name is outside input.
  const std::vector<std::string> args = {grabber, "-nostdin", "-hide_banner", "-loglevel", "quiet",
                                         "-i",    copy.path(), "-frames:v", "1",  "-ss",
                                         "0",     "-f",        "image2",    "-c:v", "mjpeg",
                                         "-"};
  if (!runCapturingOutput(args, kVideoFrameCap, gGrabberTimeoutMs, frame) || frame.isEmpty()) return QImage();
  TMemoryStream memory;
  memory.writeBuffer(frame.constData(), frame.size());
  memory.seek(0, TSeekOrigin::soBeginning);
  return decodePictureByHint(pfJpeg, {}, memory);
}

QImage createThumbnail(const std::string& fileName, TStream& stream, QSize box, bool previewFirst,
                       const std::string& mimeType) {
  LogFmt(TLogLevel::DEBUG, "%s:%s:", MediaText(fileName), MediaText(mimeType));
  QImage work;
  QImage result;
  try {
    const std::string ext = lowerExtension(fileName);
    if ((mimeType.empty() && isVideoExtension(ext)) || mimeType.rfind("video", 0) == 0)
      work = grabVideoFrame(fileName, stream, mimeType);
    for (int s = 1; s <= 3 && work.isNull(); ++s) {
      if ((s == 1 && previewFirst) || (s == 3 && !previewFirst)) {
        stream.seek(0, TSeekOrigin::soBeginning);
        if (stream.size() < kSmallestPreviewStream) return QImage();
        stream.seek(0, TSeekOrigin::soBeginning);
        if (findEmbeddedPreview(fileName, stream, work, box) != pfNone) break;
      } else if (s == 2) {
        LogFmt(TLogLevel::DEBUG2, "no thumb found");
        stream.seek(0, TSeekOrigin::soBeginning);
        work = decodePictureByHint(pfNone, fileName, stream, box);
      }
    }
    if (!work.isNull() && work.width() >= kSmallestPicture && work.height() >= kSmallestPicture) {
      LogFmt(TLogLevel::DEBUG2, "draw: %d, %d", work.width(), work.height());
      const QSize fitted = fitSize(work.width(), work.height(), box.width(), box.height());
      // Premultiplied: the format the browser draws fastest, and transparency stays.
      result = fitted == work.size()
                   ? work.convertToFormat(QImage::Format_ARGB32_Premultiplied)
                   : work.scaled(fitted, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
                         .convertToFormat(QImage::Format_ARGB32_Premultiplied);
    }
  } catch (const std::exception& e) {
    LogFmt(TLogLevel::DEBUG2, "EX A: %s", std::string(e.what()));
  }
  LogFmt(TLogLevel::DEBUG2, ".");
  return result;
}

}  // namespace vantrel
